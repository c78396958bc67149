// Linux: paths are the bytes they are; the lock is an flock() on the lock
// file, which the kernel releases when a run ends in any way.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <ctime>
#include <cwctype>

#include "file_names.h"
#include "files_linux.h"
#include "own_files.h"
#include "publish_platform.h"

namespace quenlit::publish::system {

using files::NamesOpenFile;
using files::WriteAllTo;

namespace {

constexpr int kLockPollMilliseconds = 50;

std::string ErrorText(int number) { return std::strerror(number); }

EntryKind KindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISDIR(mode)) return EntryKind::Folder;
    if (S_ISLNK(mode)) return EntryKind::Link;
    return EntryKind::Other;
}

void AppendUtf8(std::string& text, std::uint32_t code) {
    if (code < 0x80) {
        text += static_cast<char>(code);
        return;
    }
    const int tail = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
    constexpr unsigned char kLead[] = {0, 0xc0, 0xe0, 0xf0};
    text += static_cast<char>(kLead[tail] | (code >> (6 * tail)));
    for (int i = tail - 1; i >= 0; --i) text += static_cast<char>(0x80 | ((code >> (6 * i)) & 0x3f));
}

void Sleep(int milliseconds) {
    timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return arguments;
}

bool WriteOutput(std::string_view text) { return WriteAllTo(STDOUT_FILENO, text.data(), text.size()); }

bool WriteError(std::string_view text) { return WriteAllTo(STDERR_FILENO, text.data(), text.size()); }

std::string ChildPath(const std::string& folder, std::string_view name) {
    if (folder.empty() || folder.back() == '/') return folder + std::string(name);
    return folder + "/" + std::string(name);
}

EntryKind KindOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? EntryKind::Missing : EntryKind::Other;
    return KindOfMode(info.st_mode);
}

bool MakeFolders(const std::string& path, std::string& error) {
    // Each folder on the way, from the top; those that are there are fine.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            error = ErrorText(errno);
            return false;
        }
        if (end == std::string::npos) break;
    }
    if (KindOf(path) != EntryKind::Folder) {
        error = "not a folder";
        return false;
    }
    return true;
}

bool SameFolder(const std::string& a, const std::string& b) {
    struct stat first {}, second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && S_ISDIR(first.st_mode) &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The C library's C.UTF-8 locale (built into Debian's libc-bin) knows the
// simple case mappings of Unicode. Windows' table holds those of the 16-bit
// range whose capital turns back into the same small letter, which drops
// the dotless i, the long s, the final sigma, the title-case digraphs and
// the like; the two agree on every unit (checked against Wine's table).
NameCaseFolding::NameCaseFolding()
    : locale_(static_cast<void*>(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)))) {}

NameCaseFolding::~NameCaseFolding() {
    if (locale_ != nullptr) ::freelocale(static_cast<locale_t>(locale_));
}

std::string NameCaseFolding::Folded(std::string_view utf8Name) const {
    const auto locale = static_cast<locale_t>(locale_);
    std::string folded;
    folded.reserve(utf8Name.size());
    while (!utf8Name.empty()) {
        std::uint32_t code = static_cast<unsigned char>(utf8Name[0]);
        std::size_t length = 1;
        if (code > 127) length = Utf8Character(utf8Name, code);
        if (length == 0) {
            // Not UTF-8 after all: the byte as it is.
            folded += utf8Name[0];
            utf8Name.remove_prefix(1);
            continue;
        }
        if (code >= 'a' && code <= 'z') {
            code -= 'a' - 'A';
        } else if (code > 127 && code < 0x10000 && locale != nullptr) {
            // Without the locale (a C library that lacks it), ASCII letters alone.
            const auto upper = static_cast<std::uint32_t>(::towupper_l(static_cast<wint_t>(code), locale));
            if (upper < 0x10000 && static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(upper), locale)) == code)
                code = upper;
        }
        AppendUtf8(folded, code);
        utf8Name.remove_prefix(length);
    }
    return folded;
}

bool ReadFolder(const std::string& path, std::vector<FolderEntry>& entries, std::string& error) {
    entries.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        error = ErrorText(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool read = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                error = ErrorText(errno);
                read = false;
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry found;
        found.name = name;
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            found.kind = KindOfMode(info.st_mode);
            found.size = static_cast<std::uint64_t>(info.st_size);
        }
        entries.push_back(std::move(found));
    }
    ::closedir(dir);
    return read;
}

InputFile::InputFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) error_ = ErrorText(errno);
    handle_ = fd;
}

InputFile::~InputFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool InputFile::IsOpen() const { return handle_ >= 0; }

long long InputFile::Read(char* data, std::size_t size) {
    if (handle_ < 0) return -1;
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), data, size);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        error_ = ErrorText(errno);
        return -1;
    }
}

long long InputFile::Size() {
    struct stat info {};
    if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return info.st_size;
}

FolderLock::FolderLock(const std::string& folder, int waitMilliseconds) : path_(ChildPath(folder, kLockFileName)) {
    for (int waited = 0;; waited += kLockPollMilliseconds) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            error_ = ErrorText(errno);
            return;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The run that held the lock before removes the lock file's name
            // while it still holds it, maybe just before it let go:
            // then this file is no one's lock any more, and a new one is made.
            if (NamesOpenFile(path_, fd)) {
                handle_ = fd;
                return;
            }
            ::close(fd);
            continue;
        }
        const int failure = errno;
        ::close(fd);
        if (failure != EWOULDBLOCK) {
            error_ = ErrorText(failure);
            return;
        }
        if (waited >= waitMilliseconds) return;
        Sleep(kLockPollMilliseconds);
    }
}

FolderLock::~FolderLock() {
    if (handle_ < 0) return;
    // Removed while still held, so no other run takes a name that is going.
    ::unlink(path_.c_str());
    ::close(static_cast<int>(handle_));
}

bool FolderLock::Held() const { return handle_ >= 0; }

StagedFile::StagedFile(const std::string& folder) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate =
            ChildPath(folder, OwnTemporaryName(static_cast<unsigned long>(::getpid()), attempt));
        // Created as any new file would be (0666 less the umask); O_EXCL never
        // opens what is there, a link included.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            handle_ = fd;
            path_ = candidate;
            return;
        }
        if (errno != EEXIST) return;
    }
}

StagedFile::~StagedFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (!moved_ && !path_.empty()) ::unlink(path_.c_str());
}

bool StagedFile::IsOpen() const { return handle_ >= 0; }

void StagedFile::TakePermissionsOf(const std::string& targetPath) {
    files::TakePermissionsOf(static_cast<int>(handle_), targetPath);
}

bool StagedFile::WriteAll(const char* data, std::size_t size) {
    return handle_ >= 0 && WriteAllTo(static_cast<int>(handle_), data, size);
}

bool StagedFile::Close() {
    if (handle_ < 0) return false;
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    return ::close(fd) == 0;
}

bool StagedFile::MoveOnto(const std::string& targetPath) {
    if (path_.empty() || handle_ >= 0 || ::rename(path_.c_str(), targetPath.c_str()) != 0) return false;
    moved_ = true;
    return true;
}

void RemoveOwnLeftovers(const std::string& folder) {
    std::vector<FolderEntry> entries;
    std::string error;
    if (!ReadFolder(folder, entries, error)) return;
    for (const FolderEntry& entry : entries)
        if (entry.kind == EntryKind::File && IsOwnTemporaryName(entry.name))
            ::unlink(ChildPath(folder, entry.name).c_str());
}

}  // namespace quenlit::publish::system
