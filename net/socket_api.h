#pragma once
// The socket library's operations, reached only through one process-wide
// table that is filled by name when the library is bound at start-up.
// The platform's declarations give each slot its exact type, so the calling
// convention of 32-bit Windows (__stdcall) is right.

#include <cstdint>
#include <mutex>
#include <string>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quenlit {

#if defined(_WIN32)
using OsSocketHandle = SOCKET;
inline constexpr OsSocketHandle kInvalidOsSocket = INVALID_SOCKET;
using PendingCount = u_long;  // what FIONREAD fills in
using SocketAddressLength = int;
using SocketIoSize = int;      // length argument of send and recv
using WsaData = WSADATA;
inline constexpr int kShutdownSend = SD_SEND;
// What connect reports on a non-blocking socket whose handshake is under way.
inline constexpr int kConnectInProgress = WSAEWOULDBLOCK;
// What a connect reports when the OS gave up waiting for the peer's answer.
inline constexpr int kConnectTimedOut = WSAETIMEDOUT;
using SocketOptionValue = char;
using LibraryHandle = HMODULE;
using WSAIoctlFn = decltype(&::WSAIoctl);
using WSAFDIsSetFn = decltype(&::__WSAFDIsSet);
using CloseSocketFn = decltype(&::closesocket);
using IoctlSocketFn = decltype(&::ioctlsocket);
using WSAGetLastErrorFn = decltype(&::WSAGetLastError);
using WSAStartupFn = decltype(&::WSAStartup);
using WSACleanupFn = decltype(&::WSACleanup);
#else
using OsSocketHandle = int;
inline constexpr OsSocketHandle kInvalidOsSocket = -1;
using PendingCount = int;
using SocketAddressLength = socklen_t;
using SocketIoSize = std::size_t;
inline constexpr int kShutdownSend = SHUT_WR;
inline constexpr int kConnectInProgress = EINPROGRESS;
inline constexpr int kConnectTimedOut = ETIMEDOUT;
using SocketOptionValue = void;
// The start-up record; on this platform nothing fills or reads it.
struct WsaData {
    unsigned short wVersion;
    unsigned short wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};
using LibraryHandle = void*;
// Winsock-only operations: a library that exports them by these names gets
// them called with these shapes (the test libraries do).
using WSAIoctlFn = int (*)(OsSocketHandle, unsigned long, void*, unsigned long, void*, unsigned long,
                           unsigned long*, void*, void*) noexcept;
using WSAFDIsSetFn = int (*)(OsSocketHandle, fd_set*) noexcept;
using CloseSocketFn = decltype(&::close);
using IoctlSocketFn = decltype(&::ioctl);
using WSAGetLastErrorFn = int (*)() noexcept;
using WSAStartupFn = int (*)(unsigned short, WsaData*) noexcept;
using WSACleanupFn = int (*)() noexcept;
#endif

// The 38 slots in the order in which their names are looked up. An empty slot
// (nullptr) is never called.
struct SocketOperations {
    WSAIoctlFn WSAIoctl = nullptr;
    WSAFDIsSetFn WSAFDIsSet = nullptr;  // exported as __WSAFDIsSet
    CloseSocketFn closesocket = nullptr;
    IoctlSocketFn ioctlsocket = nullptr;
    WSAGetLastErrorFn WSAGetLastError = nullptr;
    WSAStartupFn WSAStartup = nullptr;
    WSACleanupFn WSACleanup = nullptr;
    decltype(&::accept) accept = nullptr;
    decltype(&::bind) bind = nullptr;
    decltype(&::connect) connect = nullptr;
    decltype(&::getpeername) getpeername = nullptr;
    decltype(&::getsockname) getsockname = nullptr;
    decltype(&::getsockopt) getsockopt = nullptr;
    decltype(&::htonl) htonl = nullptr;
    decltype(&::htons) htons = nullptr;
    decltype(&::inet_addr) inet_addr = nullptr;
    decltype(&::inet_ntoa) inet_ntoa = nullptr;
    decltype(&::listen) listen = nullptr;
    decltype(&::ntohl) ntohl = nullptr;
    decltype(&::ntohs) ntohs = nullptr;
    decltype(&::recv) recv = nullptr;
    decltype(&::recvfrom) recvfrom = nullptr;
    decltype(&::select) select = nullptr;
    decltype(&::send) send = nullptr;
    decltype(&::sendto) sendto = nullptr;
    decltype(&::setsockopt) setsockopt = nullptr;
    decltype(&::shutdown) shutdown = nullptr;
    decltype(&::socket) socket = nullptr;
    decltype(&::gethostbyaddr) gethostbyaddr = nullptr;
    decltype(&::gethostbyname) gethostbyname = nullptr;
    decltype(&::getprotobyname) getprotobyname = nullptr;
    decltype(&::getprotobynumber) getprotobynumber = nullptr;
    decltype(&::getservbyname) getservbyname = nullptr;
    decltype(&::getservbyport) getservbyport = nullptr;
    decltype(&::gethostname) gethostname = nullptr;
    decltype(&::getaddrinfo) getaddrinfo = nullptr;
    decltype(&::freeaddrinfo) freeaddrinfo = nullptr;
    decltype(&::getnameinfo) getnameinfo = nullptr;
};

