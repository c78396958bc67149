/*
 * Turns a byte count and a floor rate into a time limit in milliseconds, rounded down.
 */
#include "transfer_rules.h"

#include <limits>

namespace quenlit {

std::optional<std::chrono::milliseconds> TransferTimeAllowed(std::int64_t bytes, std::int64_t floorRate,
                                                             std::chrono::milliseconds base) {
    if (floorRate <= 0) return std::nullopt;
    if (bytes < 0) bytes = 0;
    // Whole seconds first, so that no size overflows the product.
    const std::int64_t seconds = bytes / floorRate;
    // 2500 bytes at 1000 per second give 2 seconds above and 500 ms here.
    const std::int64_t restMs = (bytes % floorRate) * 1000 / floorRate;
    constexpr std::int64_t kMostSeconds = std::numeric_limits<std::int64_t>::max() / 1000 / 2;
    // Half the millisecond range stays free for adding base below.
    if (seconds > kMostSeconds) return std::chrono::milliseconds(kMostSeconds * 1000);
    return base + std::chrono::milliseconds(seconds * 1000 + restMs);
}

}  // namespace quenlit
