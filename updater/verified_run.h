#pragma once
// The update run of a verified build: the list counts only with a good
// signature of one of the built-in keys, every line names its file's size
// and SHA-256, and only a download with exactly those is saved.

#include <cstddef>
#include <string>
#include <string_view>

#include "console.h"
#include "update_run.h"
#include "verified_list.h"

namespace quenlit {

// `publicKeys`: minisign public keys separated by ";". Raises
// std::runtime_error when the crypto library cannot start or the keys are
// not keys; otherwise as RunUpdate.
int RunVerifiedUpdate(Console& console, const std::string& updateServerHost, std::string_view publicKeys,
                      std::size_t inFlight = 1);

// One line of a trusted list: "Up to date: <name>" when the file beside the
// executable already is what the line lists, else the download, its checks
// and the save.
void ProcessVerifiedLine(Console& console, const VerifiedList& list, std::size_t index, const std::string& folder,
                         StaleFileSweep& sweep);

}  // namespace quenlit
