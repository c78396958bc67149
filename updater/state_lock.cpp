#include "state_lock.h"

#include <thread>

#include "file_names.h"

namespace quenlit::platform {

namespace {

// How long a run waits between its tries at a lock another run holds.
constexpr std::chrono::milliseconds kRetry{50};

}  // namespace

LockWaitStep NextLockWaitStep(std::chrono::milliseconds waited, bool told, std::chrono::milliseconds limit) {
    if (waited >= limit) return LockWaitStep::GiveUp;
    if (!told && waited >= kLockWaitTold) return LockWaitStep::Tell;
    return LockWaitStep::Wait;
}

StateLock::StateLock(const std::string& folder, const WaitTold& told, std::chrono::milliseconds limit) {
    if (folder.empty()) return;
    path_ = folder + std::string(kStateLockFileName);
    const auto start = std::chrono::steady_clock::now();
    for (bool toldAlready = false;;) {
        if (TryOnce() != Try::Busy) return;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        switch (NextLockWaitStep(waited, toldAlready, limit)) {
            case LockWaitStep::GiveUp:
                gaveUp_ = true;
                return;
            case LockWaitStep::Tell:
                toldAlready = true;
                if (told) told(path_);
                break;
            case LockWaitStep::Wait:
                break;
        }
        std::this_thread::sleep_for(kRetry);
    }
}

}  // namespace quenlit::platform
