#pragma once
// The lines of a signed update list, one per published file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlit::publish {

struct ListedFile {
    std::string name;  // relative to the published folder, "/" between folders
    std::uint64_t size = 0;
    std::string sha256;  // the 32 digest bytes
    std::optional<std::uint64_t> gzipSize;  // the size of its gzip twin, which it travels as
};

// The most a verified updater takes as a list.
inline constexpr std::size_t kListLimitBytes = 16u << 20;

// The base URL as lines use it (without a final "/"), or why it cannot be one.
struct BaseUrl {
    std::string text;
    std::string refusal;  // empty when `text` is usable
};
BaseUrl CheckBaseUrl(std::string_view url);

// "<base>/<name>?size=<bytes>&sha256=<hex>&f=<name>", without line end; for
// a file with a twin "<base>/<name>.gz?size=<bytes>&sha256=<hex>&gzip=<bytes
// of the twin>&f=<name>".
std::string ListLine(std::string_view base, const ListedFile& file);

// Every file's line, sorted by name, each ended by CR LF.
std::string BuildList(std::string_view base, std::vector<ListedFile> files);

}  // namespace quenlit::publish
