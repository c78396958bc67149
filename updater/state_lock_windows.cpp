#include <windows.h>

#include <cstdint>
#include <vector>

#include "files_windows.h"
#include "state_lock.h"

namespace quenlit::platform {

namespace {

// A lock file that another run has just let go is refused until its removal
// is done; a refusal that lasts this many tries is one of the folder.
constexpr int kRefusedTries = 40;
constexpr DWORD kRefusedRetryMilliseconds = 50;

// A new lock file's access rules: its owner alone may open it, so that no one
// else can hold it and the runs up. Nothing when they cannot be made (the
// folder's own rules then hold, as for any new file).
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        const bool read = size > 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        ::CloseHandle(token);
        if (!read) return;
        const PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
        acl_.resize(aclSize);
        const PACL acl = reinterpret_cast<PACL>(acl_.data());
        if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE, sid) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return;
        attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
        made_ = true;
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    SECURITY_ATTRIBUTES* Attributes() { return made_ ? &attributes_ : nullptr; }

private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool made_ = false;
};

}  // namespace

StateLock::Try StateLock::TryOnce() {
    const std::wstring path = files::SystemPath(path_);
    OwnerOnly rules;
    for (int refused = 0;;) {
        // A folder or a link at the name is no lock file.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0)
            return Try::Refused;
        // No sharing: while this handle is open no other run opens the file,
        // and it goes when the handle closes, the process's end included.
        const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, rules.Attributes(),
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            if (::GetFileType(handle) != FILE_TYPE_DISK) {
                ::CloseHandle(handle);
                return Try::Refused;
            }
            handle_ = static_cast<long long>(reinterpret_cast<std::intptr_t>(handle));
            return Try::Held;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) return Try::Busy;
        if (error != ERROR_ACCESS_DENIED || ++refused == kRefusedTries) return Try::Refused;
        ::Sleep(kRefusedRetryMilliseconds);
    }
}

StateLock::~StateLock() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle_)));
}

}  // namespace quenlit::platform
