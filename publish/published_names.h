#pragma once
// Which names a signed list may carry: every updater must install the file
// under exactly the name it was published as, whatever its platform.

#include <optional>
#include <string>
#include <string_view>

namespace quenlit::publish {

// Why the file at this path, relative to the published folder with "/"
// between folders, cannot be published; nothing when it can.
std::optional<std::string> NameRefusal(std::string_view name);

// Why the text cannot stand raw in a list line's URL; nothing when it can.
// A base URL may carry the escapes it already has, "&" and "+" in its path,
// where they mean nothing to the updater, and an IPv6 host in brackets; a
// name may carry characters beyond ASCII in UTF-8 (no C1 control), which
// stand raw after "f=" and percent-encoded in the URL's path.
std::optional<std::string> UrlTextRefusal(std::string_view text, bool isBaseUrl);

}  // namespace quenlit::publish
