#pragma once
// The files of the folder being published.

#include "list_lines.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quenlit::publish {

struct SourceFolder {
    std::vector<ListedFile> files;    // names and sizes; digests are filled by HashFiles
    std::vector<std::string> problems;  // one message per file that cannot be published
    std::vector<std::string> subfolders;  // those that hold files, "/" between folders
};

// Every file below `source`, each checked against what a list may carry.
// `ownOutput` is the folder the list is written to: the list and signature
// already standing there are no files to publish.
SourceFolder ReadSourceFolder(const std::filesystem::path& source, const std::filesystem::path& ownOutput);

// Reads every listed file once, for its SHA-256; false with `error` set
// when one cannot be read or no longer has the size it had.
bool HashFiles(const std::filesystem::path& source, std::vector<ListedFile>& files, std::string& error);

// The name as a message shows it: quoted, with bytes that a terminal would
// not show as they are written as \xNN.
std::string Shown(std::string_view name);

}  // namespace quenlit::publish
