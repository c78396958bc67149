/*
 * Converts text and paths for the wide Windows calls and builds the file operations on them. Paths
 * in UTF-8 go through SystemPath, which makes them full and prefixed, while wide paths are passed
 * on as they are. Moves set aside or back leave out the replace flag, so a name already taken
 * makes them fail. Files are held by handles that share everything, and the sweep tests for such
 * handles by opening with no sharing.
 */
#include <algorithm>
#include <cstdint>
#include <utility>

#include "files.h"
#include "files_windows.h"
#include "own_names.h"

namespace quenlit::files {

namespace {

BOOL Move(const std::string& from, const std::string& to, DWORD flags) {
    return ::MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(), flags);
}

BOOL Move(const std::wstring& from, const std::wstring& to, DWORD flags) {
    return ::MoveFileExW(from.c_str(), to.c_str(), flags);
}

// Path is a UTF-8 or a wide string, and the matching overload of Move is picked by it.
template <typename Path>
Path MoveAsideTo(const Path& path, const std::function<Path(unsigned)>& candidate) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        Path aside = candidate(attempt);
        // Without MOVEFILE_REPLACE_EXISTING no other file is replaced.
        if (Move(path, aside, MOVEFILE_WRITE_THROUGH)) return aside;
        // Only a taken name is worth another attempt; after any other error a different number
        // would not help. An empty path tells the caller that nothing was moved.
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
    }
    return {};
}

}  // namespace

std::wstring Wide(std::string_view text, UINT codePage) {
    if (text.empty()) return {};
    // The first call only measures. As the length is given, no terminator is counted, and the
    // string gets exactly the units it needs: the two UTF-8 bytes of "é" become one UTF-16 unit.
    const int size = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string Utf8(std::wstring_view text) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (size <= 0) return {};
    std::string narrow(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr,
                          nullptr);
    return narrow;
}

std::wstring SystemPath(const std::string& path) {
    const std::wstring wide = Wide(path);
    if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return wide;
    // With no buffer the call counts the terminator, and with one it does not: "C:\a" gives 5
    // first and 4 afterwards, so the resize below drops the extra unit.
    DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return wide;
    std::wstring full(size, L'\0');
    size = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    full.resize(size);
    // A network path needs its own form: "\\server\share" becomes "\\?\UNC\server\share", its two
    // leading backslashes replaced by the prefix.
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Going through intptr_t keeps the sign, so INVALID_HANDLE_VALUE is stored as -1 on 32-bit and
// 64-bit builds alike and comes back unchanged.
HANDLE ToHandle(long long stored) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(stored)); }

long long FromHandle(HANDLE handle) { return static_cast<long long>(reinterpret_cast<std::intptr_t>(handle)); }

bool WriteAllTo(HANDLE handle, const char* data, std::size_t size, std::size_t largestPiece) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    while (size > 0) {
        // WriteFile counts in 32 bits, so largestPiece must fit a DWORD. With the default of 1
        // GiB, 2.5 GiB goes out as two full pieces and one of 0.5 GiB.
        const DWORD piece = static_cast<DWORD>(std::min(size, largestPiece));
        DWORD written = 0;
        if (!::WriteFile(handle, data, piece, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

HANDLE HoldFile(const std::string& path) {
    // The reparse flag opens a link itself, not the file it points to.
    return ::CreateFileW(SystemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::string MoveAside(const std::string& path, const std::function<std::string(unsigned)>& candidate) {
    return MoveAsideTo(path, candidate);
}

std::wstring MoveAside(const std::wstring& path, const std::function<std::wstring(unsigned)>& candidate) {
    return MoveAsideTo(path, candidate);
}

bool MoveBack(const std::string& aside, const std::string& path) { return Move(aside, path, MOVEFILE_WRITE_THROUGH); }

bool MoveBack(const std::wstring& aside, const std::wstring& path) {
    return Move(aside, path, MOVEFILE_WRITE_THROUGH);
}

std::vector<std::string> ListFiles(const std::string& folder, std::string_view prefix) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry{};
    // The system does a first, coarse selection by the prefix; the exact comparison is made below.
    const HANDLE search = ::FindFirstFileW((SystemPath(folder + std::string(prefix)) + L"*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        // A link of any kind is listed (the sweep removes it as a link); a
        // folder is not.
        const DWORD kind = entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
        // Equality matters here: a junction or folder link has both bits set, differs from the
        // plain folder bit and so stays in the list.
        if (kind == FILE_ATTRIBUTE_DIRECTORY) continue;
        std::string name = Utf8(entry.cFileName);
        // The pattern also matches short names.
        if (name.starts_with(prefix)) names.push_back(std::move(name));
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    return names;
}

// A stale file of a killed run: no one holds it open.
void RemoveIfStale(const std::string& folder, const std::string& name, const std::string& oldName) {
    const std::string path = folder + name;
    const std::string targetPath = folder + oldName;
    const std::wstring system = SystemPath(path);
    const DWORD attributes = ::GetFileAttributesW(system.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    // A link at one of these names is none of this updater's files: it goes
    // as a link, never what it points to, and never takes the old name.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link to a folder is itself a folder entry, which DeleteFileW refuses; RemoveDirectoryW
        // takes away the link and leaves the folder it points to.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            ::RemoveDirectoryW(system.c_str());
        } else {
            ::DeleteFileW(system.c_str());
        }
        return;
    }
    const std::wstring target = SystemPath(targetPath);
    // The error code is read only when the attributes call has just failed. "~qo1a2-0-app.exe" is
    // thus restored when "app.exe" is reported as not found.
    const bool restore = !oldName.empty() && ::GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES &&
                         ::GetLastError() == ERROR_FILE_NOT_FOUND;
    // No sharing at all: this fails while any run (or anyone) has it open.
    const HANDLE alone =
        ::CreateFileW(system.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | (restore ? 0 : FILE_FLAG_DELETE_ON_CLOSE),
                      nullptr);
    // When nothing is to be restored, the close below is the removal, through the delete-on-close
    // flag. For a restore the close must come before the rename, which would fail against a handle
    // that shares nothing.
    if (alone == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(alone);
    // Without MOVEFILE_REPLACE_EXISTING, nothing that appeared meanwhile is replaced.
    if (restore) ::MoveFileExW(system.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
}

bool IsOwnTemporaryName(std::string_view name) { return IsWindowsTemporaryName(name); }

bool IsOwnKeptName(std::string_view name, std::string_view& oldName) { return IsWindowsKeptName(name, oldName); }

std::string_view OwnPartialPrefix() { return kWindowsPartialPrefix; }

}  // namespace quenlit::files
