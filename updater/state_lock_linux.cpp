#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "file_names.h"
#include "files_linux.h"
#include "state_lock.h"

namespace quenlit::platform {

namespace {

// The lock file, made when missing, else opened as it is (a lock needs no
// more than reading); -1 when it can be neither made nor opened.
int OpenLockFile(const std::string& path) {
    for (;;) {
        const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (made >= 0 || errno != EEXIST) return made;
        const int fd = files::OpenForLock(path);
        // Gone in between: the run that held it removed it as it let go.
        if (fd >= 0 || errno != ENOENT) return fd;
    }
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
        // The run that held it removes it before it lets go: a file no
        // longer at the path is no lock, and the next one is made anew.
        if (files::NamesOpenFile(path_, fd)) {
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
