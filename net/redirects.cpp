#include "redirects.h"

#include <vector>

#include "text_util.h"
#include "url.h"

namespace quenlit {

namespace {

// The scheme of a URL as the URL decomposition reads it: http without "://".
std::string SchemeOf(const std::string& url) {
    return url.find("://") == std::string::npos ? "HTTP" : UpperCase(TextBefore(url, "://"));
}

// Whether the text begins with a scheme and "://" (letters first, then
// letters, digits, "+", "-" or ".").
bool HasScheme(const std::string& text) {
    const std::size_t end = text.find("://");
    if (end == std::string::npos || end == 0) return false;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !(i > 0 && other)) return false;
    }
    return true;
}

// A path starting with "/" with its "." and ".." segments worked out; ".."
// never climbs above the root.
std::string RemoveDotSegments(const std::string& path) {
    std::vector<std::string> kept;
    std::size_t start = 1;
    bool endsInDirectory = false;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string segment = path.substr(start, slash - start);
        const bool last = slash == path.size();
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
            endsInDirectory = last;
        } else if (segment == ".") {
            endsInDirectory = last;
        } else {
            kept.push_back(segment);
            endsInDirectory = false;
        }
        start = slash + 1;
    }
    std::string out;
    for (const std::string& segment : kept) out += "/" + segment;
    if (endsInDirectory || out.empty()) out += "/";
    return out;
}

// The path of a reference with its dots resolved, the query left alone.
std::string NormalisePathAndQuery(const std::string& pathAndQuery) {
    const std::size_t query = pathAndQuery.find('?');
    if (query == std::string::npos) return RemoveDotSegments(pathAndQuery);
    return RemoveDotSegments(pathAndQuery.substr(0, query)) + pathAndQuery.substr(query);
}

// The bytes a request line cannot carry (blanks, controls, anything beyond
// ASCII) written as %XX, as a browser sends them; the rest as it stands.
std::string EncodeUnsafeBytes(const std::string& text) {
    return PercentEncoded(text, [](unsigned char byte) { return byte <= 0x20 || byte >= 0x7F; });
}

}  // namespace

bool IsRedirectStatus(std::int32_t resultCode) {
    return resultCode == 301 || resultCode == 302 || resultCode == 303 || resultCode == 307 || resultCode == 308;
}

std::string ResolveLocation(const std::string& current, const std::string& location) {
    const std::string reference = EncodeUnsafeBytes(TextBefore(location, "#"));
    if (HasScheme(reference)) return reference;

    const bool explicitScheme = current.find("://") != std::string::npos;
    const std::string scheme = explicitScheme ? TextBefore(current, "://") : "http";
    const std::string rest = explicitScheme ? TextAfter(current, "://") : current;
    if (StartsWith(reference, "//")) return scheme + ":" + reference;

    const std::size_t pathStart = rest.find('/');
    const std::string authority = rest.substr(0, pathStart);
    const std::string currentTarget =
        TextBefore(pathStart == std::string::npos ? std::string("/") : rest.substr(pathStart), "#");
    const std::string currentPath = TextBefore(currentTarget, "?");
    const std::string origin = scheme + "://" + authority;

    if (reference.empty()) return origin + currentTarget;
    if (StartsWith(reference, "/")) return origin + NormalisePathAndQuery(reference);
    if (StartsWith(reference, "?")) return origin + currentPath + reference;
    const std::string directory = currentPath.substr(0, currentPath.rfind('/') + 1);
    return origin + NormalisePathAndQuery(directory + reference);
}

bool RedirectAllowed(const std::string& current, const std::string& next) {
    const std::string to = SchemeOf(next);
    if (to != "HTTP" && to != "HTTPS") return false;
    return !(SchemeOf(current) == "HTTPS" && to != "HTTPS");
}

}  // namespace quenlit
