#pragma once
// Block index twins: "<name>.quenlit-index" beside every listed file of at
// least 1 MiB, which lets an updater that holds an older version of the file
// fetch only the parts it lacks. The twin's size and SHA-256 go into the
// file's line; the twin is no file of its own.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "listed_file.h"
#include "publish_platform.h"

namespace quenlit::publish {

// Takes the index twins out of `files`: one beside a file that gets an index
// is made again by this run; any other is a problem naming it (an updater
// would take it for the index of a file that has none).
void TakeOutIndexTwins(std::vector<ListedFile>& files, std::vector<std::string>& problems);

// The twins of one run, written beside their files under temporary names
// and moved into place only once the list is ready; removed otherwise.
class IndexTwins {
public:
    // Reads every file that gets an index (its digest already known), makes
    // the index, stages it, and names its size and SHA-256 in the file. The
    // problems: a file that cannot be read, that changed since it was
    // hashed, a twin that cannot be written.
    std::vector<std::string> Make(const std::string& source, std::vector<ListedFile>& files);
    // Moves every staged twin onto its name; false, with the name, at the first that cannot be.
    bool MoveIntoPlace(std::string& failedName);

private:
    std::vector<std::pair<std::unique_ptr<system::StagedFile>, std::string>> staged_;
};

}  // namespace quenlit::publish
