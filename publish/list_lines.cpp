/*
 * Builds the text of the update list from a checked base URL and the published files. BuildList
 * sorts the files and joins what ListLine writes for each.
 */
#include "list_lines.h"

#include "hex.h"
#include "published_names.h"
#include "text_util.h"

#include <algorithm>

namespace quenlit::publish {

BaseUrl CheckBaseUrl(std::string_view url) {
    std::size_t schemeEnd = 0;
    // At most one scheme can match, as they differ in the fifth character; `schemeEnd` becomes 7
    // or 8.
    for (std::string_view scheme : {"HTTP://", "HTTPS://"})
        if (StartsWithUpperCase(url, scheme)) schemeEnd = scheme.size();
    if (schemeEnd == 0) return {{}, "it must begin with http:// or https://"};
    while (url.size() > schemeEnd && url.back() == '/') url.remove_suffix(1);
    const std::string_view authority = url.substr(schemeEnd, url.find('/', schemeEnd) - schemeEnd);
    if (authority.empty()) return {{}, "it names no host"};
    if (const std::optional<std::string> what = UrlTextRefusal(url, true))
        return {{}, "it holds " + *what + ", which cannot stand raw in a list line"};
    // The updater takes a line's file name from its first "f=".
    if (url.find("f=") != std::string_view::npos) return {{}, "it holds \"f=\", which would cut the file names"};
    return {std::string(url), {}};
}

std::string ListLine(std::string_view base, const ListedFile& file) {
    std::string line(base);
    line += '/';
    line += file.name;
    // Only the path and the gzip field speak of the twin. A 10-byte "a.txt" with a 7-byte twin has
    // the path "a.txt.gz", but still size=10, gzip=7 and f=a.txt.
    if (file.gzipSize) line += ".gz";
    line += "?size=" + std::to_string(file.size);
    line += "&sha256=" + HexEncode(file.sha256);
    if (file.gzipSize) line += "&gzip=" + std::to_string(*file.gzipSize);
    line += "&f=" + file.name;
    return line;
}

std::string BuildList(std::string_view base, std::vector<ListedFile> files) {
    // Sorting a copy makes the list independent of the order in which files were found and leaves
    // the caller's vector alone.
    std::sort(files.begin(), files.end(),
              [](const ListedFile& a, const ListedFile& b) { return a.name < b.name; });
    std::string list;
    for (const ListedFile& file : files) list += ListLine(base, file) + "\r\n";
    return list;
}

}  // namespace quenlit::publish
