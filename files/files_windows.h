#pragma once
// Windows primitives that the platform files of the updater and of
// quenlit-publish share.

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quenlit::files {

// Text between UTF-8 (or, given, another code page: CP_ACP) and UTF-16.
std::wstring Wide(std::string_view text, UINT codePage = CP_UTF8);
std::string Utf8(std::wstring_view text);

// The full path with the "\\?\" prefix, which lifts MAX_PATH (up to 32767
// UTF-16 units) and takes the name as it is; a path that has the prefix
// already stays as it is. Made full first, which settles "." parts and "/".
std::wstring SystemPath(const std::string& path);

// Handles are kept in a long long where a header must not name HANDLE.
HANDLE ToHandle(long long stored);
long long FromHandle(HANDLE handle);

inline constexpr std::size_t kLargestFileWrite = std::size_t{1} << 30;

// Writes all bytes, at most `largestPiece` in one call (console handles have
// refused single writes much larger than 32 KiB); false when a write failed
// or took none.
bool WriteAllTo(HANDLE handle, const char* data, std::size_t size, std::size_t largestPiece = kLargestFileWrite);

// A handle that holds a file (a path in UTF-8) against the updater's sweep:
// the sweep opens without any sharing, which fails while this is open, and
// this shares everything, so deleting, renaming or replacing the file goes
// on as without it. INVALID_HANDLE_VALUE when the file cannot be opened.
HANDLE HoldFile(const std::string& path);

// Moves the file at `path` aside to the first free one of the names
// `candidate` gives for the attempts 0 to 99, never over another file (a
// running program or a loaded library can be renamed, though not deleted);
// gives the name it took, or nothing. The form for paths in UTF-8,
// and the one for full wide paths.
std::string MoveAside(const std::string& path, const std::function<std::string(unsigned attempt)>& candidate);
std::wstring MoveAside(const std::wstring& path, const std::function<std::wstring(unsigned attempt)>& candidate);

// Moves a file set aside back to its name, never over a file that took the
// name meanwhile.
bool MoveBack(const std::string& aside, const std::string& path);
bool MoveBack(const std::wstring& aside, const std::wstring& path);

}  // namespace quenlit::files
