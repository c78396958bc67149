#pragma once
// The updater's sweep of what its killed runs left beside the files it
// installs, over the platform's list of its own files and its removal of
// those no one holds (files.h).

#include <string>
#include <string_view>

namespace quenlit::files {

// Removes what runs of this updater that were killed while saving left in
// `folder`: their temporary files, and the second names of old files (given
// back to the old file when its name is missing, else removed). Only names
// of this updater's own patterns are looked at, and only those that no
// running updater holds (each run holds its own locked while they exist).
void RemoveStaleFiles(const std::string& folder);

// The name that the partial file of a cut verified download carries beside
// its target: of this updater's own patterns, tied to the listed SHA-256
// (lowercase hex), not to the process, so that a later run continues it.
std::string PartialFileName(std::string_view sha256Hex);

// Removes the partial files in `folder` whose hash `keep` refuses, unless a
// running updater holds them.
void RemovePartialFiles(const std::string& folder, bool (*keep)(std::string_view sha256Hex, const void* context),
                        const void* context);

}  // namespace quenlit::files
