// Windows: every path and argument goes through the wide (UTF-16) functions,
// converted from and to UTF-8 at this border, and every path is made full and
// given the "\\?\" prefix, so neither the ANSI code page nor MAX_PATH limits
// what can be published. The lock is a lock file opened without sharing and
// deleted on close, which Windows does also when a run is killed.

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdint>

#include "files_windows.h"
#include "own_files.h"
#include "publish_platform.h"

namespace quenlit::publish::system {

using files::FromHandle;
using files::SystemPath;
using files::ToHandle;
using files::Utf8;
using files::Wide;
using files::WriteAllTo;

namespace {

constexpr int kLockPollMilliseconds = 50;
constexpr DWORD kLargestRead = 1u << 30;
constexpr DWORD kLargestConsoleWrite = 8 * 1024;

constexpr long long kNoHandle = -1;  // INVALID_HANDLE_VALUE as stored

std::string ErrorText(DWORD number) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, number,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length == 0 ? std::string() : Utf8(std::wstring_view(text, length));
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(number) : message;
}

std::string LastErrorText() { return ErrorText(::GetLastError()); }

// To a console as UTF-16, so that it shows every character whatever its code
// page; to a file or pipe as UTF-8. Line ends become CR LF either way.
bool WriteText(DWORD which, std::string_view text) {
    const HANDLE handle = ::GetStdHandle(which);
    std::string bytes;
    bytes.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    DWORD mode = 0;
    if (!::GetConsoleMode(handle, &mode)) return WriteAllTo(handle, bytes.data(), bytes.size());
    const std::wstring wide = Wide(bytes);
    for (std::size_t at = 0; at < wide.size();) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(wide.size() - at, kLargestConsoleWrite));
        DWORD written = 0;
        if (!::WriteConsoleW(handle, wide.data() + at, piece, &written, nullptr) || written == 0) return false;
        at += written;
    }
    return true;
}

EntryKind KindOfAttributes(DWORD attributes) {
    // A reparse point is a symbolic link or a junction: a link either way.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::Link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Folder;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::Other;
    return EntryKind::File;
}

// A handle on the folder itself, for what identifies it.
HANDLE OpenFolder(const std::string& path) {
    return ::CreateFileW(SystemPath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

std::vector<std::string> Arguments(int, char**) {
    // The wide command line: the ANSI one has lost every character outside
    // the code page.
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(Utf8(wide[i]));
    ::LocalFree(wide);
    return arguments;
}

bool WriteOutput(std::string_view text) { return WriteText(STD_OUTPUT_HANDLE, text); }

bool WriteError(std::string_view text) { return WriteText(STD_ERROR_HANDLE, text); }

std::string ChildPath(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '\\' && path.back() != '/' && path.back() != ':') path += '\\';
    for (char c : name) path += c == '/' ? '\\' : c;
    return path;
}

EntryKind KindOf(const std::string& path) {
    // Opened, so that a link is followed to what it names.
    const HANDLE handle = OpenFolder(path);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? EntryKind::Missing : EntryKind::Other;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    if (!known) return EntryKind::Other;
    return KindOfAttributes(info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
}

bool MakeFolders(const std::string& path, std::string& error) {
    const std::wstring full = SystemPath(path);
    // Each folder on the way, after the prefix and the drive or share.
    std::size_t start = 7;
    if (full.starts_with(L"\\\\?\\UNC\\")) {
        const std::size_t share = full.find(L'\\', 8);
        start = share == std::wstring::npos ? full.size() : full.find(L'\\', share + 1);
        if (start == std::wstring::npos) start = full.size();
        ++start;
    }
    for (std::size_t end = full.find(L'\\', start);; end = full.find(L'\\', end + 1)) {
        const std::wstring part = full.substr(0, end);
        if (part.size() > 7 && !::CreateDirectoryW(part.c_str(), nullptr)) {
            const DWORD failure = ::GetLastError();
            if (failure != ERROR_ALREADY_EXISTS && failure != ERROR_ACCESS_DENIED) {
                error = ErrorText(failure);
                return false;
            }
        }
        if (end == std::wstring::npos) break;
    }
    if (KindOf(path) != EntryKind::Folder) {
        error = "it cannot be made a folder";
        return false;
    }
    return true;
}

bool SameFolder(const std::string& a, const std::string& b) {
    const HANDLE first = OpenFolder(a);
    if (first == INVALID_HANDLE_VALUE) return false;
    const HANDLE second = OpenFolder(b);
    BY_HANDLE_FILE_INFORMATION one{}, two{};
    const bool same = second != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(first, &one) &&
                      ::GetFileInformationByHandle(second, &two) &&
                      (one.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      one.dwVolumeSerialNumber == two.dwVolumeSerialNumber &&
                      one.nFileIndexHigh == two.nFileIndexHigh && one.nFileIndexLow == two.nFileIndexLow;
    ::CloseHandle(first);
    if (second != INVALID_HANDLE_VALUE) ::CloseHandle(second);
    return same;
}

// The invariant locale's upper-casing follows the file system's rules unless
// asked for linguistic ones; one unit at a time, as NTFS's table goes, so
// that a surrogate pair is never folded.
NameCaseFolding::NameCaseFolding() = default;

NameCaseFolding::~NameCaseFolding() = default;

std::string NameCaseFolding::Folded(std::string_view utf8Name) const {
    std::wstring wide = Wide(utf8Name);
    for (wchar_t& unit : wide) {
        if (unit >= 0xd800 && unit <= 0xdfff) continue;
        wchar_t upper = unit;
        if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &unit, 1, &upper, 1, nullptr, nullptr, 0) == 1)
            unit = upper;
    }
    return Utf8(wide);
}

bool ReadFolder(const std::string& path, std::vector<FolderEntry>& entries, std::string& error) {
    entries.clear();
    std::wstring pattern = SystemPath(path);
    if (!pattern.ends_with(L'\\')) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    const HANDLE search =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // Only an empty drive's root has not even "." and "..".
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return true;
        error = LastErrorText();
        return false;
    }
    bool read = true;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        FolderEntry entry;
        entry.name = Utf8(name);
        entry.kind = KindOfAttributes(found.dwFileAttributes);
        entry.size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        entries.push_back(std::move(entry));
    } while (::FindNextFileW(search, &found));
    if (::GetLastError() != ERROR_NO_MORE_FILES) {
        error = LastErrorText();
        read = false;
    }
    ::FindClose(search);
    return read;
}

