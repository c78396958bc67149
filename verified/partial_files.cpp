/*
 * Gathers the partial keys of a list's well-formed lines and the folders their files go to, then
 * sweeps each folder, keeping partials whose key is still listed.
 */
#include "partial_files.h"

#include <optional>
#include <set>
#include <string_view>

#include "file_names.h"
#include "listed_file.h"
#include "listed_line.h"
#include "platform.h"
#include "save_rules.h"

namespace quenlit {

void RemoveUnlistedPartials(const VerifiedList& list, const std::string& folder) {
    if (folder.empty()) return;
    std::set<std::string> listed;
    // Seeded with the folder itself, which is thus swept even when no line parses.
    std::set<std::string> folders{folder};
    for (const std::string& line : list.Lines().Lines()) {
        const std::optional<ListedFile> file = ParseListedFile(line);
        if (!file) continue;
        // Added before the name is checked: a refused name adds no folder, but its key still
        // counts as listed.
        listed.insert(PartialKey(*file));
        const std::string name = LineFileName(line);
        if (WouldBeWritten(folder, name)) folders.insert(TargetFolderOf(folder + platform::PathName(name)));
    }
    const auto keep = [](std::string_view sha256Hex, const void* context) {
        const auto& hashes = *static_cast<const std::set<std::string>*>(context);
        return hashes.count(std::string(sha256Hex)) > 0;
    };
    for (const std::string& each : folders) platform::RemovePartialFiles(each, keep, &listed);
}

}  // namespace quenlit
