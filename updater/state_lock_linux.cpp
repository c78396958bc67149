#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_names.h"
#include "state_lock.h"

namespace quenlit::platform {

namespace {

// The lock file, made when missing, or opened for reading where it may not
// be written (a lock needs either); -1 when it is no regular file or cannot
// be opened.
int OpenLockFile(const std::string& path) {
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | kFlags);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the path still names the open file: the run that held it removes
// it before it lets it go.
bool StillAtPath(const std::string& path, int fd) {
    struct stat named {};
    struct stat open {};
    return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

}  // namespace

StateLock::StateLock(const std::string& folder) {
    if (folder.empty()) return;
    path_ = folder + std::string(kStateLockFileName);
    for (;;) {
        const int fd = OpenLockFile(path_);
        if (fd < 0) return;
        int result = 0;
        do {
            result = ::flock(fd, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            ::close(fd);
            return;
        }
        if (StillAtPath(path_, fd)) {
            handle_ = fd;
            return;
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
