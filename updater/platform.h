#pragma once
// What differs between Windows and Linux for the update run: the console,
// the executable's path and the file operations. One source file per platform.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "leftovers.h"

namespace quenlit::platform {

// Start-up work the process needs once (on Linux: a send to a peer that has
// gone away, or a write past the file size limit, must not end the process).
void PrepareProcess();

bool StandardOutputIsConsole();
// Writes all bytes; false when the output failed. On a Windows console bytes
// that are UTF-8 beyond ASCII are shown as the characters they stand for;
// on a pipe or a file they are the bytes as given.
bool WriteStandardOutput(std::string_view bytes);
void WriteStandardError(std::string_view bytes);
// Reads one byte of standard input; false at its end, when it is closed or
// when the read fails.
bool ReadStandardInputByte(char& byte);

// The full path of the running executable; empty when it cannot be told.
std::string ExecutablePath();
// Characters after the last of which the executable's path is cut to give
// its folder (a drive colon counts on Windows).
std::string_view FolderCutCharacters();
// Characters that separate the components of a file name.
std::string_view FolderSeparators();
// A list's file name as this platform's paths hold it. On Windows paths are
// UTF-8: a name that is UTF-8 stays as it is, and one that is not is read in
// the ANSI code page, as lists written in it mean it. On Linux its bytes.
std::string PathName(std::string_view name);
// Whether a name appended to the executable's folder could be taken by the
// platform as something other than a file there (a device name on Windows).
bool IsReservedFileName(std::string_view name);
// Whether the file system takes names that differ only in the case of
// their letters as the same name.
bool FileNamesIgnoreCase();
// Whether `name`, appended to `folder`, reaches an existing file or folder
// that has another long name (on Windows through its short 8.3 name).
bool NamesOtherLongName(const std::string& folder, std::string_view name);

// Whether a regular file is at the path (through a link to one as well); a
// folder, FIFO, socket or device there is none. Never waits.
bool RegularFileExists(const std::string& path);
// Whether anything is at the path: a file of any kind, a folder, a link
// (one that leads nowhere too); a path that cannot be looked at counts.
bool NameTaken(const std::string& path);
// The regular file at the path, opened for reading in binary without waiting
// for anything (a FIFO opened for reading would wait for a writer); nullptr
// when there is none or it cannot be opened. The caller closes it.
std::FILE* OpenRegularFileForReading(const std::string& path);
// Moves the file's position to `offset` from its start, also past 2 GiB.
bool SeekFile(std::FILE* file, std::int64_t offset);
bool DeleteRegularFile(const std::string& path);
// Whether the file at `path`, in `folder`, could be deleted, without deleting it.
bool CanDeleteRegularFile(const std::string& path, const std::string& folder);

// Forces the names in `folder` to the disk, after a move onto one of them
// whose old file must not come back after a power cut (on Windows the move
// itself writes through).
bool FlushFolder(const std::string& folder);

// The sweep of what killed runs left, and the names of partial files
// (leftovers.h).
using files::PartialFileName;
using files::RemovePartialFiles;
using files::RemoveStaleFiles;

// A copy of the regular file at `path` under a name of this updater's own
// pattern in `folder` (which carries the file's own name), taken before
// that file is replaced, so that a replacement which then fails can give
// the old file its name back. On Linux a second name (a hard link), the
// old name staying; where the file system has no hard links, and always on
// Windows, the old file itself renamed aside, which works for a running
// program and a loaded library too. Holds nothing when no regular file is
// there, or none that could be deleted (on Windows). Held against the
// clean-up of other runs while it exists; removed on destruction (on
// Windows that may fail or only take effect later for a file still in
// use, and a later run's clean-up takes it).
class KeptOldFile {
public:
    KeptOldFile(const std::string& folder, const std::string& path);
    ~KeptOldFile();
    KeptOldFile(const KeptOldFile&) = delete;
    KeptOldFile& operator=(const KeptOldFile&) = delete;

