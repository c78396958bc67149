#pragma once
// The partial files of cut downloads that a trusted list has no more use for.

#include <string>

#include "verified_list.h"

namespace quenlit {

// Partial files that the trusted list no longer names go: beside the
// executable (in `folder`) and beside every file it lists.
void RemoveUnlistedPartials(const VerifiedList& list, const std::string& folder);

}  // namespace quenlit
