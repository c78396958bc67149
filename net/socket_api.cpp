/*
 * Keeps one process-wide binding to a socket library, counted so that several users can share it.
 * The first bind loads the library and fills the call table, later ones only raise the count, and
 * the last unbind unloads it. Each successful bind is to be paired with one unbind.
 */
#include "socket_api.h"

namespace quenlit {

std::mutex SocketLibraryLock;
std::int32_t SocketLibraryRefCount = 0;
LibraryHandle SocketLibraryHandle = nullptr;
SocketOperations SocketApi;
bool ModernResolverInLibrary = false;

bool BindSocketLibrary(const std::string& libraryName) {
    const std::string name = libraryName.empty() ? std::string(kPlatformSocketLibraryName) : libraryName;
    std::lock_guard<std::mutex> guard(SocketLibraryLock);
    // The name plays no part here: a library already bound is kept, even when another one is asked
    // for.
    if (SocketLibraryRefCount > 0) {
        ++SocketLibraryRefCount;
        return true;
    }
    ModernResolverInLibrary = false;
    SocketLibraryHandle = LoadSocketLibrary(name);
    if (SocketLibraryHandle == nullptr) {
        // Slots left from a library unbound earlier point into released code.
        SocketApi = SocketOperations{};
        return false;
    }
    SocketOperations table;
    LookUpSocketOperations(SocketLibraryHandle, table);
    SocketApi = table;
    ModernResolverInLibrary =
        SocketApi.getaddrinfo != nullptr && SocketApi.freeaddrinfo != nullptr && SocketApi.getnameinfo != nullptr;
    ++SocketLibraryRefCount;
    return true;
}

bool UnbindSocketLibrary() {
    std::lock_guard<std::mutex> guard(SocketLibraryLock);
    --SocketLibraryRefCount;
    // An unbind without a bind leaves the count at 0, so the next bind still loads the library.
    if (SocketLibraryRefCount < 0) SocketLibraryRefCount = 0;
    if (SocketLibraryRefCount == 0 && SocketLibraryHandle != nullptr) {
        UnloadSocketLibrary(SocketLibraryHandle);
        SocketLibraryHandle = nullptr;
    }
    return true;
}

}  // namespace quenlit
