#include <gtest/gtest.h>

#include <chrono>

#include "state_lock.h"

namespace quenlit::platform {
namespace {

using std::chrono::milliseconds;

// A run held up by another says so once, after a second, and gives up at
// its limit (10 minutes unless a test build shortens it).
TEST(StateLockWait, TellsOnceAfterASecondAndGivesUpAtTheLimit) {
    const struct {
        milliseconds waited;
        bool told;
        milliseconds limit;
        LockWaitStep step;
    } cases[] = {
        {milliseconds(0), false, kLockWaitLimit, LockWaitStep::Wait},
        {milliseconds(999), false, kLockWaitLimit, LockWaitStep::Wait},
        {milliseconds(1000), false, kLockWaitLimit, LockWaitStep::Tell},
        {milliseconds(1000), true, kLockWaitLimit, LockWaitStep::Wait},
        {milliseconds(599999), true, kLockWaitLimit, LockWaitStep::Wait},
        {milliseconds(600000), true, kLockWaitLimit, LockWaitStep::GiveUp},
        {milliseconds(600000), false, kLockWaitLimit, LockWaitStep::GiveUp},
        {milliseconds(2999), true, milliseconds(3000), LockWaitStep::Wait},
        {milliseconds(3000), true, milliseconds(3000), LockWaitStep::GiveUp},
    };
    EXPECT_EQ(kLockWaitLimit, std::chrono::minutes(10));
    for (const auto& c : cases) {
        EXPECT_EQ(NextLockWaitStep(c.waited, c.told, c.limit), c.step) << c.waited.count() << " " << c.told;
    }
}

}  // namespace
}  // namespace quenlit::platform
