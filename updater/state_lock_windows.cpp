#include <windows.h>

#include <cstdint>

#include "file_names.h"
#include "files_windows.h"
#include "state_lock.h"

namespace quenlit::platform {

namespace {

// How long a run waits between its tries at a lock another run holds.
constexpr DWORD kRetryMilliseconds = 50;
// A lock file that another run has just let go is refused until its removal
// is done; a refusal that lasts this many tries is one of the folder.
constexpr int kRefusedTries = 40;

}  // namespace

StateLock::StateLock(const std::string& folder) {
    if (folder.empty()) return;
    path_ = folder + std::string(kStateLockFileName);
    for (int refused = 0;;) {
        // No sharing: while this handle is open no other run opens the file,
        // and it goes when the handle closes, the process's end included.
        const HANDLE handle =
            ::CreateFileW(files::SystemPath(path_).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            if (::GetFileType(handle) != FILE_TYPE_DISK) {
                ::CloseHandle(handle);
                return;
            }
            handle_ = static_cast<long long>(reinterpret_cast<std::intptr_t>(handle));
            return;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_SHARING_VIOLATION && (error != ERROR_ACCESS_DENIED || ++refused == kRefusedTries))
            return;
        ::Sleep(kRetryMilliseconds);
    }
}

StateLock::~StateLock() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle_)));
}

}  // namespace quenlit::platform
