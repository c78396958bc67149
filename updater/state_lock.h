#pragma once
// The verified runs of one folder take their turns: each holds this lock
// from before it reads the state file until its last line is done, so a run
// that started later reads the state and finds the files the earlier one
// left. The lock goes with its process: a killed run blocks no later one.

#include <chrono>
#include <functional>
#include <string>

namespace quenlit::platform {

// How long a run waits for the lock before it says so, and before it gives up.
inline constexpr std::chrono::milliseconds kLockWaitTold{1000};
inline constexpr std::chrono::milliseconds kLockWaitLimit{10 * 60 * 1000};

// What a run that has waited `waited` for the lock does next; `told`: it has
// said so already.
enum class LockWaitStep { Wait, Tell, GiveUp };
LockWaitStep NextLockWaitStep(std::chrono::milliseconds waited, bool told,
                              std::chrono::milliseconds limit = kLockWaitLimit);

class StateLock {
public:
    // Called once, with the lock file's path, when the run has waited
    // kLockWaitTold for it.
    using WaitTold = std::function<void(const std::string& lockPath)>;
    // Waits for the lock file beside the state file in `folder`, made when
    // missing, readable and writable by its owner only (flock on Linux, a
    // handle open without sharing on Windows), at most `limit`. Holds
    // nothing when that ran out, or when what is at the name is not a
    // regular file (on Linux of the run's user) or cannot be made or opened:
    // the run must then not go on without it.
    StateLock(const std::string& folder, const WaitTold& told, std::chrono::milliseconds limit = kLockWaitLimit);
    // Removes the lock file, then lets it go: a run that waited for it
    // takes a file of its own.
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    bool Held() const { return handle_ != -1; }
    // Whether it was let go of too late: the limit ran out.
    bool GaveUp() const { return gaveUp_; }

private:
    // One try at the lock, of the platform's own file.
    enum class Try { Held, Busy, Refused };
    Try TryOnce();

    std::string path_;
    long long handle_ = -1;
    bool gaveUp_ = false;
};

}  // namespace quenlit::platform
