#pragma once
// The file operations that the updater and quenlit-publish share, whatever
// the platform; one source file per platform (files_linux.cpp,
// files_windows.cpp), whose own primitives for the platform files of both
// programs stand in files_linux.h and files_windows.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlit::files {

// The machine's clock in Unix seconds, 64-bit on every build (the C++
// runtime of the 32-bit Windows build counts 32 bits and wraps in 2038);
// 0 for a clock that cannot be read or is set before 1970. The one clock
// read of both programs, in a file of its own per platform.
std::uint64_t ClockSeconds();

// The names of the entries of `folder` (a path that ends in its separator,
// or empty for the current folder) that begin with `prefix`; on Windows
// without folders (a link to one is listed). What each one is, is told again
// when it is opened. None when the folder cannot be read.
std::vector<std::string> ListFiles(const std::string& folder, std::string_view prefix);

// Removes the file `name` in `folder` unless someone holds it (a running
// updater holds each of its own files while they exist). A kept old file
// (`oldName` not empty) is the only copy of its old file when that name is
// missing: then it gets that name back instead. Only a regular file of the
// run's user (on Linux) is removed or renamed; a link at the name is removed
// as a link.
void RemoveIfStale(const std::string& folder, const std::string& name, const std::string& oldName);

// This platform's patterns of the updater's own names (own_names.h).
bool IsOwnTemporaryName(std::string_view name);
bool IsOwnKeptName(std::string_view name, std::string_view& oldName);
std::string_view OwnPartialPrefix();

}  // namespace quenlit::files
