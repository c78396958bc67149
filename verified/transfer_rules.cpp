/*
 * Turns the floor rate into one deadline for a line's transfers: the first one fixes end_, and
 * later ones get what remains.
 */
#include "transfer_rules.h"

namespace quenlit {

std::optional<std::chrono::milliseconds> TransferTimeAllowed(std::int64_t bytes, std::int64_t floorRate,
                                                             std::chrono::milliseconds base) {
    if (floorRate <= 0) return std::nullopt;
    return base + TimeAtRate(bytes, floorRate);
}

std::optional<std::chrono::milliseconds> LineBudget::TakeNow() {
    if (!allowed_) return std::nullopt;
    const Clock::time_point now = Clock::now();
    if (!started_) Began(now);
    // Past the end this is zero, not nothing, because nothing means no deadline.
    return std::chrono::duration_cast<std::chrono::milliseconds>(end_ > now ? end_ - now : Clock::duration{});
}

std::optional<std::chrono::milliseconds> LineBudget::Ahead() {
    if (!allowed_ || !started_) return allowed_;
    return TakeNow();
}

void LineBudget::Began(std::optional<Clock::time_point> began) {
    // Once started, end_ stays put, so a later try cannot extend the budget.
    if (!allowed_ || started_ || !began) return;
    started_ = true;
    end_ = *began + *allowed_;
}

bool LineBudget::Spent() const { return started_ && Clock::now() >= end_; }

}  // namespace quenlit
