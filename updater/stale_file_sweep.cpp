/*
 * Runs the leftover removal for a folder only when its name is new to the set, all under one lock.
 */
#include "stale_file_sweep.h"

#include "platform.h"

namespace quenlit {

void StaleFileSweep::Before(const std::string& folder) {
    std::lock_guard<std::mutex> guard(lock_);
    if (swept_.insert(folder).second) platform::RemoveStaleFiles(folder);
}

void StaleFileSweep::AtStart(const std::string& executableFolder) {
    if (!executableFolder.empty()) Before(executableFolder);
}

}  // namespace quenlit
