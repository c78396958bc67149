#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlit {

// The value of a hexadecimal digit in either case, or -1 for any other byte.
int HexDigitValue(char c);
// Two lowercase hexadecimal digits per byte.
std::string HexEncode(std::string_view bytes);
// The inverse, for digits in either case; nothing for an odd count or any
// other character.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace quenlit
