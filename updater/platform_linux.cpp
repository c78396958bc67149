#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files_linux.h"
#include "own_names.h"
#include "platform.h"
#include "unbuffered_writes_linux.h"

namespace quenlit::platform {

using files::GiveName;
using files::NamesOpenFile;
using files::OpenForLock;
using files::RenameWithoutReplacing;
using files::WriteAllTo;

namespace {

// Whether the file open at `fd` still has a name. A clean-up only ever
// unlinks a temporary file, and nothing else links one, so for a file made
// with O_EXCL this tells what NamesOpenFile does with one call fewer.
bool StillLinked(int fd) {
    struct stat open {};
    return ::fstat(fd, &open) == 0 && open.st_nlink > 0;
}

// Whether a file, as fstat or lstat tells it, is one this updater may take
// for its own: a regular file with no second name, of the run's user.
bool IsOwnFile(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid();
}

// Removes what is at `path` as itself: a link (never what it points to), a
// file, an empty folder. Whether the name is free afterwards.
bool RemoveAsItself(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    return errno == EISDIR && (::rmdir(path.c_str()) == 0 || errno == ENOENT);
}

// Renames the regular file at `path` aside, to the first free name of
// `stem`, the attempt and `oldName` from `attempt` on; gives that name and
// its lock, or nothing when it cannot be done. Locked before the rename, so
// that no clean-up of another run takes the copy for a stale one: under
// that name it is the only one.
std::string SetAside(const std::string& path, const std::string& stem, const std::string& oldName, int attempt,
                     long long& lock) {
    const int fd = OpenForLock(path);
    if (fd < 0) return {};
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);  // a clean-up has it
        return {};
    }
    for (; attempt < 100; ++attempt) {
        std::string candidate = stem + std::to_string(attempt) + "-" + oldName;
        if (RenameWithoutReplacing(path, candidate)) {
            lock = fd;
            return candidate;
        }
        if (errno != EEXIST) break;
    }
    ::close(fd);
    return {};
}

}  // namespace

void PrepareProcess() {
    // A peer that has gone away must show as a failed send, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit must fail like one to a full disk
    // (the save says ERROR and keeps the old file), not end the run.
    ::signal(SIGXFSZ, SIG_IGN);
}

bool StandardOutputIsConsole() { return ::isatty(STDOUT_FILENO) == 1; }

bool WriteStandardOutput(std::string_view bytes) { return WriteAllTo(STDOUT_FILENO, bytes.data(), bytes.size()); }

void WriteStandardError(std::string_view bytes) { WriteAllTo(STDERR_FILENO, bytes.data(), bytes.size()); }

bool ReadStandardInputByte(char& byte) {
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got == 1) return true;
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}

std::string ExecutablePath() {
    std::vector<char> path(PATH_MAX + 1);
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return {};
    return std::string(path.data(), static_cast<std::size_t>(length));
}

std::string_view FolderCutCharacters() { return "/"; }

std::string_view FolderSeparators() { return "/"; }

std::string PathName(std::string_view name) { return std::string(name); }

bool IsReservedFileName(std::string_view) { return false; }
bool FileNamesIgnoreCase() { return false; }
// A name of Linux is always its own.
bool NamesOtherLongName(const std::string&, std::string_view) { return false; }

