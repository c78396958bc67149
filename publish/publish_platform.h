#pragma once
// What differs between Windows and Linux for quenlit-publish: its arguments,
// its console output and the file operations on the folders it reads and
// writes. Paths are UTF-8 text (on Linux the bytes as they are); Windows
// takes them through its wide functions, so that non-ASCII and long paths
// work. One source file per platform.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlit::publish::system {

// The arguments after the program's name.
std::vector<std::string> Arguments(int argc, char** argv);

// Writes the text to standard output or standard error (line ends as the
// platform's console programs write them); false when that failed.
bool WriteOutput(std::string_view text);
bool WriteError(std::string_view text);

// `name` ("/" between folders) below `folder`, with the platform's separator.
std::string ChildPath(const std::string& folder, std::string_view name);

enum class EntryKind { Missing, File, Folder, Link, Other };

// What stands at `path`, links followed (a folder named on the command line
// may be a link to one).
EntryKind KindOf(const std::string& path);

// Makes the folder and those above it that are missing.
bool MakeFolders(const std::string& path, std::string& error);

// Whether the two paths name one folder.
bool SameFolder(const std::string& a, const std::string& b);

struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::Other;  // of the entry itself: a link is not followed
    std::uint64_t size = 0;             // of a file
};

// The entries of a folder, without "." and ".."; false with `error` saying
// why when it cannot be read.
bool ReadFolder(const std::string& path, std::vector<FolderEntry>& entries, std::string& error);

// Letter case folded as Windows folds it in file names (NTFS, and the
// system's ordinal comparison that ignores case): each UTF-16 unit but the
// surrogates upper-cased by the system's table, which takes a letter only
// to the capital whose small letter it is (U+00E9 to U+00C9, U+03C9 to
// U+03A9; the dotless i U+0131, the long s U+017F, the final sigma U+03C2,
// the sharp s U+00DF and the letters past U+FFFF stay as they are). Two
// names are one file there when their folded forms are equal.
class NameCaseFolding {
public:
    NameCaseFolding();
    ~NameCaseFolding();
    NameCaseFolding(const NameCaseFolding&) = delete;
    NameCaseFolding& operator=(const NameCaseFolding&) = delete;

    // The folded form, in UTF-8, of a name in UTF-8 (checked by the caller).
    std::string Folded(std::string_view utf8Name) const;

private:
    void* locale_ = nullptr;  // the C library's locale that knows the letters, where one is needed
};

// A file opened for reading. Closed on destruction.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool IsOpen() const;
    const std::string& Error() const { return error_; }  // why it did not open, or the last read failed
    // The bytes read into `data`, 0 at the end, -1 on failure.
    long long Read(char* data, std::size_t size);
    // Its size; -1 when it cannot be told.
    long long Size();

private:
    long long handle_ = -1;
    std::string error_;
};

// Holds the output folder while one run writes to it, by a lock file of the
// command's own name in it. Another run waits for it; a lock file that no
// run holds any more (its run was killed) is taken over. Released and its
// file removed on destruction.
class FolderLock {
public:
    // Waits at most `waitMilliseconds` for the lock.
    FolderLock(const std::string& folder, int waitMilliseconds);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool Held() const;
    // Why the lock was not taken when another run did not hold it.
    const std::string& Error() const { return error_; }

private:
    std::string path_;
    long long handle_ = -1;
    std::string error_;
};

// A new file of the command's own temporary name (OwnTemporaryName) in a
// folder, written before it is moved onto its target, so that a failure
// leaves the old file as it was. Removed on destruction unless moved.
class StagedFile {
public:
    explicit StagedFile(const std::string& folder);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    bool IsOpen() const;
    // Gives the (open) file the permissions of an older file at `targetPath`,
    // before anything is written.
    void TakePermissionsOf(const std::string& targetPath);
    bool WriteAll(const char* data, std::size_t size);
    bool Close();
    // Moves the (closed) file onto the target, replacing what is there.
    bool MoveOnto(const std::string& targetPath);

private:
    std::string path_;
    long long handle_ = -1;
    bool moved_ = false;
};

// Removes the files of the command's own temporary names that a killed run
// left in the folder; nothing else is touched. Called with the folder's lock
// held, so no running command can own one.
void RemoveOwnLeftovers(const std::string& folder);

}  // namespace quenlit::publish::system
