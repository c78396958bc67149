#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "files_linux.h"
#include "own_names.h"
#include "platform.h"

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

bool IsReservedFileName(std::string_view) { return false; }
bool FileNamesIgnoreCase() { return false; }
// A name of Linux is always its own.
bool NamesOtherLongName(const std::string&, std::string_view) { return false; }

bool RegularFileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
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

bool DeleteRegularFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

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

TemporaryFile::TemporaryFile(const std::string& folder) {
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

namespace {

// A file past this size has its further bytes written past the page cache.
// It is a multiple of the alignment, so the switch falls on a block boundary.
constexpr std::int64_t kLargeFrom = std::int64_t{16} << 20;
constexpr std::size_t kLargeBlock = std::size_t{2} << 20;
constexpr std::size_t kDirectAlignment = 4096;

bool SetDirect(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) == 0;
}

struct AlignedFree {
    void operator()(char* block) const noexcept { std::free(block); }
};
using AlignedBlock = std::unique_ptr<char, AlignedFree>;

AlignedBlock AllocateAligned(std::size_t size) {
    void* block = nullptr;
    if (::posix_memalign(&block, kDirectAlignment, size) != 0) return nullptr;
    return AlignedBlock(static_cast<char*>(block));
}

}  // namespace

// Writing a new file of GiBs through the page cache cost more here than the
// transfer itself (4.2 GiB: 14.6 s through the cache, 2.5 s unbuffered). So a
// large file's bytes past kLargeFrom are gathered in aligned blocks that go
// to the disk unbuffered (O_DIRECT), each on a thread of its own while the
// next one fills: the transfer waits for the disk only when the disk is the
// slower of the two, as it would through the cache once its dirty pages are
// at their limit. Two blocks are all the memory it takes. A file system
// that refuses unbuffered writes, at the switch or at the first block, gets
// the bytes through the cache as before. The tail that fills no whole block
// goes through the cache.
class TemporaryFile::LargeWrites {
public:
    // Nothing when unbuffered writes cannot start on this file.
    static std::unique_ptr<LargeWrites> Start(int fd) {
        auto writes = std::unique_ptr<LargeWrites>(new LargeWrites(fd));
        if (!writes->blocks_[0] || !writes->blocks_[1] || !SetDirect(fd, true)) return nullptr;
        try {
            writes->thread_ = std::thread([raw = writes.get()] { raw->Run(); });
        } catch (const std::system_error&) {
            // No room for its thread (beside other downloads under a process
            // limit): through the cache, as a file system that refuses.
            SetDirect(fd, false);
            return nullptr;
        }
        return writes;
    }

    ~LargeWrites() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    bool Write(const char* data, std::size_t size) {
        while (size > 0) {
            const std::size_t count = std::min(size, kLargeBlock - filled_);
            std::memcpy(blocks_[current_].get() + filled_, data, count);
            filled_ += count;
            data += count;
            size -= count;
            if (filled_ == kLargeBlock && !HandOn()) return false;
        }
        return true;
    }

    // Waits for the block on its way, then writes the tail; false when any
    // byte could not be written.
    bool Finish() {
        if (!WaitIdle()) return false;
        if (filled_ == 0) return true;
        return SetDirect(fd_, false) && WriteAllTo(fd_, blocks_[current_].get(), filled_);
    }

private:
    explicit LargeWrites(int fd)
        : fd_(fd), blocks_{AllocateAligned(kLargeBlock), AllocateAligned(kLargeBlock)} {}

    bool WaitIdle() {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return !pending_; });
        return !failed_;
    }

    bool HandOn() {
        if (!WaitIdle()) return false;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            pendingBlock_ = current_;
            pending_ = true;
        }
        changed_.notify_all();
        current_ ^= 1;
        filled_ = 0;
        return true;
    }

    void Run() {
        for (;;) {
            int block = 0;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                changed_.wait(hold, [this] { return pending_ || stop_; });
                if (!pending_) return;
                block = pendingBlock_;
            }
            const bool written = WriteBlock(blocks_[block].get());
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (!written) failed_ = true;
                pending_ = false;
            }
            changed_.notify_all();
        }
    }

    bool WriteBlock(const char* block) {
        const ssize_t written = ::write(fd_, block, kLargeBlock);
        if (written == static_cast<ssize_t>(kLargeBlock)) return true;
        // Refused unbuffered (EINVAL), or cut short: the rest of this block,
        // and every later one, through the cache.
        const std::size_t done = written > 0 ? static_cast<std::size_t>(written) : 0;
        if (written < 0 && errno != EINVAL && errno != EINTR) return false;
        return SetDirect(fd_, false) && WriteAllTo(fd_, block + done, kLargeBlock - done);
    }

    int fd_;
    AlignedBlock blocks_[2];
    int current_ = 0;
    std::size_t filled_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int pendingBlock_ = 0;
    bool pending_ = false;
    bool failed_ = false;
    bool stop_ = false;
    std::thread thread_;
};

void TemporaryFile::StopLargeWrites() noexcept { large_.reset(); }

TemporaryFile::TemporaryFile(const std::string& folder, const std::string& partialName) {
    const std::string path = folder + partialName;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) return;
    // Locked like a new temporary file; a file system without locks
    // continues all the same, unguarded.
    const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    struct stat info {};
    const bool taken = lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (lock < 0 || taken || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !NamesOpenFile(path, fd) ||
        ::lseek(fd, 0, SEEK_END) != info.st_size) {
        if (lock >= 0) ::close(lock);
        ::close(fd);
        return;
    }
    handle_ = fd;
    lock_ = lock;
    path_ = path;
    written_ = info.st_size;
}

bool TemporaryFile::Truncate() {
    if (handle_ < 0) return false;
    StopLargeWrites();
    const int fd = static_cast<int>(handle_);
    largeTried_ = false;
    written_ = 0;
    return SetDirect(fd, false) && ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
}

void TemporaryFile::Keep() {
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
    if (!large_ && !largeTried_ && written_ + static_cast<std::int64_t>(size) > kLargeFrom) {
        // Through the cache up to the switch, which lies on a block boundary
        // (a continued partial may be past it, and then on none).
        const std::size_t head = written_ < kLargeFrom ? static_cast<std::size_t>(kLargeFrom - written_) : 0;
        if (!WriteAllTo(fd, data, head)) return false;
        written_ += static_cast<std::int64_t>(head);
        data += head;
        size -= head;
        largeTried_ = true;
        if (written_ % static_cast<std::int64_t>(kDirectAlignment) == 0) large_ = LargeWrites::Start(fd);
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