bool RegularFileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool NameTaken(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

std::FILE* OpenRegularFileForReading(const std::string& path) {
    // Without waiting first, then the kind of what was opened: tested on the
    // open file, so nothing can be put in its place in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat info {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) ::close(fd);
    return file;
}

bool SeekFile(std::FILE* file, std::int64_t offset) {
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool DeleteRegularFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// A file system that cannot sync (EINVAL) keeps nothing more by it: no failure.
bool FlushFolder(const std::string& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool flushed = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return flushed;
}

bool CanDeleteRegularFile(const std::string&, const std::string& folder) {
    // Deleting a name takes writing to its folder.
    return ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

KeptOldFile::KeptOldFile(const std::string& folder, const std::string& path) : path_(path) {
    // link() itself tells a missing file (ENOENT) or a folder (EPERM).
    if (folder.empty()) return;
    const std::string oldName = path.substr(path.find_last_of('/') + 1);
    const std::string stem = folder + std::string(files::kLinuxKeptPrefix) + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = stem + std::to_string(attempt) + "-" + oldName;
        // link() never replaces, so no one else's file is touched.
        if (::link(path.c_str(), candidate.c_str()) != 0) {
            if (errno == EEXIST) continue;
            // No second name can be made here (a file system without hard
            // links, or links to others' files forbidden): the old file
            // itself goes aside.
            if (errno != ENOENT) keptPath_ = SetAside(path, stem, oldName, attempt, lock_);
            return;
        }
        // Shared: the second name is the old file itself, and two runs that
        // replace the same file each hold one. A clean-up needs it alone.
        const int fd = OpenForLock(candidate);
        if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0 && !NamesOpenFile(candidate, fd)) {
            ::close(fd);  // another run's clean-up took it in between
            continue;
        }
        lock_ = fd;
        keptPath_ = candidate;
        return;
    }
}

KeptOldFile::~KeptOldFile() {
    if (!keptPath_.empty()) ::unlink(keptPath_.c_str());
    if (lock_ >= 0) ::close(static_cast<int>(lock_));
}

bool KeptOldFile::Kept() const { return !keptPath_.empty(); }

bool KeptOldFile::Restore() {
    if (keptPath_.empty()) return false;
    if (RegularFileExists(path_)) return true;  // it never lost its name
    // When this fails, the copy stays on disk: it is then the only one.
    const bool restored = GiveName(keptPath_, path_);
    keptPath_.clear();
    return restored;
}

TemporaryFile::TemporaryFile(const std::string& folder) { CreateIn(folder); }

void TemporaryFile::CreateIn(const std::string& folder) {
    // Created as any new file would be (0666 less the umask, and the folder's
    // default ACL), so a file that replaces none needs no change of mode.
    // O_EXCL never opens what is there, a link included.
    std::string stem;
    stem.reserve(folder.size() + files::kLinuxTemporaryPrefix.size() + 16);
    stem.append(folder).append(files::kLinuxTemporaryPrefix).append(std::to_string(::getpid())).append(1, '-');
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate;
        candidate.reserve(stem.size() + 3);
        candidate.append(stem).append(std::to_string(attempt));
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno != EEXIST) return;
            continue;
        }
        // The lock lives on a second descriptor of the same open file, so it
        // outlasts Close() until the move. A clean-up of another run may have
        // taken the file between its creation and the lock: then the next
        // name. A file system without locks saves all the same, unguarded.
        const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (lock < 0) {
            ::close(fd);
            ::unlink(candidate.c_str());
            return;
        }
        const bool taken = ::flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (taken || !StillLinked(fd)) {
            ::close(lock);
            ::close(fd);
            continue;
        }
        handle_ = fd;
        lock_ = lock;
        path_ = std::move(candidate);
        return;
    }
}

TemporaryFile::~TemporaryFile() {
    StopLargeWrites();
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
    Discard();
    Unlock();
}

void TemporaryFile::Unlock() {
    if (lock_ >= 0) ::close(static_cast<int>(lock_));
    lock_ = -1;
}

// A large file's bytes past files::kLargeFrom go to the disk unbuffered
// (unbuffered_writes_linux.h).
class TemporaryFile::LargeWrites : public files::UnbufferedWrites {
public:
    using UnbufferedWrites::UnbufferedWrites;
};

void TemporaryFile::StopLargeWrites() noexcept { large_.reset(); }

TemporaryFile::TemporaryFile(const std::string& folder, const std::string& partialName, Partial how) {
    const std::string path = folder + partialName;
    // Not through a symbolic link, and without waiting (a FIFO); what it is,
    // its links and its owner are then those of the open file, so nothing
    // can be put in its place between the test and its use.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    bool free = false;
    struct stat info {};
    if (fd >= 0) {
        if (::fstat(fd, &info) != 0) {
            ::close(fd);
            return;
        }
        if (!IsOwnFile(info)) {
            ::close(fd);
            fd = -1;
            free = RemoveAsItself(path);
        }
    } else if (errno == ENOENT) {
        free = true;
    } else if (::lstat(path.c_str(), &info) != 0) {
        free = errno == ENOENT;
    } else if (IsOwnFile(info)) {
        return;  // its own, which cannot be opened now
    } else {
        // A link (ELOOP), a folder (EISDIR), another user's file (EACCES).
        free = RemoveAsItself(path);
    }
    if (fd >= 0) {
        // Locked like a new temporary file; a file system without locks
        // continues all the same, unguarded.
        const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        const bool taken = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        const int flags = ::fcntl(fd, F_GETFL);
        const bool ready = lock >= 0 && !taken && NamesOpenFile(path, fd) && flags >= 0 &&
                           ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
        const bool placed = ready && (how == Partial::Continue ? ::lseek(fd, 0, SEEK_END) == info.st_size
                                                              : ::ftruncate(fd, 0) == 0);
        if (!placed) {
            if (lock >= 0) ::close(lock);
            ::close(fd);
            return;
        }
        handle_ = fd;
        lock_ = lock;
        path_ = path;
        written_ = how == Partial::Continue ? info.st_size : 0;
        return;
    }
    if (how == Partial::Continue) return;
    if (free) {
        // O_EXCL: never what appeared at the name meanwhile.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        const int lock = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            handle_ = fd;
            lock_ = lock;
            path_ = path;
            return;
        }
        if (lock >= 0) ::close(lock);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
        }
    }
    CreateIn(folder);
    standIn_ = true;
}

