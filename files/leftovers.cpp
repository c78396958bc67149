/*
 * Picks this updater's own files out of a folder by their names, then passes them to the
 * platform's RemoveIfStale, which finds out whether anyone still holds them. Temporary and partial
 * files go with an empty old name, so they are never renamed.
 */
#include "leftovers.h"

#include <utility>
#include <vector>

#include "files.h"
#include "own_names.h"

namespace quenlit::files {

void RemoveStaleFiles(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> found;  // name, old file's name ("" for a temporary file)
    for (const std::string& name : ListFiles(folder, {})) {
        std::string_view oldName;
        if (IsOwnTemporaryName(name)) {
            found.emplace_back(name, std::string());
        } else if (IsOwnKeptName(name, oldName)) {
            // oldName is a view into name, so the pair stores its own copy.
            found.emplace_back(name, oldName);
        }
    }
    for (const auto& [name, oldName] : found) RemoveIfStale(folder, name, oldName);
}

std::string PartialFileName(std::string_view sha256Hex) { return std::string(OwnPartialPrefix()).append(sha256Hex); }

void RemovePartialFiles(const std::string& folder, bool (*keep)(std::string_view, const void*), const void* context) {
    const std::string_view prefix = OwnPartialPrefix();
    std::vector<std::string> found;
    // keep is given only the hash, the part after the prefix, and only for names of the full
    // partial pattern.
    for (std::string& name : ListFiles(folder, prefix))
        if (IsPartialName(name, prefix) && !keep(std::string_view(name).substr(prefix.size()), context))
            found.push_back(std::move(name));
    for (const std::string& name : found) RemoveIfStale(folder, name, std::string());
}

}  // namespace quenlit::files
