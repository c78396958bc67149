#pragma once
// Rules for the file names an update list gives, which hold whatever platform
// the check runs on: the publishing side refuses what any updater would.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenlit {

// The file name a list line gives: the text after its first "f=", or the
// whole line when it has none.
std::string LineFileName(std::string_view line);

// Whether the name has a ".." part. Such a name is refused whether or not its
// text climbs out of the folder: "sub/../x" does climb out when "sub" is a
// link to a folder elsewhere, which the text cannot tell.
bool NameHasParentPart(std::string_view name, std::string_view separators);

// Whether Windows could take the name, appended to a folder, as something
// other than a plain file there: a device, another drive, a stream, a share,
// or a name it would silently change.
bool IsWindowsReservedName(std::string_view name);

// Whether the name, appended to a folder, names the file `file` in that
// folder itself ("x", "./x", "a/../x"); `ignoreCase` for file systems that
// take "X" as "x" (ASCII letters).
bool NamesFileInFolder(std::string_view name, std::string_view file, std::string_view separators, bool ignoreCase);

// The length of the UTF-8 sequence at the start of `text` when it is one
// character above 127 in its shortest form (no surrogate, at most U+10FFFF),
// whose code goes to `code`; 0 when it is none.
std::size_t Utf8Character(std::string_view text, std::uint32_t& code);

// Whether the name holds a byte above 127 and each such byte is part of a
// UTF-8 character: a name of Unicode, not of a code page.
bool IsUtf8NameBeyondAscii(std::string_view name);

// The small file beside the executable in which a verified updater keeps the
// newest list it has accepted; no list may name it.
inline constexpr std::string_view kStateFileName = "quenlit-updater.state";
// The file beside it whose lock a verified run holds while it reads the state
// and installs; no list may name it either.
inline constexpr std::string_view kStateLockFileName = "quenlit-updater.lock";

}  // namespace quenlit
