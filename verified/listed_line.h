#pragma once
// A line of the trusted list as a verified run's steps see it: its file's
// name, listed size and hash, where it is saved and its partial file.

#include <cstdint>
#include <optional>
#include <string>

#include "listed_file.h"

namespace quenlit {

// A name the save would write to, not one it refuses (the state file among them).
bool WouldBeWritten(const std::string& folder, const std::string& name);

// Whether the file at `path` already has the listed size and SHA-256.
bool IsCurrent(const std::string& path, const ListedFile& listed);

// What a line's partial file is named by: the listed SHA-256 of a file sent
// as it is. The partial of a compressed file holds compressed bytes, so its
// key is a hash of that and of the compressed size: the two never meet.
std::string PartialKey(const ListedFile& listed);

struct ListedLine {
    ListedLine(const std::string& url, const std::string& folder);

    std::string line;
    std::string name;
    // Nothing for a line without a well-formed size and hash.
    std::optional<ListedFile> listed;
    bool written = false;
    std::string target;
    std::string targetFolder;
    std::string partialName;
    bool compressed = false;
    // The bytes that travel: the compressed ones of a compressed file.
    std::int64_t wireSize = 0;
};

}  // namespace quenlit
