#pragma once
// The names quenlit-publish gives its own files in the output folder: its
// lock file, and the temporary files the list and signature are written to
// before they are moved into place.

#include <string>
#include <string_view>

namespace quenlit::publish {

inline constexpr std::string_view kLockFileName = ".quenlit-publish.lock";

// ".quenlit-publish-<process id>-<attempt>".
std::string OwnTemporaryName(unsigned long processId, unsigned attempt);
bool IsOwnTemporaryName(std::string_view name);

}  // namespace quenlit::publish
