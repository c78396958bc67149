// Linux: the socket library is the C library, loaded by its file name. Each
// slot is looked up under its POSIX name; a Winsock-only call is taken from
// the library when it exports it (test libraries do) and otherwise either
// stays empty or, for the last socket error, is a small adapter over errno.

#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <csignal>

#include "socket_api.h"

namespace quenlit {

const char* const kPlatformSocketLibraryName = "libc.so.6";

namespace {

int LastErrorFromErrno() noexcept { return errno; }

// dlsym also finds names in the library's dependencies; only a name the
// library defines itself counts as exported, as with a Windows DLL.
class OwnSymbols {
public:
    explicit OwnSymbols(LibraryHandle handle) : handle_(handle) {
        if (dlinfo(handle, RTLD_DI_LINKMAP, &own_) != 0) own_ = nullptr;
    }

    void* Find(const char* name) const {
        void* symbol = dlsym(handle_, name);
        if (symbol == nullptr || own_ == nullptr) return nullptr;
        Dl_info info{};
        link_map* owner = nullptr;
        if (dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0) return nullptr;
        return owner == own_ ? symbol : nullptr;
    }

    template <typename Fn>
    void Take(const char* name, Fn& slot) const {
        if (void* symbol = Find(name)) slot = reinterpret_cast<Fn>(symbol);
    }

private:
    LibraryHandle handle_;
    link_map* own_ = nullptr;
};

}  // namespace

LibraryHandle LoadSocketLibrary(const std::string& libraryName) {
    // Sends go out with flags 0, so a peer that has gone away must not end
    // the process with SIGPIPE; the send fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    return dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void UnloadSocketLibrary(LibraryHandle handle) { dlclose(handle); }

void LookUpSocketOperations(LibraryHandle handle, SocketOperations& t) {
    const OwnSymbols lib(handle);
    // A Winsock-only call is looked up under its own name; the POSIX names of
    // the others are taken as they are.
#define QUENLIT_TAKE(slot, winsockName, posixName) lib.Take(posixName, t.slot);
    QUENLIT_SOCKET_SLOTS(QUENLIT_TAKE)
#undef QUENLIT_TAKE
    if (t.WSAGetLastError == nullptr) t.WSAGetLastError = &LastErrorFromErrno;
}

bool ReadinessSetReset(fd_set& set, OsSocketHandle handle) {
    FD_ZERO(&set);
    // select cannot watch a handle at or past FD_SETSIZE: both FD_SET and the
    // kernel would go past the end of the set.
    if (handle < 0 || handle >= FD_SETSIZE) return false;
    FD_SET(handle, &set);
    return true;
}

int ReadinessSetWidth(OsSocketHandle handle) { return handle + 1; }

bool ReadinessSetAdd(fd_set& set, OsSocketHandle handle) {
    if (handle < 0 || handle >= FD_SETSIZE) return false;
    FD_SET(handle, &set);
    return true;
}

bool ReadinessSetHas(const fd_set& set, OsSocketHandle handle) {
    return handle >= 0 && handle < FD_SETSIZE && FD_ISSET(handle, &set);
}

}  // namespace quenlit
