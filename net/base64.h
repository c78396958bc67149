#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlit {

// RFC 4648 Base64 with the standard alphabet, padded, without line breaks.
std::string Base64Encode(std::string_view bytes);
// The strict inverse: the standard alphabet, padded to a multiple of 4, no
// line breaks or spaces, and unused bits of the last group zero. Anything
// else gives nothing, so that one record has exactly one text.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace quenlit
