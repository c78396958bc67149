// Binds a socket library by name, reports which resolver the binding chose,
// and fetches URLs through it. Usage: resolver_probe <library> [trap] <url>...
// With "trap", the getaddrinfo slot is replaced by one that counts its calls
// and fails, so a fetch that works cannot have used the modern resolver.
// The test compares the report with what it expects.

#include <cstdio>
#include <string>

#include "blocking_socket.h"
#include "http_client.h"

namespace {

int modernLookups = 0;

int WSAAPI RefusingGetAddrInfo(const char*, const char*, const addrinfo*, addrinfo** result) {
    ++modernLookups;
    *result = nullptr;
    return WSAHOST_NOT_FOUND;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: resolver_probe <library> [trap] <url>...\n", stderr);
        return 2;
    }
    const std::string library = argv[1];
    try {
        quenlit::StartSocketLibrary(library);
    } catch (const quenlit::SocketError& error) {
        std::printf("bind %s failed: %s\n", library.c_str(), error.what());
        return 1;
    }
    const quenlit::SocketOperations& api = quenlit::SocketApi;
    std::printf("getaddrinfo=%d freeaddrinfo=%d getnameinfo=%d gethostbyname=%d modern=%d\n",
                api.getaddrinfo != nullptr, api.freeaddrinfo != nullptr, api.getnameinfo != nullptr,
                api.gethostbyname != nullptr, quenlit::ModernResolverInLibrary);

    int first = 2;
    if (argc > 2 && std::string(argv[2]) == "trap") {
        quenlit::SocketApi.getaddrinfo = &RefusingGetAddrInfo;
        first = 3;
    }
    for (int i = first; i < argc; ++i) {
        quenlit::MemoryStream body;
        quenlit::FetchStatus status;
        if (quenlit::FetchUrlData(argv[i], body, &status))
            std::printf("%s -> fetched, status %d, body %.*s\n", argv[i], static_cast<int>(status.ResultCode),
                        static_cast<int>(body.Size()), body.Size() > 0 ? body.Data() : "");
        else
            std::printf("%s -> failed\n", argv[i]);
    }
    std::printf("getaddrinfo calls=%d\n", modernLookups);
    quenlit::StopSocketLibrary();
    return 0;
}
