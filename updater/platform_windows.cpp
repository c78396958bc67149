// Windows: paths inside the program are UTF-8 (a list's name that is not is
// read in the ANSI code page first, see PathName) and reach the system
// through the wide functions, in UTF-16, made full and given the "\\?\"
// prefix (files::SystemPath), so that neither a code page nor MAX_PATH
// limits them.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "file_names.h"
#include "files_windows.h"
#include "own_names.h"
#include "platform.h"

namespace quenlit::platform {

using files::FromHandle;
using files::HoldFile;
using files::SystemPath;
using files::ToHandle;
using files::Utf8;
using files::Wide;
using files::WriteAllTo;

namespace {

// Console handles have refused single writes much larger than this.
constexpr std::size_t kLargestConsoleWrite = 32 * 1024;

// Removes what is at `path` as itself: a link (never what it points to), a
// file, an empty folder. Whether the name is free afterwards.
bool RemoveAsItself(const std::string& path) {
    const std::wstring system = SystemPath(path);
    const DWORD attributes = ::GetFileAttributesW(system.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    // A link to a folder is a folder here, and goes as one: the link alone.
    const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(system.c_str()) != 0
                                                                       : ::DeleteFileW(system.c_str()) != 0;
    return removed || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace

// Nothing to do: a send to a closed peer fails with an error code, there is
// no signal that could end the process.
void PrepareProcess() {}

bool StandardOutputIsConsole() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool WriteStandardOutput(std::string_view bytes) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // A console shows bytes in its code page; a name in UTF-8 goes to it as
    // the UTF-16 of its characters instead, whatever that code page is.
    if (!IsUtf8NameBeyondAscii(bytes) || !::GetConsoleMode(output, &mode))
        return WriteAllTo(output, bytes.data(), bytes.size(), kLargestConsoleWrite);
    const std::wstring wide = Wide(bytes);
    for (std::size_t at = 0; at < wide.size();) {
        std::size_t piece = std::min<std::size_t>(wide.size() - at, kLargestConsoleWrite / sizeof(wchar_t));
        // Never half a surrogate pair in one write.
        if (at + piece < wide.size() && piece > 1 && IS_HIGH_SURROGATE(wide[at + piece - 1])) --piece;
        DWORD written = 0;
        if (!::WriteConsoleW(output, wide.data() + at, static_cast<DWORD>(piece), &written, nullptr) || written == 0)
            return false;
        at += written;
    }
    return true;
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
        std::vector<wchar_t> path(size);
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), size);
        if (length == 0) return {};
        if (length < size - 1) return Utf8(std::wstring_view(path.data(), length));
    }
    return {};
}

std::string_view FolderCutCharacters() { return "\\/:"; }

std::string_view FolderSeparators() { return "\\/"; }

std::string PathName(std::string_view name) {
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
    if (ascii || IsUtf8NameBeyondAscii(name)) return std::string(name);
    return Utf8(Wide(name, CP_ACP));
}

bool IsReservedFileName(std::string_view name) { return quenlit::IsWindowsReservedName(name); }
bool FileNamesIgnoreCase() { return true; }

namespace {

// Whether two names are the same name to the file system, which ignores
// the case of letters (beyond ASCII too).
bool SameNameIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace

bool NamesOtherLongName(const std::string& folder, std::string_view name) {
    // Each part that exists must be found under the very name it was given;
    // one found under another is a short (8.3) name of that other.
    std::string path = folder;
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find_first_of(FolderSeparators(), start), name.size());
        const std::string_view part = name.substr(start, end - start);
        path.append(part);
        if (!part.empty() && part != "." && part != "..") {
            // A pattern would find other names.
            if (part.find_first_of("*?") != std::string_view::npos) return true;
            WIN32_FIND_DATAW entry{};
            const HANDLE search = ::FindFirstFileW(SystemPath(path).c_str(), &entry);
            if (search == INVALID_HANDLE_VALUE) return false;  // nothing there that it could stand for
            ::FindClose(search);
            if (!SameNameIgnoringCase(entry.cFileName, Wide(part))) return true;
        }
        if (end == name.size()) break;
        path.push_back('\\');
        start = end + 1;
    }
    return false;
}

