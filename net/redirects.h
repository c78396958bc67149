#pragma once
// How the one-shot fetches follow a server's redirects.

#include <cstdint>
#include <string>

namespace quenlit {

// At most this many redirects are followed for one fetch; one more fails it.
inline constexpr int kMaxRedirects = 5;

// Whether a response with this status sends the client elsewhere (when it
// carries a Location).
bool IsRedirectStatus(std::int32_t resultCode);

// The URL a Location value names, read against the URL that was asked for:
// an absolute URL as it stands, "//host/..." with the same scheme, "/path"
// on the same host, and a relative path, "?query" or "" beside the current
// path; "." and ".." segments are resolved and a fragment is dropped. Bytes
// a request line cannot carry (blanks, controls, non-ASCII) become %XX.
std::string ResolveLocation(const std::string& current, const std::string& location);

// Whether a fetch of `current` may go on to `next`: only to http or https,
// and never from https down to http.
bool RedirectAllowed(const std::string& current, const std::string& next);

}  // namespace quenlit
