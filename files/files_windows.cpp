#include <algorithm>
#include <cstdint>

#include "files.h"
#include "files_windows.h"
#include "own_names.h"

namespace quenlit::files {

namespace {

BOOL Move(const std::string& from, const std::string& to, DWORD flags) {
    return ::MoveFileExA(from.c_str(), to.c_str(), flags);
}

BOOL Move(const std::wstring& from, const std::wstring& to, DWORD flags) {
    return ::MoveFileExW(from.c_str(), to.c_str(), flags);
}

template <typename Path>
Path MoveAsideTo(const Path& path, const std::function<Path(unsigned)>& candidate) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        Path aside = candidate(attempt);
        // Without MOVEFILE_REPLACE_EXISTING no other file is replaced.
        if (Move(path, aside, MOVEFILE_WRITE_THROUGH)) return aside;
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
    }
    return {};
}

}  // namespace

HANDLE ToHandle(long long stored) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(stored)); }

long long FromHandle(HANDLE handle) { return static_cast<long long>(reinterpret_cast<std::intptr_t>(handle)); }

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

HANDLE HoldFile(const std::string& path) {
    return ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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
    WIN32_FIND_DATAA entry{};
    const HANDLE search = ::FindFirstFileA((folder + std::string(prefix) + "*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        // A link of any kind is listed (the sweep removes it as a link); a
        // folder is not.
        const DWORD kind = entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
        if (kind == FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::string_view name = entry.cFileName;
        // The pattern also matches short names.
        if (name.starts_with(prefix)) names.emplace_back(name);
    } while (::FindNextFileA(search, &entry));
    ::FindClose(search);
    return names;
}

// A stale file of a killed run: no one holds it open.
void RemoveIfStale(const std::string& folder, const std::string& name, const std::string& oldName) {
    const std::string path = folder + name;
    const std::string targetPath = folder + oldName;
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    // A link at one of these names is none of this updater's files: it goes
    // as a link, never what it points to, and never takes the old name.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            ::RemoveDirectoryA(path.c_str());
        } else {
            ::DeleteFileA(path.c_str());
        }
        return;
    }
    const bool restore = !oldName.empty() && ::GetFileAttributesA(targetPath.c_str()) == INVALID_FILE_ATTRIBUTES &&
                         ::GetLastError() == ERROR_FILE_NOT_FOUND;
    // No sharing at all: this fails while any run (or anyone) has it open.
    const HANDLE alone =
        ::CreateFileA(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | (restore ? 0 : FILE_FLAG_DELETE_ON_CLOSE),
                      nullptr);
    if (alone == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(alone);
    // Without MOVEFILE_REPLACE_EXISTING, nothing that appeared meanwhile is replaced.
    if (restore) ::MoveFileExA(path.c_str(), targetPath.c_str(), MOVEFILE_WRITE_THROUGH);
}

bool IsOwnTemporaryName(std::string_view name) { return IsWindowsTemporaryName(name); }

bool IsOwnKeptName(std::string_view name, std::string_view& oldName) { return IsWindowsKeptName(name, oldName); }

std::string_view OwnPartialPrefix() { return kWindowsPartialPrefix; }

}  // namespace quenlit::files
