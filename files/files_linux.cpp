/*
 * Writes, lists, locks, renames and removes files through Linux system calls. Removal of a stale
 * file opens it without following a link, checks its type and owner, takes its flock without
 * waiting, and then checks that the path still names the locked file. Only after that is the name
 * unlinked or turned back into the old one. The lock belongs to the open descriptor, so that stays
 * open until the name is dealt with.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files.h"
#include "files_linux.h"
#include "own_names.h"

namespace quenlit::files {

bool WriteAllTo(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool NamesOpenFile(const std::string& path, int fd) {
    struct stat named {}, open {};
    // Device and inode together identify a file. lstat looks at the name itself, so a link put
    // there does not pass for its target.
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

void TakePermissionsOf(int fd, const std::string& targetPath) {
    struct stat info {};
    // The mask drops the set-user-ID, set-group-ID and sticky bits: a target of mode 04755 gives
    // 0755.
    if (fd >= 0 && ::stat(targetPath.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::fchmod(fd, info.st_mode & 0777);
}

int OpenForLock(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the fstat below then
    // turns away whatever is not a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool RenameWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // These two errors mean the flag is not supported. Any other, such as EEXIST for a name
    // already taken, is the final answer.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system that cannot rename that way: looked at first.
    struct stat info {};
    return ::lstat(to.c_str(), &info) != 0 && errno == ENOENT && ::rename(from.c_str(), to.c_str()) == 0;
}

bool GiveName(const std::string& from, const std::string& to) {
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    // EEXIST means the name is taken, so no rename is tried.
    return errno != EEXIST && RenameWithoutReplacing(from, to);
}

std::vector<std::string> ListFiles(const std::string& folder, std::string_view prefix) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix)) names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// A stale file of a killed run: its lock is free.
void RemoveIfStale(const std::string& folder, const std::string& name, const std::string& oldName) {
    const std::string path = folder + name;
    const int fd = OpenForLock(path);
    if (fd < 0) {
        // A symbolic link at one of these names is none of this updater's
        // files: it goes as a link, never what it points to.
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) ::unlink(path.c_str());
        return;
    }
    // Another user's file is not this run's to remove or to give a name.
    struct stat open {};
    if (::fstat(fd, &open) != 0 || open.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    // The comparison has to follow the lock: a run that held the file may have removed or replaced
    // its name between the open and the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && NamesOpenFile(path, fd)) {
        struct stat target {};
        const std::string targetPath = folder + oldName;
        // With ".quenlit-old-412-0-app" the old name is "app": when "app" is missing the kept file
        // becomes "app" again, and when it exists the kept file is unlinked.
        if (!oldName.empty() && ::lstat(targetPath.c_str(), &target) != 0 && errno == ENOENT) {
            GiveName(path, targetPath);
        } else {
            ::unlink(path.c_str());
        }
    }
    ::close(fd);
}

bool IsOwnTemporaryName(std::string_view name) { return IsLinuxTemporaryName(name); }

bool IsOwnKeptName(std::string_view name, std::string_view& oldName) { return IsLinuxKeptName(name, oldName); }

std::string_view OwnPartialPrefix() { return kLinuxPartialPrefix; }

}  // namespace quenlit::files
