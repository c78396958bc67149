#pragma once
// What tells, without reading it, that a file is still the one read before:
// a check of its bytes made ahead of its line's turn holds on that turn only
// while its stamp is the same.

#include <cstdint>
#include <optional>
#include <string>

namespace quenlit::platform {

struct FileStamp {
    std::int64_t Size = 0;
    // The last modification (and on Linux the last change of any kind, and
    // the file's identity), in the platform's own units.
    std::int64_t Modified = 0;
    std::int64_t Changed = 0;
    std::uint64_t Identity = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at `path`; nothing when there is none.
std::optional<FileStamp> RegularFileStamp(const std::string& path);

}  // namespace quenlit::platform
