#pragma once
// Linux primitives that the platform files of the updater and of
// quenlit-publish share.

#include <cstddef>
#include <string>

namespace quenlit::files {

// Writes all bytes, through EINTR; false when a write failed or took none.
bool WriteAllTo(int fd, const char* data, std::size_t size);

// Whether `path` still names the file open at `fd`: another run may have
// removed or replaced the name since it was opened.
bool NamesOpenFile(const std::string& path, int fd);

// Gives the open file the permission bits of the regular file at
// `targetPath`; nothing when there is none. Called before anything is
// written, so the bytes of a file that others may not read are never open
// to them.
void TakePermissionsOf(int fd, const std::string& targetPath);

// Opens the regular file at `path` for a lock (reading, or writing when it
// may not be read); -1 when it cannot be opened or is something else.
int OpenForLock(const std::string& path);

// Renames `from` to `to`, never over a file there.
bool RenameWithoutReplacing(const std::string& from, const std::string& to);

// Gives the file at `from` the name `to` instead, never over a file there:
// a link, then the old name removed, or a rename where the file system has
// no links.
bool GiveName(const std::string& from, const std::string& to);

}  // namespace quenlit::files