InputFile::InputFile(const std::string& path) {
    const HANDLE handle = ::CreateFileW(SystemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) error_ = LastErrorText();
    handle_ = FromHandle(handle);
}

InputFile::~InputFile() {
    if (IsOpen()) ::CloseHandle(ToHandle(handle_));
}

bool InputFile::IsOpen() const { return handle_ != kNoHandle; }

long long InputFile::Read(char* data, std::size_t size) {
    if (!IsOpen()) return -1;
    DWORD got = 0;
    const DWORD piece = size < kLargestRead ? static_cast<DWORD>(size) : kLargestRead;
    if (!::ReadFile(ToHandle(handle_), data, piece, &got, nullptr)) {
        error_ = LastErrorText();
        return -1;
    }
    return got;
}

long long InputFile::Size() {
    LARGE_INTEGER size{};
    if (!IsOpen() || !::GetFileSizeEx(ToHandle(handle_), &size)) return -1;
    return size.QuadPart;
}

FolderLock::FolderLock(const std::string& folder, int waitMilliseconds) : path_(ChildPath(folder, kLockFileName)) {
    const std::wstring path = SystemPath(path_);
    for (int waited = 0;; waited += kLockPollMilliseconds) {
        // No sharing: a second run cannot open it while this one holds it.
        // A lock file that no one holds is simply opened.
        const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            handle_ = FromHandle(handle);
            return;
        }
        const DWORD failure = ::GetLastError();
        // Held by another run, or being deleted as that run lets go of it.
        if (failure != ERROR_SHARING_VIOLATION && failure != ERROR_ACCESS_DENIED) {
            error_ = ErrorText(failure);
            return;
        }
        if (waited >= waitMilliseconds) {
            if (failure == ERROR_ACCESS_DENIED) error_ = ErrorText(failure);
            return;
        }
        ::Sleep(kLockPollMilliseconds);
    }
}

FolderLock::~FolderLock() {
    if (Held()) ::CloseHandle(ToHandle(handle_));
}

bool FolderLock::Held() const { return handle_ != kNoHandle; }

StagedFile::StagedFile(const std::string& folder) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = ChildPath(folder, OwnTemporaryName(::GetCurrentProcessId(), attempt));
        // CREATE_NEW never opens what is there.
        const HANDLE handle = ::CreateFileW(SystemPath(candidate).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            handle_ = FromHandle(handle);
            path_ = candidate;
            return;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return;
    }
}

StagedFile::~StagedFile() {
    if (IsOpen()) ::CloseHandle(ToHandle(handle_));
    if (!moved_ && !path_.empty()) ::DeleteFileW(SystemPath(path_).c_str());
}

bool StagedFile::IsOpen() const { return handle_ != kNoHandle; }

// Nothing to copy: Windows files have no mode bits, and a file made in the
// folder inherits the folder's access rules just as the old one did.
void StagedFile::TakePermissionsOf(const std::string&) {}

bool StagedFile::WriteAll(const char* data, std::size_t size) {
    return IsOpen() && WriteAllTo(ToHandle(handle_), data, size);
}

bool StagedFile::Close() {
    if (!IsOpen()) return false;
    const HANDLE handle = ToHandle(handle_);
    handle_ = kNoHandle;
    return ::CloseHandle(handle) != 0;
}

bool StagedFile::MoveOnto(const std::string& targetPath) {
    if (path_.empty() || IsOpen()) return false;
    const std::wstring target = SystemPath(targetPath);
    // Windows refuses to replace a read-only file; checked here as well,
    // because Wine would replace it.
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
    // A file there goes aside first, under a temporary name of this command:
    // a replacing move fails while another program holds it with delete
    // sharing, where a rename works. The copy is deleted once the move is
    // done; while that program still holds it, it goes when it lets go, and
    // a run killed in between leaves it for the next run to clear.
    std::wstring aside;
    const std::string folder = path_.substr(0, path_.find_last_of("\\/:") + 1);
    if (attributes != INVALID_FILE_ATTRIBUTES)
        aside = files::MoveAside(target, [&](unsigned attempt) {
            return SystemPath(ChildPath(folder, OwnTemporaryName(::GetCurrentProcessId(), attempt)));
        });
    if (!::MoveFileExW(SystemPath(path_).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        if (!aside.empty()) files::MoveBack(aside, target);
        return false;
    }
    if (!aside.empty()) ::DeleteFileW(aside.c_str());
    moved_ = true;
    return true;
}

void RemoveOwnLeftovers(const std::string& folder) {
    std::vector<FolderEntry> entries;
    std::string error;
    if (!ReadFolder(folder, entries, error)) return;
    for (const FolderEntry& entry : entries)
        if (entry.kind == EntryKind::File && IsOwnTemporaryName(entry.name))
            ::DeleteFileW(SystemPath(ChildPath(folder, entry.name)).c_str());
}

}  // namespace quenlit::publish::system
