#pragma once
// What a line of a signed update list says of its file: the size and the
// SHA-256 that the download must have, named in the URL's query before the
// first "f=": "...?size=<decimal>&sha256=<64 hex digits>&f=<name>". A file
// that travels compressed also has "gzip=<decimal>": the body is a gzip
// stream of exactly that many bytes that inflates to the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlit {

struct ListedFile {
    std::int64_t Size = 0;
    std::string Sha256;  // the 32 bytes of the digest
    std::optional<std::int64_t> GzipSize;  // the bytes of the compressed body, when it travels so
};

// Nothing when the line has no query before its first "f=", or when "size"
// or "sha256" is missing, when any of "size", "sha256" and "gzip" is given
// twice or malformed.
std::optional<ListedFile> ParseListedFile(std::string_view line);

}  // namespace quenlit
