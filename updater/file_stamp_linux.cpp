/*
 * Builds a file's stamp from one stat call, without opening the file, so a FIFO at the path cannot
 * make it wait.
 */
#include <sys/stat.h>

#include "file_stamp.h"

namespace quenlit::platform {

std::optional<FileStamp> RegularFileStamp(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    constexpr std::int64_t kNanoseconds = 1000000000;
    FileStamp stamp;
    stamp.Size = static_cast<std::int64_t>(info.st_size);
    stamp.Modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * kNanoseconds + info.st_mtim.tv_nsec;
    stamp.Changed = static_cast<std::int64_t>(info.st_ctim.tv_sec) * kNanoseconds + info.st_ctim.tv_nsec;
    // The device number is mixed in from bit 40 up, so equal inode numbers on two file systems
    // normally differ here.
    stamp.Identity = static_cast<std::uint64_t>(info.st_ino) ^ (static_cast<std::uint64_t>(info.st_dev) << 40);
    return stamp;
}

}  // namespace quenlit::platform
