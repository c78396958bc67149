#pragma once

#include <string>
#include <string_view>

namespace quenlit {

// RFC 4648 Base64 with the standard alphabet, padded, without line breaks.
std::string Base64Encode(std::string_view bytes);

}  // namespace quenlit
