// Windows: ws2_32.dll is loaded at run time and every operation is looked up
// by its exported name, so the executable does not import it at load time.

#include "socket_api.h"

namespace quenlit {

const char* const kPlatformSocketLibraryName = "ws2_32.dll";

namespace {

template <typename Fn>
void Take(LibraryHandle library, const char* name, Fn& slot) {
    // Through the generic function type, which may be cast to any other.
    if (FARPROC symbol = GetProcAddress(library, name))
        slot = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(symbol));
}

}  // namespace

LibraryHandle LoadSocketLibrary(const std::string& libraryName) { return LoadLibraryA(libraryName.c_str()); }

void UnloadSocketLibrary(LibraryHandle handle) { FreeLibrary(handle); }

void LookUpSocketOperations(LibraryHandle library, SocketOperations& t) {
#define QUENLIT_TAKE(slot, winsockName, posixName) Take(library, winsockName, t.slot);
    QUENLIT_SOCKET_SLOTS(QUENLIT_TAKE)
#undef QUENLIT_TAKE
}

bool ReadinessSetReset(fd_set& set, OsSocketHandle handle) {
    // Written out rather than through FD_SET, so nothing here calls into the
    // socket library before it is bound.
    set.fd_count = handle == INVALID_SOCKET ? 0 : 1;
    set.fd_array[0] = handle;
    return handle != INVALID_SOCKET;
}

int ReadinessSetWidth(OsSocketHandle) { return 0; }  // ignored by Winsock

// Written out like the reset, for the same reason: FD_ISSET calls __WSAFDIsSet.
bool ReadinessSetAdd(fd_set& set, OsSocketHandle handle) {
    if (handle == INVALID_SOCKET || set.fd_count >= FD_SETSIZE) return false;
    set.fd_array[set.fd_count++] = handle;
    return true;
}

bool ReadinessSetHas(const fd_set& set, OsSocketHandle handle) {
    for (u_int i = 0; i < set.fd_count; ++i)
        if (set.fd_array[i] == handle) return true;
    return false;
}

}  // namespace quenlit
