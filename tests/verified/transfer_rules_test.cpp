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
    const BodyWatch watch = rules.WatchFor(50000, 20000);
    EXPECT_EQ(watch.MaxBytes, 50000);
    EXPECT_EQ(watch.TimeAllowed, milliseconds(80000));
    // Every transfer keeps the floor, past the same base.
    EXPECT_EQ(watch.FloorRate, 1000);
    EXPECT_EQ(watch.FloorGrace, kTransferBaseAllowance);
    const TransferRules off{proxies, 0};
    EXPECT_FALSE(off.WatchFor(50000, 50000).TimeAllowed.has_value());
    EXPECT_EQ(off.WatchFor(50000, 50000).FloorRate, 0);
}

// One line's transfers draw on one time: the first starts it, the later
// ones get what is left, and a transfer queued ahead gets it all from its own start.
TEST(TransferRulesTest, ALineBudgetIsOneTimeForAllItsTransfers) {
    const ProxySettings proxies;
    const TransferRules rules{proxies, 1000};
    const auto now = LineBudget::Clock::now();
    {
        LineBudget budget(2000, rules);
        EXPECT_EQ(budget.Ahead(), milliseconds(62000));
        EXPECT_FALSE(budget.Spent());
        budget.Began(now - std::chrono::seconds(10));
        // Generous: the clock moves on between the lines.
        const std::optional<milliseconds> left = budget.TakeNow();
        ASSERT_TRUE(left.has_value());
        EXPECT_LE(*left, milliseconds(52000));
        EXPECT_GT(*left, milliseconds(40000));
        EXPECT_LE(*budget.Ahead(), *left);
        // A later start moves nothing.
        budget.Began(now);
        EXPECT_LE(*budget.TakeNow(), milliseconds(52000));
    }
    {
        LineBudget budget(2000, rules);
        budget.Began(now - std::chrono::seconds(63));
        EXPECT_TRUE(budget.Spent());
        EXPECT_EQ(budget.TakeNow(), milliseconds(0));
    }
    {
        LineBudget budget(2000, rules);
        budget.Began(std::nullopt);
        EXPECT_FALSE(budget.Spent());
        EXPECT_EQ(budget.Ahead(), milliseconds(62000));
        // The first transfer made now starts it.
        EXPECT_GT(*budget.TakeNow(), milliseconds(50000));
        EXPECT_LT(*budget.Ahead(), milliseconds(62001));
    }
    LineBudget off(2000, TransferRules{proxies, 0});
    EXPECT_FALSE(off.TakeNow().has_value());
    EXPECT_FALSE(off.Spent());
}

}  // namespace
}  // namespace quenlit
