#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace quenlit::platform {

namespace {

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

}  // namespace

void PrepareProcess() {
    // A peer that has gone away must show as a failed send, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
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

bool RegularFileExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool DeleteRegularFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool CanDeleteRegularFile(const std::string&, const std::string& folder) {
    // Deleting a name takes writing to its folder.
    return ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

KeptOldFile::KeptOldFile(const std::string& folder, const std::string& path) : path_(path) {
    // link() itself tells a missing file (ENOENT) or a folder (EPERM).
    if (folder.empty()) return;
    const std::string stem = folder + ".quenlit-old-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = stem + std::to_string(attempt);
        // link() never replaces, so no one else's file is touched.
        if (::link(path.c_str(), candidate.c_str()) == 0) {
            keptPath_ = candidate;
            return;
        }
        if (errno != EEXIST) return;
    }
}

KeptOldFile::~KeptOldFile() {
    if (!keptPath_.empty()) ::unlink(keptPath_.c_str());
}

bool KeptOldFile::Restore() {
    if (keptPath_.empty()) return false;
    if (RegularFileExists(path_)) return true;  // it never lost its name
    if (::link(keptPath_.c_str(), path_.c_str()) == 0) return true;
    const bool restored = ::rename(keptPath_.c_str(), path_.c_str()) == 0;
    keptPath_.clear();
    return restored;
}

TemporaryFile::TemporaryFile(const std::string& folder) {
    // Created as any new file would be (0666 less the umask, and the folder's
    // default ACL), so a file that replaces none needs no change of mode.
    // O_EXCL never opens what is there, a link included.
    const std::string stem = folder + ".quenlit-update-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = stem + std::to_string(attempt);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            handle_ = fd;
            path_ = std::move(candidate);
            return;
        }
        if (errno != EEXIST) return;
    }
}

TemporaryFile::~TemporaryFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    Discard();
}

bool TemporaryFile::IsOpen() const { return handle_ >= 0; }

bool TemporaryFile::WriteAll(const char* data, std::size_t size) {
    return handle_ >= 0 && WriteAllTo(static_cast<int>(handle_), data, size);
}

bool TemporaryFile::Close() {
    if (handle_ < 0) return false;
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    return ::close(fd) == 0;
}

void TemporaryFile::TakePermissionsOf(const std::string& targetPath) {
    if (handle_ < 0) return;
    struct stat info {};
    if (::stat(targetPath.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        ::fchmod(static_cast<int>(handle_), info.st_mode & 0777);
}

bool TemporaryFile::MoveOnto(const std::string& targetPath) {
    if (path_.empty() || handle_ >= 0) return false;
    if (::rename(path_.c_str(), targetPath.c_str()) != 0) return false;
    moved_ = true;
    return true;
}

void TemporaryFile::Discard() {
    if (!moved_ && !path_.empty()) {
        if (handle_ >= 0) {
            ::close(static_cast<int>(handle_));
            handle_ = -1;
        }
        ::unlink(path_.c_str());
        path_.clear();
    }
}

}  // namespace quenlit::platform
