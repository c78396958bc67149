#pragma once
// The run's side of the leftover sweep: which folders it has cleared of
// what killed runs left behind.

#include <mutex>
#include <set>
#include <string>

namespace quenlit {

// The folders whose leftovers of killed runs this run has cleared: each
// folder once, before its first save, so that many files in one folder do
// not make it read over and over.
// Downloads that run ahead of their turn begin their files on other
// threads, hence the lock; it is held through the sweep, so that no file of
// this run is made in a folder while that folder is being swept.
class StaleFileSweep {
public:
    void Before(const std::string& folder);
    // The executable's own folder, before the list is fetched: what earlier
    // runs set aside there while it was in use (the updater itself, above
    // all) is free once they have ended, even when nothing is saved now.
    void AtStart(const std::string& executableFolder);

private:
    std::mutex lock_;
    std::set<std::string> swept_;
};

}  // namespace quenlit
