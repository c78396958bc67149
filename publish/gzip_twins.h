#pragma once
// Files that travel compressed: "<name>.gz" beside "<name>" in the folder
// (as `gzip -k` leaves it) is the file's twin. The file's line then points
// at the twin, and the twin is no file of its own.

#include "listed_file.h"

#include <string>
#include <vector>

namespace quenlit::publish {

// Takes every twin out of `files` and gives its file the twin's size, once
// the twin is found to inflate to exactly the file's bytes. A twin that does
// not is a problem naming it, added to `problems`. A ".gz" without a file of
// its name beside it is left an ordinary file.
void UseGzipTwins(const std::string& source, std::vector<ListedFile>& files, std::vector<std::string>& problems);

}  // namespace quenlit::publish