// Every slot in lookup order: its field, its Winsock name and the name of
// its POSIX counterpart (the same where the call exists under its own name).
#define QUENLIT_SOCKET_SLOTS(X) \
    X(WSAIoctl, "WSAIoctl", "WSAIoctl") \
    X(WSAFDIsSet, "__WSAFDIsSet", "__WSAFDIsSet") \
    X(closesocket, "closesocket", "close") \
    X(ioctlsocket, "ioctlsocket", "ioctl") \
    X(WSAGetLastError, "WSAGetLastError", "WSAGetLastError") \
    X(WSAStartup, "WSAStartup", "WSAStartup") \
    X(WSACleanup, "WSACleanup", "WSACleanup") \
    X(accept, "accept", "accept") \
    X(bind, "bind", "bind") \
    X(connect, "connect", "connect") \
    X(getpeername, "getpeername", "getpeername") \
    X(getsockname, "getsockname", "getsockname") \
    X(getsockopt, "getsockopt", "getsockopt") \
    X(htonl, "htonl", "htonl") \
    X(htons, "htons", "htons") \
    X(inet_addr, "inet_addr", "inet_addr") \
    X(inet_ntoa, "inet_ntoa", "inet_ntoa") \
    X(listen, "listen", "listen") \
    X(ntohl, "ntohl", "ntohl") \
    X(ntohs, "ntohs", "ntohs") \
    X(recv, "recv", "recv") \
    X(recvfrom, "recvfrom", "recvfrom") \
    X(select, "select", "select") \
    X(send, "send", "send") \
    X(sendto, "sendto", "sendto") \
    X(setsockopt, "setsockopt", "setsockopt") \
    X(shutdown, "shutdown", "shutdown") \
    X(socket, "socket", "socket") \
    X(gethostbyaddr, "gethostbyaddr", "gethostbyaddr") \
    X(gethostbyname, "gethostbyname", "gethostbyname") \
    X(getprotobyname, "getprotobyname", "getprotobyname") \
    X(getprotobynumber, "getprotobynumber", "getprotobynumber") \
    X(getservbyname, "getservbyname", "getservbyname") \
    X(getservbyport, "getservbyport", "getservbyport") \
    X(gethostname, "gethostname", "gethostname") \
    X(getaddrinfo, "getaddrinfo", "getaddrinfo") \
    X(freeaddrinfo, "freeaddrinfo", "freeaddrinfo") \
    X(getnameinfo, "getnameinfo", "getnameinfo")

// Binding state, one per process. The lock guards everything below it.
extern std::mutex SocketLibraryLock;
extern std::int32_t SocketLibraryRefCount;
extern LibraryHandle SocketLibraryHandle;
extern SocketOperations SocketApi;
extern bool ModernResolverInLibrary;

// The platform's own socket library; an empty name given to the binder means it.
extern const char* const kPlatformSocketLibraryName;

// Loads the library and fills the table; false when it cannot be loaded.
// An empty name means the platform's socket library.
bool BindSocketLibrary(const std::string& libraryName);
// Drops one binding; the library is released with the last one. Always true.
bool UnbindSocketLibrary();

// Platform part, one source file per platform.
LibraryHandle LoadSocketLibrary(const std::string& libraryName);
void UnloadSocketLibrary(LibraryHandle handle);
// Looks the operations up in the loaded library, in slot order; a name the
// library itself does not define leaves its slot empty (or, on platforms
// other than Windows, takes a small built-in adapter for a Winsock-only call).
void LookUpSocketOperations(LibraryHandle handle, SocketOperations& table);

// Readiness-set helpers that respect the platform's limits. False when the
// handle cannot be watched by select on this platform (the set is then empty).
bool ReadinessSetReset(fd_set& set, OsSocketHandle handle);
int ReadinessSetWidth(OsSocketHandle handle);  // first argument of select
// Adds one more handle; false when the set cannot hold it.
bool ReadinessSetAdd(fd_set& set, OsSocketHandle handle);
bool ReadinessSetHas(const fd_set& set, OsSocketHandle handle);

}  // namespace quenlit
