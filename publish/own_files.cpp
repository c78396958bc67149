/*
 * Builds and recognises the temporary names from one shared prefix, so that leftovers can be found
 * by name.
 */
#include "own_files.h"

#include "own_names.h"

namespace quenlit::publish {

namespace {

// The closing hyphen keeps kLockFileName from matching.
constexpr std::string_view kTemporaryPrefix = ".quenlit-publish-";

}  // namespace

std::string OwnTemporaryName(unsigned long processId, unsigned attempt) {
    return std::string(kTemporaryPrefix) + std::to_string(processId) + "-" + std::to_string(attempt);
}

bool IsOwnTemporaryName(std::string_view name) {
    return files::SkipNumberedPrefix(name, kTemporaryPrefix, files::IsDecimalDigit) && name.empty();
}

}  // namespace quenlit::publish
