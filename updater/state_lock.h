#pragma once
// The verified runs of one folder take their turns: each holds this lock
// from before it reads the state file until its last line is done, so a run
// that started later reads the state and finds the files the earlier one
// left. The lock goes with its process: a killed run blocks no later one.

#include <string>

namespace quenlit::platform {

class StateLock {
public:
    // Waits for the lock file beside the state file in `folder`, made when
    // missing (flock on Linux, a handle open without sharing on Windows).
    // Holds nothing when the file can be neither made nor opened.
    explicit StateLock(const std::string& folder);
    // Removes the lock file, then lets it go: a run that waited for it
    // takes a file of its own.
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    bool Held() const { return handle_ != -1; }

private:
    std::string path_;
    long long handle_ = -1;
};

}  // namespace quenlit::platform
