/*
 * Recognises and builds the updater's file names as plain text, without touching any file. The
 * checks eat a name from the front, prefix first and then runs of digits, and what is left
 * decides: nothing for a temporary or partial file, "-" and a name for a kept one.
 */
#include "own_names.h"

namespace quenlit::files {

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLowerHexDigit(char c) { return IsDecimalDigit(c) || (c >= 'a' && c <= 'f'); }

// Takes the longest run, so the next character is not of the kind.
bool SkipRun(std::string_view& text, bool (*isOfKind)(char)) {
    std::size_t count = 0;
    while (count < text.size() && isOfKind(text[count])) ++count;
    text.remove_prefix(count);
    return count > 0;
}

// For ".quenlit-old-412-0-app" this leaves "-app". On failure the view may already have moved; the
// callers here pass their own copy.
bool SkipNumberedPrefix(std::string_view& name, std::string_view prefix, bool (*numberDigit)(char)) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    if (!SkipRun(name, numberDigit) || !name.starts_with('-')) return false;
    name.remove_prefix(1);
    return SkipRun(name, IsDecimalDigit);
}

namespace {

// "-" and a name after a numbered prefix.
bool TakeOldName(std::string_view rest, std::string_view& oldName) {
    // A lone "-" is refused, so the old name is not empty. Later dashes belong to it: "-my-app"
    // gives "my-app".
    if (rest.size() < 2 || rest[0] != '-') return false;
    oldName = rest.substr(1);
    return true;
}

}  // namespace

bool IsLinuxTemporaryName(std::string_view name) {
    return SkipNumberedPrefix(name, kLinuxTemporaryPrefix, IsDecimalDigit) && name.empty();
}

bool IsWindowsTemporaryName(std::string_view name) {
    // The length is fixed at 11 characters, since the run below would take any number of digits.
    if (name.size() != kWindowsTemporaryPrefix.size() + 8 || !name.starts_with(kWindowsTemporaryPrefix)) return false;
    name.remove_prefix(kWindowsTemporaryPrefix.size());
    return SkipRun(name, IsLowerHexDigit) && name.empty();
}

bool IsLinuxKeptName(std::string_view name, std::string_view& oldName) {
    return SkipNumberedPrefix(name, kLinuxKeptPrefix, IsDecimalDigit) && TakeOldName(name, oldName);
}

bool IsWindowsKeptName(std::string_view name, std::string_view& oldName) {
    return SkipNumberedPrefix(name, kWindowsKeptPrefix, IsLowerHexDigit) && TakeOldName(name, oldName);
}

bool IsPartialName(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kSha256HexDigits) return false;
    name.remove_prefix(prefix.size());
    return SkipRun(name, IsLowerHexDigit) && name.empty();
}

std::string WindowsTemporaryName(std::uint32_t number) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name(kWindowsTemporaryPrefix);
    // Goes from the highest four bits to the lowest, keeping leading zeros: 0x1a2 gives
    // "~qu000001a2".
    for (int shift = 28; shift >= 0; shift -= 4) name += kDigits[(number >> shift) & 15];
    return name;
}

}  // namespace quenlit::files
