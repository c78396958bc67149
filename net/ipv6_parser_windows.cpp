// Windows' reading of an IPv6 address. It lives in ntdll.dll, which every
// process has loaded, and is looked up by name: the program imports nothing
// at load time beyond what it always did, and the socket library (bound only
// at start-up, and perhaps not at all) is not needed to read a host.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstring>
#include <string>

#include "ipv6_parser.h"

namespace quenlit {

bool PlatformReadsIPv6Address(std::string_view text, IPv6Bytes& bytes) {
    using ParseFn = decltype(&::RtlIpv6StringToAddressExA);
    // The parser also takes "[address]:port" and "address%scope".
    if (text.empty() || text.find_first_of(std::string_view("[]%\0", 4)) != std::string_view::npos) return false;
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return false;
    const FARPROC symbol = ::GetProcAddress(ntdll, "RtlIpv6StringToAddressExA");
    if (symbol == nullptr) return false;
    // Through the generic function type, which may be cast to any other.
    const auto parse = reinterpret_cast<ParseFn>(reinterpret_cast<void (*)()>(symbol));
    IN6_ADDR address{};
    ULONG scope = 0;
    USHORT port = 0;
    if (parse(std::string(text).c_str(), &address, &scope, &port) != 0 || scope != 0 || port != 0) return false;
    static_assert(sizeof address == sizeof bytes);
    std::memcpy(bytes.data(), &address, bytes.size());
    return true;
}

}  // namespace quenlit
