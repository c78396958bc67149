#pragma once
// A line of a signed update list and what it says of its file: the size and
// the SHA-256 that the download must have, named in the URL's query before
// the first "f=": "...?size=<decimal>&sha256=<64 hex digits>&f=<name>". A
// file that travels compressed also has "gzip=<decimal>": the body is a gzip
// stream of exactly that many bytes that inflates to the file. A file with a
// block index twin ("<name>.quenlit-index" beside the file as it is) also has
// "index=<decimal>&indexsha256=<64 hex digits>": the twin's bytes and
// SHA-256. quenlit-publish writes these lines, the verified updater reads
// them; an updater that does not know a parameter passes over it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlit {

struct ListedFile {
    std::string Name;  // as the line gives it; relative to the folder, "/" between folders
    std::int64_t Size = 0;
    std::string Sha256;  // the 32 bytes of the digest
    std::optional<std::int64_t> GzipSize;  // the bytes of the compressed body, when it travels so
    std::optional<std::int64_t> IndexSize;  // the bytes of its block index twin, when it has one
    std::string IndexSha256;                // and the twin's 32 digest bytes
};

// Nothing when the line has no query before its first "f=", or when "size"
// or "sha256" is missing, when any of "size", "sha256", "gzip", "index" and
// "indexsha256" is given twice or malformed, or one of the last two without
// the other. The name is the line's (LineFileName).
std::optional<ListedFile> ParseListedFile(std::string_view line);

// "<base>/<name>?size=<bytes>&sha256=<hex>&f=<name>", without line end; for
// a file that travels compressed "<base>/<name>.gz?size=<bytes>&sha256=<hex>
// &gzip=<bytes of the compressed file>&f=<name>"; the index's fields before
// "&f=" where the file has one. A name's bytes above 127 (UTF-8) are
// percent-encoded in the path and raw after "f=".
std::string ListLine(std::string_view base, const ListedFile& file);

// Every file's line, sorted by name, each ended by CR LF.
std::string BuildList(std::string_view base, std::vector<ListedFile> files);

}  // namespace quenlit
