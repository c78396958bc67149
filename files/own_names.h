#pragma once
// The names the updater gives the files it makes beside the ones it
// installs, on Linux and on Windows: its sweep removes files of these names
// (or gives one back the name it ends in), and quenlit-publish refuses to
// publish any of them. Pure text, so either platform can tell both.

#include <cstdint>
#include <string>
#include <string_view>

namespace quenlit::files {

bool IsDecimalDigit(char c);
bool IsLowerHexDigit(char c);

// Characters of the kind given, at least one; moves `text` past them.
bool SkipRun(std::string_view& text, bool (*isOfKind)(char));

// `prefix`, a number in `numberDigit`s, "-" and a decimal attempt; moves
// `name` past them.
bool SkipNumberedPrefix(std::string_view& name, std::string_view prefix, bool (*numberDigit)(char));

// Linux: ".quenlit-update-<pid>-<n>" for a download on its way,
// ".quenlit-old-<pid>-<n>-<name>" for an old file kept aside.
inline constexpr std::string_view kLinuxTemporaryPrefix = ".quenlit-update-";
inline constexpr std::string_view kLinuxKeptPrefix = ".quenlit-old-";
// Windows: "~qu<8 hex digits>" and "~qo<hex pid>-<n>-<name>", short so
// that they fit wherever the target's name fits.
inline constexpr std::string_view kWindowsTemporaryPrefix = "~qu";
inline constexpr std::string_view kWindowsKeptPrefix = "~qo";
// The partial file of a cut verified download: the prefix and the SHA-256
// the file is to have, in 64 lower-case hex digits.
inline constexpr std::string_view kLinuxPartialPrefix = ".quenlit-partial-";
inline constexpr std::string_view kWindowsPartialPrefix = "~qp";
inline constexpr std::size_t kSha256HexDigits = 64;

bool IsLinuxTemporaryName(std::string_view name);
bool IsWindowsTemporaryName(std::string_view name);
// A kept old file's name; gives the old file's name, which is not empty.
bool IsLinuxKeptName(std::string_view name, std::string_view& oldName);
bool IsWindowsKeptName(std::string_view name, std::string_view& oldName);
bool IsPartialName(std::string_view name, std::string_view prefix);

// "~qu" and the number in eight lower-case hex digits.
std::string WindowsTemporaryName(std::uint32_t number);

}  // namespace quenlit::files
