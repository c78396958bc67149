#include "listed_file.h"

#include <algorithm>
#include <limits>

#include "file_names.h"
#include "hex.h"
#include "text_util.h"
#include "url.h"

namespace quenlit {

namespace {

constexpr std::size_t kSha256HexDigits = 64;

// The cap keeps the cast from turning a large value negative: 9223372036854775807 passes,
// 9223372036854775808 gives nothing.
std::optional<std::int64_t> Size(std::string_view text) {
    const std::optional<std::uint64_t> value = DecimalDigitsValue(text);
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// The name as the URL's path carries it: its bytes above 127 (UTF-8)
// percent-encoded, so that the request line stays ASCII and a server finds
// the file by its name's bytes; every other byte is one a path may hold raw.
std::string PathOfName(std::string_view name) {
    return PercentEncoded(name, [](unsigned char byte) { return byte > 127; });
}

}  // namespace

std::optional<ListedFile> ParseListedFile(std::string_view line) {
    // The name starts after the first "f="; the query ends there.
    std::string_view query = line.substr(0, line.find("f="));
    // Searched only in the part before "f=", so a '?' inside the name cannot pass for the start of
    // the query.
    const std::size_t mark = query.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    query.remove_prefix(mark + 1);

    std::optional<std::int64_t> size;
    std::optional<std::string> sha256;
    std::optional<std::int64_t> gzip;
    std::optional<std::int64_t> index;
    std::optional<std::string> indexSha256;
    bool sawSize = false;
    bool sawSha256 = false;
    while (true) {
        // In "size=5&f=a" the cut at "f=" leaves "size=5&". The last round then sees an empty
        // parameter, which matches no key and ends the loop.
        const std::size_t end = query.find('&');
        const std::string_view parameter = query.substr(0, end);
        const std::size_t equals = parameter.find('=');
        const std::string_view key = parameter.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : parameter.substr(equals + 1);
        if (key == "size") {
            if (sawSize || equals == std::string_view::npos) return std::nullopt;
            sawSize = true;
            size = Size(value);
            if (!size) return std::nullopt;
        } else if (key == "gzip") {
            // The optional itself shows that the parameter was seen, because a value that fails to
            // parse returns at once.
            if (gzip || equals == std::string_view::npos) return std::nullopt;
            gzip = Size(value);
            if (!gzip) return std::nullopt;
        } else if (key == "sha256") {
            // A key without '=' has an empty value, so the length check refuses it too.
            if (sawSha256 || value.size() != kSha256HexDigits) return std::nullopt;
            sawSha256 = true;
            sha256 = HexDecode(value);
            if (!sha256) return std::nullopt;
        } else if (key == "index") {
            if (index || equals == std::string_view::npos) return std::nullopt;
            index = Size(value);
            if (!index) return std::nullopt;
        } else if (key == "indexsha256") {
            if (indexSha256 || value.size() != kSha256HexDigits) return std::nullopt;
            indexSha256 = HexDecode(value);
            if (!indexSha256) return std::nullopt;
        }
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    if (!size || !sha256 || index.has_value() != indexSha256.has_value()) return std::nullopt;
    return ListedFile{LineFileName(line), *size, std::move(*sha256), gzip, index, indexSha256.value_or(std::string())};
}

std::string ListLine(std::string_view base, const ListedFile& file) {
    std::string line(base);
    line += '/';
    line += PathOfName(file.Name);
    if (file.GzipSize) line += ".gz";
    line += "?size=" + std::to_string(file.Size);
    line += "&sha256=" + HexEncode(file.Sha256);
    if (file.GzipSize) line += "&gzip=" + std::to_string(*file.GzipSize);
    if (file.IndexSize) line += "&index=" + std::to_string(*file.IndexSize) + "&indexsha256=" + HexEncode(file.IndexSha256);
    // The name goes last and raw: the parser ends the query at the first "f=", so a parameter
    // written after it would be lost.
    line += "&f=" + file.Name;
    return line;
}

std::string BuildList(std::string_view base, std::vector<ListedFile> files) {
    // The order is by bytes, so "Z.txt" comes before "a.txt". `files` is a copy, and the caller's
    // order stays.
    std::sort(files.begin(), files.end(),
              [](const ListedFile& a, const ListedFile& b) { return a.Name < b.Name; });
    std::string list;
    for (const ListedFile& file : files) list += ListLine(base, file) + "\r\n";
    return list;
}

}  // namespace quenlit
