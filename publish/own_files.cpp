#include "own_files.h"

namespace quenlit::publish {

namespace {

constexpr std::string_view kTemporaryPrefix = ".quenlit-publish-";

// Decimal digits, at least one; moves `text` past them.
bool SkipDigits(std::string_view& text) {
    std::size_t count = 0;
    while (count < text.size() && text[count] >= '0' && text[count] <= '9') ++count;
    text.remove_prefix(count);
    return count > 0;
}

}  // namespace

std::string OwnTemporaryName(unsigned long processId, unsigned attempt) {
    return std::string(kTemporaryPrefix) + std::to_string(processId) + "-" + std::to_string(attempt);
}

bool IsOwnTemporaryName(std::string_view name) {
    if (!name.starts_with(kTemporaryPrefix)) return false;
    name.remove_prefix(kTemporaryPrefix.size());
    if (!SkipDigits(name) || !name.starts_with('-')) return false;
    name.remove_prefix(1);
    return SkipDigits(name) && name.empty();
}

}  // namespace quenlit::publish
