#pragma once
// The command line of quenlit-publish.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlit::publish {

struct Options {
    bool help = false;
    // "rotate": the next key file instead of the list.
    bool rotate = false;
    std::string baseUrl;
    // In the order given; each signature is joined in that order.
    std::vector<std::string> secretKeys;
    // rotate: the current key file (none: the first set) and the next set.
    std::string keys;
    std::string next;
    std::string source;
    std::string output;
    // Base URLs of copies of the release folder, in the order given.
    std::vector<std::string> mirrors;
    std::string expiresIn;                       // as given
    std::optional<std::uint64_t> expiresInDays;  // 1 to kMaxExpiresInDays
};

inline constexpr std::uint64_t kMaxExpiresInDays = 3650;

// The options of the arguments after the program's name; on wrong usage
// `error` says what is wrong in a few words and the options are not to be used.
Options ParseOptions(const std::vector<std::string_view>& arguments, std::string& error);

// The text of --help.
std::string_view UsageText();

}  // namespace quenlit::publish
