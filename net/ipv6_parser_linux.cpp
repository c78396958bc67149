// The C library's reading of an IPv6 address.

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "ipv6_parser.h"

namespace quenlit {

bool PlatformReadsIPv6Address(std::string_view text, IPv6Bytes& bytes) {
    if (text.find('\0') != std::string_view::npos) return false;
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return false;
    static_assert(sizeof address == sizeof bytes);
    std::memcpy(bytes.data(), &address, bytes.size());
    return true;
}

}  // namespace quenlit
