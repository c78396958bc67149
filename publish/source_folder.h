#pragma once
// The files of the folder being published.

#include "listed_file.h"

#include <string>
#include <string_view>
#include <vector>

namespace quenlit::publish {

struct SourceFolder {
    std::vector<ListedFile> files;        // names and sizes; digests are filled by HashFiles
    std::vector<std::string> problems;    // one message per file or folder that cannot be published
    std::vector<std::string> subfolders;  // those that hold files, "/" between folders
};

// Every file below `source`, each checked against what a list may carry.
// `ownOutput` is the folder the list is written to: the list, signature and
// lock file standing there are no files to publish.
SourceFolder ReadSourceFolder(const std::string& source, const std::string& ownOutput);

// Reads every listed file once, for its SHA-256; a problem for each that
// cannot be read or no longer has the size it had.
std::vector<std::string> HashFiles(const std::string& source, std::vector<ListedFile>& files);

// The name or path as a message shows it: quoted, as it is, but with control
// characters and bytes that are no UTF-8 written as \xNN, so that the
// message cannot drive the terminal.
std::string Shown(std::string_view name);

}  // namespace quenlit::publish