bool RegularFileExists(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(SystemPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool NameTaken(const std::string& path) {
    if (::GetFileAttributesW(SystemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD error = ::GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

std::FILE* OpenRegularFileForReading(const std::string& path) {
    const HANDLE handle = ::CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // A pipe or a character device opens as well; only a file on disk counts.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "rb");
    if (file == nullptr) ::_close(fd);  // closes the handle as well
    return file;
}

bool SeekFile(std::FILE* file, std::int64_t offset) { return ::_fseeki64(file, offset, SEEK_SET) == 0; }

bool DeleteRegularFile(const std::string& path) { return ::DeleteFileW(SystemPath(path).c_str()) != 0; }

// The move onto the name wrote through (MOVEFILE_WRITE_THROUGH).
bool FlushFolder(const std::string&) { return true; }

bool CanDeleteRegularFile(const std::string& path, const std::string&) {
    // Windows keeps a read-only file, and one held open without delete
    // sharing; opening it for deletion tells, without deleting it.
    const std::wstring system = SystemPath(path);
    const DWORD attributes = ::GetFileAttributesW(system.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
        return false;
    const HANDLE probe = ::CreateFileW(system.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(probe);
    return true;
}

KeptOldFile::KeptOldFile(const std::string& folder, const std::string& path) : path_(path) {
    // Only a file that could be deleted is set aside: a read-only file, or
    // one held open without delete sharing, keeps its name either way.
    if (folder.empty() || !CanDeleteRegularFile(path, folder)) return;
    // Held from before the rename on, so that no clean-up of another run
    // takes the aside copy for a stale one while it is this run's only copy.
    // The hold shares everything, so the rename, the move back and the
    // deletion all go on as without it.
    const HANDLE hold = HoldFile(path);
    const std::string oldName = path.substr(path.find_last_of("\\/") + 1);
    keptPath_ = files::MoveAside(path, [&](unsigned attempt) {
        char digits[24];
        std::snprintf(digits, sizeof digits, "%lx-%u-", static_cast<unsigned long>(::GetCurrentProcessId()), attempt);
        return folder + std::string(files::kWindowsKeptPrefix) + digits + oldName;
    });
    if (!keptPath_.empty()) {
        lock_ = FromHandle(hold);
    } else if (hold != INVALID_HANDLE_VALUE) {
        ::CloseHandle(hold);
    }
}

KeptOldFile::~KeptOldFile() {
    // Another program's handle with delete sharing only puts the deletion
    // off until it lets go; a running program or a library in use refuses
    // it: the clean-up at the start of a later run takes the copy then.
    if (!keptPath_.empty()) ::DeleteFileW(SystemPath(keptPath_).c_str());
    if (ToHandle(lock_) != INVALID_HANDLE_VALUE) ::CloseHandle(ToHandle(lock_));
}

bool KeptOldFile::Kept() const { return !keptPath_.empty(); }

bool KeptOldFile::Restore() {
    if (keptPath_.empty()) return false;
    // Never over a file that took the name meanwhile; the copy then stays
    // for a clean-up to decide.
    const bool restored = files::MoveBack(keptPath_, path_);
    keptPath_.clear();
    return restored;
}

TemporaryFile::TemporaryFile(const std::string& folder) { CreateIn(folder); }

void TemporaryFile::CreateIn(const std::string& folder) {
    static std::uint32_t counter = 0;
    const std::uint32_t seed = ::GetCurrentProcessId() * 2654435761u ^ static_cast<std::uint32_t>(::GetTickCount64());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::uint32_t number = seed + ++counter * 40503u;
        // Short, so that it fits wherever the target's name fits, a folder's
        // limit of 255 characters to a name included.
        const std::string candidate = folder + files::WindowsTemporaryName(number);
        // CREATE_NEW fails when the name is taken, so no one else's file is
        // ever opened. Shared only for reading (the hold below) and for the
        // move, so no one else writes it or opens it alone while it exists.
        const HANDLE handle = ::CreateFileW(SystemPath(candidate).c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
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

TemporaryFile::TemporaryFile(const std::string& folder, const std::string& partialName, Partial how) {
    const std::string path = folder + partialName;
    // Shared like a new one's, so a second run's open for writing fails; the
    // link itself, not what it points to, so that what it is and how many
    // names it has are told by the open handle.
    constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
    constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;
    HANDLE handle = ::CreateFileW(SystemPath(path).c_str(), kAccess, kSharing, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool free = false;
    if (handle != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info{};
        const bool own = ::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info) &&
                         (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                         info.nNumberOfLinks == 1;
        if (!own) {
            ::CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
            free = RemoveAsItself(path);
        }
    } else {
        const DWORD error = ::GetLastError();
        // Another run holds it: it is that run's.
        if (error == ERROR_SHARING_VIOLATION) return;
        // A folder, or a link to one, cannot be opened as a file.
        free = error == ERROR_FILE_NOT_FOUND || RemoveAsItself(path);
    }
    if (handle != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER size{};
        LARGE_INTEGER none{};
        const bool placed = ::GetFileSizeEx(handle, &size) &&
                            (how == Partial::Continue ? ::SetFilePointerEx(handle, none, nullptr, FILE_END) != 0
                                                      : ::SetEndOfFile(handle) != 0);
        if (!placed) {
            ::CloseHandle(handle);
            return;
        }
        handle_ = FromHandle(handle);
        lock_ = FromHandle(HoldFile(path));
        path_ = path;
        written_ = how == Partial::Continue ? size.QuadPart : 0;
        return;
    }
    if (how == Partial::Continue) return;
    if (free) {
        // CREATE_NEW: never what appeared at the name meanwhile.
        handle = ::CreateFileW(SystemPath(path).c_str(), kAccess, kSharing, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            handle_ = FromHandle(handle);
            lock_ = FromHandle(HoldFile(path));
            path_ = path;
            return;
        }
    }
    CreateIn(folder);
    standIn_ = true;
}

std::int64_t TemporaryFile::ReadFromStart(std::int64_t limit, const std::function<void(std::string_view)>& piece) {
    if (!IsOpen() || limit < 0) return -1;
    const HANDLE handle = ToHandle(handle_);
    LARGE_INTEGER none{};
    if (!::SetFilePointerEx(handle, none, nullptr, FILE_BEGIN)) return -1;
    std::vector<char> buffer(64 * 1024);
    std::int64_t total = 0;
    bool failed = false;
    while (total <= limit) {
        // One byte past the limit tells a longer file; said without adding
        // to the limit, which may be the largest number there is.
        const std::int64_t left = limit - total;
        const DWORD wanted = left >= static_cast<std::int64_t>(buffer.size()) ? static_cast<DWORD>(buffer.size())
                                                                             : static_cast<DWORD>(left) + 1;
        DWORD got = 0;
        if (!::ReadFile(handle, buffer.data(), wanted, &got, nullptr)) {
            failed = true;
            break;
        }
        if (got == 0) break;
        piece(std::string_view(buffer.data(), got));
        total += got;
    }
    // Writing goes on at the end, whatever the reading did.
    if (!::SetFilePointerEx(handle, none, nullptr, FILE_END) || failed) return -1;
    return total;
}

bool TemporaryFile::Truncate() {
    if (!IsOpen()) return false;
    LARGE_INTEGER none{};
    written_ = 0;
    return ::SetFilePointerEx(ToHandle(handle_), none, nullptr, FILE_BEGIN) && ::SetEndOfFile(ToHandle(handle_));
}

bool TemporaryFile::SetSize(std::int64_t size) {
    if (!IsOpen() || size < 0) return false;
    LARGE_INTEGER at{};
    at.QuadPart = size;
    written_ = size;
    return ::SetFilePointerEx(ToHandle(handle_), at, nullptr, FILE_BEGIN) && ::SetEndOfFile(ToHandle(handle_));
}

namespace {

// A read or write at `offset` of a file opened for synchronous use: the
// system serialises the calls on one handle, and the offset is each call's own.
OVERLAPPED At(std::int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return at;
}

// At most this much a call, so that a count always fits a DWORD.
constexpr std::size_t kMostAtOnce = 1u << 30;

}  // namespace

bool TemporaryFile::WriteAt(std::int64_t offset, const char* data, std::size_t size) {
    if (!IsOpen()) return false;
    while (size > 0) {
        OVERLAPPED at = At(offset);
        DWORD put = 0;
        const DWORD wanted = static_cast<DWORD>(size < kMostAtOnce ? size : kMostAtOnce);
        if (!::WriteFile(ToHandle(handle_), data, wanted, &put, &at) || put == 0) return false;
        data += put;
        size -= put;
        offset += put;
    }
    return true;
}

bool TemporaryFile::ReadAt(std::int64_t offset, char* into, std::size_t size) {
    if (!IsOpen()) return false;
    while (size > 0) {
        OVERLAPPED at = At(offset);
        DWORD got = 0;
        const DWORD wanted = static_cast<DWORD>(size < kMostAtOnce ? size : kMostAtOnce);
        if (!::ReadFile(ToHandle(handle_), into, wanted, &got, &at) || got == 0) return false;
        into += got;
        size -= got;
        offset += got;
    }
    return true;
}

void TemporaryFile::Keep() {
    // A stand-in is under no name a later try would look for.
    if (standIn_) {
        Discard();
        return;
    }
    if (IsOpen()) ::CloseHandle(ToHandle(handle_));
    handle_ = FromHandle(INVALID_HANDLE_VALUE);
    moved_ = true;
    Unlock();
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

// Every file's bytes go through the system's cache: Windows has no cost of
// its own to avoid here, and unbuffered writes there need sector-aligned
// offsets and buffers that a file system may still refuse.
class TemporaryFile::LargeWrites {};

void TemporaryFile::StopLargeWrites() noexcept {}

bool TemporaryFile::IsOpen() const { return ToHandle(handle_) != INVALID_HANDLE_VALUE; }

bool TemporaryFile::WriteAll(const char* data, std::size_t size) {
    if (!IsOpen() || !WriteAllTo(ToHandle(handle_), data, size)) return false;
    written_ += static_cast<std::int64_t>(size);
    return true;
}

bool TemporaryFile::Close() {
    if (!IsOpen()) return false;
    const HANDLE handle = ToHandle(handle_);
    handle_ = FromHandle(INVALID_HANDLE_VALUE);
    return ::CloseHandle(handle) != 0;
}

bool TemporaryFile::Flush() { return IsOpen() && ::FlushFileBuffers(ToHandle(handle_)) != 0; }

// Nothing to copy: Windows files have no mode bits, and a file made in the
// folder inherits the folder's access rules just as the old one did.
void TemporaryFile::TakePermissionsOf(const std::string&) {}

bool TemporaryFile::MoveOnto(const std::string& targetPath) {
    if (path_.empty() || IsOpen()) return false;
    // Windows refuses to replace a read-only file; checked here as well,
    // because Wine would replace it.
    const std::wstring target = SystemPath(targetPath);
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
    // A file still there goes aside first: a replacing move fails while
    // another program runs it, has it loaded or holds it with delete
    // sharing, where a rename works. The copy goes once the move is done.
    KeptOldFile old(targetPath.substr(0, targetPath.find_last_of("\\/") + 1), targetPath);
    if (!::MoveFileExW(SystemPath(path_).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        old.Restore();
        return false;
    }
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
    ::DeleteFileW(SystemPath(path_).c_str());
    path_.clear();
    Unlock();
}

}  // namespace quenlit::platform
