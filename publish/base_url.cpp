/*
 * Checks a base URL on a view that only shrinks and copies it once every check has passed, so a
 * refusal always comes with empty text.
 */
#include "base_url.h"

#include "published_names.h"
#include "text_util.h"

namespace quenlit::publish {

BaseUrl CheckBaseUrl(std::string_view url) {
    std::size_t schemeEnd = 0;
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

}  // namespace quenlit::publish
