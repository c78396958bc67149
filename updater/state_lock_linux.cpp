#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files_linux.h"
#include "state_lock.h"

namespace quenlit::platform {

namespace {

constexpr mode_t kOwnerOnly = 0600;

// The lock file, made when missing, else opened as it is (a lock needs no
// more than reading) when it is a regular file of the run's user: one that
// another user could open would let that user hold every run up, and a link,
// FIFO or folder there is no lock at all. -1 otherwise.
int OpenLockFile(const std::string& path) {
    for (;;) {
        const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
        if (made >= 0) {
            // The umask may have taken more bits; none is given.
            ::fchmod(made, kOwnerOnly);
            return made;
        }
        if (errno != EEXIST) return -1;
        const int fd = files::OpenForLock(path);
        if (fd < 0) {
            // Gone in between: the run that held it removed it as it let go.
            if (errno == ENOENT) continue;
            return -1;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
            ::close(fd);
            return -1;
        }
        // A killed run of an earlier version left it open to others.
        if ((info.st_mode & 07777) != kOwnerOnly && ::fchmod(fd, kOwnerOnly) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
}

}  // namespace

StateLock::Try StateLock::TryOnce() {
    for (;;) {
        const int fd = OpenLockFile(path_);
        if (fd < 0) return Try::Refused;
        int result = 0;
        do {
            result = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            const bool busy = errno == EWOULDBLOCK;
            ::close(fd);
            return busy ? Try::Busy : Try::Refused;
        }
        // The run that held it removes it before it lets go: a file no
        // longer at the path is no lock, and the next one is made anew.
        if (files::NamesOpenFile(path_, fd)) {
            handle_ = fd;
            return Try::Held;
        }
        ::close(fd);
    }
}

StateLock::~StateLock() {
    if (handle_ < 0) return;
    ::unlink(path_.c_str());
    ::close(static_cast<int>(handle_));
}

}  // namespace quenlit::platform