std::int64_t TemporaryFile::ReadFromStart(std::int64_t limit, const std::function<void(std::string_view)>& piece) {
    if (handle_ < 0 || limit < 0) return -1;
    const int fd = static_cast<int>(handle_);
    std::vector<char> buffer(64 * 1024);
    std::int64_t total = 0;
    while (total <= limit) {
        // One byte past the limit tells a longer file; said without adding
        // to the limit, which may be the largest number there is.
        const std::int64_t left = limit - total;
        const std::size_t wanted =
            left >= static_cast<std::int64_t>(buffer.size()) ? buffer.size() : static_cast<std::size_t>(left) + 1;
        const ssize_t got = ::pread(fd, buffer.data(), wanted, total);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        total += got;
    }
    return total;
}

bool TemporaryFile::Truncate() {
    if (handle_ < 0) return false;
    StopLargeWrites();
    const int fd = static_cast<int>(handle_);
    largeTried_ = false;
    written_ = 0;
    return files::SetDirect(fd, false) && ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
}

bool TemporaryFile::SetSize(std::int64_t size) {
    if (handle_ < 0 || size < 0) return false;
    StopLargeWrites();
    largeTried_ = true;
    written_ = size;
    return ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0;
}

bool TemporaryFile::WriteAt(std::int64_t offset, const char* data, std::size_t size) {
    if (handle_ < 0) return false;
    while (size > 0) {
        const ssize_t put = ::pwrite(static_cast<int>(handle_), data, size, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<std::size_t>(put);
        offset += put;
    }
    return true;
}

bool TemporaryFile::ReadAt(std::int64_t offset, char* into, std::size_t size) {
    if (handle_ < 0) return false;
    while (size > 0) {
        const ssize_t got = ::pread(static_cast<int>(handle_), into, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

void TemporaryFile::Keep() {
    // A stand-in is under no name a later try would look for.
    if (standIn_) {
        Discard();
        return;
    }
    if (handle_ >= 0) {
        if (large_) (void)large_->Finish();
        StopLargeWrites();
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
    moved_ = true;
    Unlock();
}


bool TemporaryFile::IsOpen() const { return handle_ >= 0; }

bool TemporaryFile::WriteAll(const char* data, std::size_t size) {
    if (handle_ < 0) return false;
    const int fd = static_cast<int>(handle_);
    if (!large_ && !largeTried_ && written_ + static_cast<std::int64_t>(size) > files::kLargeFrom) {
        // Through the cache up to the switch, which lies on a block boundary
        // (a continued partial may be past it, and then on none).
        const std::size_t head = written_ < files::kLargeFrom ? static_cast<std::size_t>(files::kLargeFrom - written_) : 0;
        if (!WriteAllTo(fd, data, head)) return false;
        written_ += static_cast<std::int64_t>(head);
        data += head;
        size -= head;
        largeTried_ = true;
        if (written_ % static_cast<std::int64_t>(files::kDirectAlignment) == 0) {
            auto writes = std::make_unique<LargeWrites>(fd);
            if (writes->Started()) large_ = std::move(writes);
        }
    }
    if (large_ ? !large_->Write(data, size) : !WriteAllTo(fd, data, size)) return false;
    written_ += static_cast<std::int64_t>(size);
    return true;
}

bool TemporaryFile::Close() {
    if (handle_ < 0) return false;
    const int fd = static_cast<int>(handle_);
    const bool finished = !large_ || large_->Finish();
    StopLargeWrites();
    handle_ = -1;
    return ::close(fd) == 0 && finished;
}

bool TemporaryFile::Flush() {
    // Only a small file's: its bytes went through the page cache alone.
    if (handle_ < 0 || large_) return false;
    return ::fsync(static_cast<int>(handle_)) == 0 || errno == EINVAL;
}

void TemporaryFile::TakePermissionsOf(const std::string& targetPath) {
    files::TakePermissionsOf(static_cast<int>(handle_), targetPath);
}

bool TemporaryFile::MoveOnto(const std::string& targetPath) {
    if (path_.empty() || handle_ >= 0) return false;
    if (::rename(path_.c_str(), targetPath.c_str()) != 0) return false;
    moved_ = true;
    Unlock();
    return true;
}

void TemporaryFile::Discard() {
    if (!moved_ && !path_.empty()) {
        StopLargeWrites();
        if (handle_ >= 0) {
            ::close(static_cast<int>(handle_));
            handle_ = -1;
        }
        ::unlink(path_.c_str());
        path_.clear();
        Unlock();
    }
}

}  // namespace quenlit::platform
