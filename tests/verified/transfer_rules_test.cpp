/*
 * Checks the time a transfer is allowed for its size and the bounds a watch on a body gets from
 * the rules. The time is a fixed base plus the bytes divided by a floor rate in bytes a second,
 * and a floor rate of 0 gives no deadline at all. The watch test goes through TransferRules and
 * expects the same arithmetic, applied to the bytes still to come.
 */
#include "transfer_rules.h"

#include <gtest/gtest.h>

#include <limits>

namespace quenlit {
namespace {

using std::chrono::milliseconds;

// Fractions of a millisecond are dropped: 1 byte at 3 a second is 333.3 ms and gives 60333. A
// negative size counts as 0 bytes.
TEST(TransferRulesTest, TheDeadlineIsAMinutePlusTheBytesAtTheFloorRate) {
    const struct {
        std::int64_t bytes, floorRate;
        std::optional<milliseconds> allowed;
    } cases[] = {
        {0, 4096, milliseconds(60000)},
        {4096, 4096, milliseconds(61000)},
        {300000, 4096, milliseconds(60000 + 73242)},  // 73.2421875 s
        {1, 3, milliseconds(60333)},
        {-5, 4096, milliseconds(60000)},
        {1 << 20, 0, std::nullopt},  // a floor of 0 turns the deadline off
        {0, 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TransferTimeAllowed(c.bytes, c.floorRate), c.allowed) << c.bytes << " bytes at " << c.floorRate;
    // No size overflows the product: the largest still gives a long, positive time.
    EXPECT_EQ(TransferTimeAllowed(2000, 1000, milliseconds(500)), milliseconds(2500));
    // Multiplying this size by 1000 to get milliseconds would not fit in 64 bits.
    const std::optional<milliseconds> largest = TransferTimeAllowed(std::numeric_limits<std::int64_t>::max(), 1);
    ASSERT_TRUE(largest.has_value());
    EXPECT_GT(largest->count(), std::int64_t{1} << 40);
}

TEST(TransferRulesTest, AWatchBoundsTheBytesAndTimesWhatIsStillToCome) {
    const ProxySettings proxies;
    const TransferRules rules{proxies, 1000};
    // The first number becomes the byte limit and the second sets the time: 20000 bytes at 1000 a
    // second are 20 s on top of the minute, so 80000 ms.
    const BodyWatch watch = rules.WatchFor(50000, 20000);
    EXPECT_EQ(watch.MaxBytes, 50000);
    EXPECT_EQ(watch.TimeAllowed, milliseconds(80000));
    const TransferRules off{proxies, 0};
    EXPECT_FALSE(off.WatchFor(50000, 50000).TimeAllowed.has_value());
}

}  // namespace
}  // namespace quenlit
