/*
 * Builds a file's stamp from one attribute query, without opening the file; a folder or device
 * gives none.
 */
#include <windows.h>

#include "file_stamp.h"
#include "files_windows.h"

namespace quenlit::platform {

std::optional<FileStamp> RegularFileStamp(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA info {};
    if (!::GetFileAttributesExW(files::SystemPath(path).c_str(), GetFileExInfoStandard, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return std::nullopt;
    FileStamp stamp;
    stamp.Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    // In 100 ns steps.
    stamp.Modified = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    // No separate change time is read here, so the write time stands in and Identity stays 0: two
    // stamps differ only by size or write time.
    stamp.Changed = stamp.Modified;
    return stamp;
}

}  // namespace quenlit::platform
