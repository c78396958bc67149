#pragma once
// The platform's own reading of an IPv6 address, the one its resolver and
// sockets use, so that a host is taken for an address exactly when the
// connection will take it for one. One source file per platform.

#include <array>
#include <cstdint>
#include <string_view>

namespace quenlit {

using IPv6Bytes = std::array<std::uint8_t, 16>;

// Whether the text is an IPv6 address alone (no brackets, zone or port);
// its 16 bytes, in network order, into `bytes`.
bool PlatformReadsIPv6Address(std::string_view text, IPv6Bytes& bytes);

}  // namespace quenlit
