#pragma once
// A signature file that holds several minisign signatures one after the
// other, each exactly as minisign writes it, so that a publisher can join
// the files of several keys with `cat`.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "minisign_format.h"

namespace quenlit::minisign {

// Every signature of the file in order, at least one; nothing when any
// four lines of it are not a signature file or lines are left over.
std::optional<std::vector<Signature>> ParseJoinedSignatures(std::string_view file);

}  // namespace quenlit::minisign
