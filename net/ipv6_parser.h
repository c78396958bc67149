#pragma once
// The platform's own reading of an IPv6 address, the one its resolver and
// sockets use, so that a host is taken for an address exactly when the
// connection will take it for one. One source file per platform.

#include <string_view>

namespace quenlit {

// Whether the text is an IPv6 address alone (no brackets, zone or port).
bool PlatformReadsIPv6Address(std::string_view text);

}  // namespace quenlit
