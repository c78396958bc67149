// Windows: the ANSI functions of the Win32 API, so every text stays the
// 8-bit bytes it was, without conversion.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "file_names.h"
#include "platform.h"

namespace quenlit::platform {

namespace {

// Console handles have refused single writes much larger than this.
constexpr std::size_t kLargestConsoleWrite = 32 * 1024;
constexpr std::size_t kLargestFileWrite = std::size_t{1} << 30;

bool WriteAllTo(HANDLE handle, const char* data, std::size_t size, std::size_t largestPiece) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(std::min(size, largestPiece));
        DWORD written = 0;
        if (!::WriteFile(handle, data, piece, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

HANDLE ToHandle(long long stored) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(stored)); }

long long FromHandle(HANDLE handle) { return static_cast<long long>(reinterpret_cast<std::intptr_t>(handle)); }

constexpr std::string_view kTemporaryPrefix = "~qu";
constexpr std::string_view kKeptPrefix = "~qo";

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Digits of the kind given, at least one; moves `text` past them.
template <typename Digit>
bool SkipDigits(std::string_view& text, Digit isDigit) {
    std::size_t count = 0;
    while (count < text.size() && isDigit(text[count])) ++count;
    text.remove_prefix(count);
    return count > 0;
}

// "~qu" and eight hex digits.
bool IsOwnTemporaryName(std::string_view name) {
    if (name.size() != kTemporaryPrefix.size() + 8 || !name.starts_with(kTemporaryPrefix)) return false;
    name.remove_prefix(kTemporaryPrefix.size());
    return SkipDigits(name, IsLowerHexDigit) && name.empty();
}

// "~qo", the process id in hex, "-", the attempt, "-" and the old file's
// name, which it gives.
bool IsOwnKeptName(std::string_view name, std::string_view& oldName) {
    if (!name.starts_with(kKeptPrefix)) return false;
    name.remove_prefix(kKeptPrefix.size());
    if (!SkipDigits(name, IsLowerHexDigit) || !name.starts_with('-')) return false;
    name.remove_prefix(1);
    if (!SkipDigits(name, [](char c) { return c >= '0' && c <= '9'; }) || name.size() < 2 || name[0] != '-')
        return false;
    oldName = name.substr(1);
    return true;
}

// A handle that holds a file against a clean-up: a clean-up opens without
// any sharing, which fails while this is open, and this shares everything,
// so deleting, renaming or replacing the file goes on as without it.
HANDLE HoldFile(const std::string& path) {
    return ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A stale file of a killed run: no one holds it open. A second name is the
// only copy of its old file when the old name is gone, so it gets that name
// back; anything else goes.
void RemoveIfStale(const std::string& folder, const std::string& name, bool kept, const std::string& oldName) {
    const std::string path = folder + name;
    const std::string targetPath = folder + oldName;
    const bool restore = kept && ::GetFileAttributesA(targetPath.c_str()) == INVALID_FILE_ATTRIBUTES &&
                         ::GetLastError() == ERROR_FILE_NOT_FOUND;
    // No sharing at all: this fails while any run (or anyone) has it open.
    const HANDLE alone = ::CreateFileA(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL | (restore ? 0 : FILE_FLAG_DELETE_ON_CLOSE), nullptr);
    if (alone == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(alone);
    // Without MOVEFILE_REPLACE_EXISTING, nothing that appeared meanwhile is replaced.
    if (restore) ::MoveFileExA(path.c_str(), targetPath.c_str(), MOVEFILE_WRITE_THROUGH);
}

}  // namespace

void RemoveStaleFiles(const std::string& folder) {
    WIN32_FIND_DATAA entry{};
    const HANDLE search = ::FindFirstFileA((folder + "*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    std::vector<std::pair<std::string, std::string>> found;  // name, old file's name ("" for a temporary file)
    do {
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        const std::string_view name = entry.cFileName;
        std::string_view oldName;
        if (IsOwnTemporaryName(name)) {
            found.emplace_back(name, std::string());
        } else if (IsOwnKeptName(name, oldName)) {
            found.emplace_back(name, oldName);
        }
    } while (::FindNextFileA(search, &entry));
    ::FindClose(search);
    for (const auto& [name, oldName] : found) RemoveIfStale(folder, name, !oldName.empty(), oldName);
}

// Nothing to do: a send to a closed peer fails with an error code, there is
// no signal that could end the process.
void PrepareProcess() {}

bool StandardOutputIsConsole() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool WriteStandardOutput(std::string_view bytes) {
    return WriteAllTo(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), bytes.size(), kLargestConsoleWrite);
}

void WriteStandardError(std::string_view bytes) {
    WriteAllTo(::GetStdHandle(STD_ERROR_HANDLE), bytes.data(), bytes.size(), kLargestConsoleWrite);
}

bool ReadStandardInputByte(char& byte) {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return false;
    DWORD got = 0;
    return ::ReadFile(input, &byte, 1, &got, nullptr) && got == 1;
}

std::string ExecutablePath() {
    // A path longer than MAX_PATH comes back cut to the buffer; grow until it fits.
    for (DWORD size = MAX_PATH + 1; size <= 1u << 17; size *= 2) {
        std::vector<char> path(size);
        const DWORD length = ::GetModuleFileNameA(nullptr, path.data(), size);
        if (length == 0) return {};
        if (length < size - 1) return std::string(path.data(), length);
    }
    return {};
}

std::string_view FolderCutCharacters() { return "\\/:"; }

std::string_view FolderSeparators() { return "\\/"; }

bool IsReservedFileName(std::string_view name) { return quenlit::IsWindowsReservedName(name); }
bool FileNamesIgnoreCase() { return true; }

bool RegularFileExists(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DeleteRegularFile(const std::string& path) { return ::DeleteFileA(path.c_str()) != 0; }

bool CanDeleteRegularFile(const std::string& path, const std::string&) {
    // Windows keeps a read-only file, and one held open without delete
    // sharing; opening it for deletion tells, without deleting it.
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
        return false;
    const HANDLE probe = ::CreateFileA(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(probe);
    return true;
}

KeptOldFile::KeptOldFile(const std::string& folder, const std::string& path) : path_(path) {
    // Kept only when the file can be deleted: a read-only file, or one held
    // open without delete sharing, keeps its name anyway, and a second name
    // of it could not be removed again.
    if (folder.empty() || !CanDeleteRegularFile(path, folder)) return;
    const std::string oldName = path.substr(path.find_last_of("\\/") + 1);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char digits[24];
        std::snprintf(digits, sizeof digits, "%lx-%u-", static_cast<unsigned long>(::GetCurrentProcessId()), attempt);
        const std::string candidate = folder + std::string(kKeptPrefix) + digits + oldName;
        // A hard link is never made over an existing name.
        if (::CreateHardLinkA(candidate.c_str(), path.c_str(), nullptr)) {
            // Not held open: the second name is the old file itself, whose
            // deletion Wine would put off until every handle to it is closed,
            // and the move onto its name would fail meanwhile. A clean-up of
            // another run may therefore take it; it then gives the old file its
            // name back when the name is missing, and removes it otherwise.
            keptPath_ = candidate;
            return;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return;
    }
}

KeptOldFile::~KeptOldFile() {
    if (!keptPath_.empty()) ::DeleteFileA(keptPath_.c_str());
}

bool KeptOldFile::Restore() {
    if (keptPath_.empty()) return false;
    if (RegularFileExists(path_)) return true;  // it never lost its name
    if (::CreateHardLinkA(path_.c_str(), keptPath_.c_str(), nullptr)) return true;
    const bool restored = ::MoveFileExA(keptPath_.c_str(), path_.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    keptPath_.clear();
    return restored;
}

TemporaryFile::TemporaryFile(const std::string& folder) {
    static std::uint32_t counter = 0;
    const std::uint32_t seed = ::GetCurrentProcessId() * 2654435761u ^ static_cast<std::uint32_t>(::GetTickCount64());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint32_t number = seed + ++counter * 40503u;
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08lx", static_cast<unsigned long>(number));
        // Short, so that it fits wherever the target's name fits within the
        // ANSI path limit (MAX_PATH) without being much longer.
        const std::string candidate = folder + "~qu" + digits;
        // CREATE_NEW fails when the name is taken, so no one else's file is
        // ever opened. Shared only for reading (the hold below) and for the
        // move, so no one else writes it or opens it alone while it exists.
        const HANDLE handle = ::CreateFileA(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            handle_ = FromHandle(handle);
            // Held from its creation on, and still after Close(), until the move.
            lock_ = FromHandle(HoldFile(candidate));
            path_ = candidate;
            return;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return;
    }
}

TemporaryFile::~TemporaryFile() {
    if (IsOpen()) ::CloseHandle(ToHandle(handle_));
    handle_ = FromHandle(INVALID_HANDLE_VALUE);
    Discard();
    Unlock();
}

void TemporaryFile::Unlock() {
    if (ToHandle(lock_) != INVALID_HANDLE_VALUE) ::CloseHandle(ToHandle(lock_));
    lock_ = FromHandle(INVALID_HANDLE_VALUE);
}

bool TemporaryFile::IsOpen() const { return ToHandle(handle_) != INVALID_HANDLE_VALUE; }

bool TemporaryFile::WriteAll(const char* data, std::size_t size) {
    return IsOpen() && WriteAllTo(ToHandle(handle_), data, size, kLargestFileWrite);
}

bool TemporaryFile::Close() {
    if (!IsOpen()) return false;
    const HANDLE handle = ToHandle(handle_);
    handle_ = FromHandle(INVALID_HANDLE_VALUE);
    return ::CloseHandle(handle) != 0;
}

// Nothing to copy: Windows files have no mode bits, and a file made in the
// folder inherits the folder's access rules just as the old one did.
void TemporaryFile::TakePermissionsOf(const std::string&) {}

bool TemporaryFile::MoveOnto(const std::string& targetPath) {
    if (path_.empty() || IsOpen()) return false;
    // Windows refuses to replace a read-only file; checked here as well,
    // because Wine would replace it.
    const DWORD attributes = ::GetFileAttributesA(targetPath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
    if (!::MoveFileExA(path_.c_str(), targetPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return false;
    moved_ = true;
    Unlock();
    return true;
}

void TemporaryFile::Discard() {
    if (moved_ || path_.empty()) return;
    if (IsOpen()) {
        ::CloseHandle(ToHandle(handle_));
        handle_ = FromHandle(INVALID_HANDLE_VALUE);
    }
    ::DeleteFileA(path_.c_str());
    path_.clear();
    Unlock();
}

}  // namespace quenlit::platform