    bool Kept() const;
    // Gives the old file its name back when it lost it. When that fails the
    // copy stays on disk: it is then the only one.
    bool Restore();

private:
    std::string path_;
    std::string keptPath_;
    long long lock_ = -1;
};

// A new, empty file that no one else has opened, created in `folder`, for a
// download to be written to before it replaces the target. Held locked until
// it is moved or removed, so that no other run takes it for a stale one.
// Closed on destruction.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& folder);
    // How a partial file is opened: the one there to be read and continued
    // at its end (nothing is open when there is none), or to take a download
    // from its start.
    enum class Partial { Continue, Afresh };
    // The partial file `partialName` in `folder`, held locked like a new one;
    // nothing is open when another run holds it. Only this updater's own is
    // taken: a regular file, no link of any kind, with one link (on Linux
    // owned by the user the run runs as), as the open file itself tells.
    // Anything else at that name goes as itself (a link, never what it points
    // to; an empty folder). Afresh, the own one there is emptied, else a new
    // one is made exclusively; where the name cannot be freed (a folder with
    // something in it, another user's file that cannot be removed), a new
    // temporary file under another name takes the download, which Keep then
    // removes like Discard. It is removed by Discard like a new one, unless kept.
    TemporaryFile(const std::string& folder, const std::string& partialName, Partial how);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool IsOpen() const;
    const std::string& Path() const { return path_; }
    // Appends the bytes; false when they could not all be written (a full
    // disk, a file size limit). Called piece by piece as a download arrives.
    bool WriteAll(const char* data, std::size_t size);
    // Closes; false when the file system reports that the written bytes could
    // not be kept. The bytes are not forced to the disk: that would make a
    // save several times slower, and no failure of this process can lose
    // them once close has succeeded.
    bool Close();
    // Forces the (open) file's bytes to the disk, for a small file whose old
    // version must not be lost to a power cut after the move (the state).
    bool Flush();
    // Gives the (open) file the permissions an older file at `targetPath`
    // has; a file that replaces none keeps those it was created with, the
    // usual ones for a new file. Called before anything is written, so the
    // bytes of a file that others may not read are never open to them.
    void TakePermissionsOf(const std::string& targetPath);
    // Moves the (closed) file onto the target path, replacing what is there.
    // On Windows a file there is renamed aside first (see KeptOldFile) and
    // gets its name back when the move fails.
    bool MoveOnto(const std::string& targetPath);
    // Removes the file unless it was moved or kept.
    void Discard();
    // The bytes in the file, those it was opened with included.
    std::int64_t Size() const { return written_; }
    // Empties the (open) file, to take a body from its start again.
    bool Truncate();
    // For a file written in pieces out of order (ranges over several
    // connections): sets the (open) file's size, growing it with zeros or
    // cutting it, and writes or reads bytes at an offset, leaving the
    // position of WriteAll alone. Several threads may write and read
    // stretches that do not overlap at once. Never mixed with WriteAll.
    bool SetSize(std::int64_t size);
    bool WriteAt(std::int64_t offset, const char* data, std::size_t size);
    bool ReadAt(std::int64_t offset, char* into, std::size_t size);
    // Hands the (open) file's bytes from its start to `piece`, in order, and
    // gives their count; nothing past `limit` + 1 bytes is read. -1 when
    // reading fails. Writing goes on at the end.
    std::int64_t ReadFromStart(std::int64_t limit, const std::function<void(std::string_view)>& piece);
    // Closes the file and leaves it where it is, unlocked: a cut download's
    // partial, for a later try or run.
    void Keep();

private:
    void Unlock();
    // Makes a new file of the temporary pattern in `folder`.
    void CreateIn(const std::string& folder);
    // How the bytes of a large file reach the disk, where a platform does
    // that differently from a small file's (see the platform's file).
    class LargeWrites;
    void StopLargeWrites() noexcept;

    std::string path_;
    long long handle_ = -1;
    long long lock_ = -1;
    bool moved_ = false;
    // A temporary file that took a partial's place: never kept.
    bool standIn_ = false;
    std::int64_t written_ = 0;
    bool largeTried_ = false;
    std::unique_ptr<LargeWrites> large_;
};

}  // namespace quenlit::platform
