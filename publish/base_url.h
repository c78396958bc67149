#pragma once
// The base URL that every line of a published list starts with.

#include <string>
#include <string_view>

namespace quenlit::publish {

// The base URL as lines use it (without a final "/"), or why it cannot be one.
struct BaseUrl {
    std::string text;
    std::string refusal;  // empty when `text` is usable
};
BaseUrl CheckBaseUrl(std::string_view url);

}  // namespace quenlit::publish
