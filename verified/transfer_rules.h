#pragma once
// How every transfer of a verified run goes out: through the run's proxy
// settings, at a pace no lower than the floor rate, and within a deadline:
// its own for the list and the key files, its line's budget for a file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "http_client.h"

namespace quenlit {

// Every transfer may take this long, whatever its size.
inline constexpr std::chrono::milliseconds kTransferBaseAllowance{60000};
// A file of this many bytes or more is fetched in ranges over several
// connections at once, where downloads at once are allowed.
inline constexpr std::int64_t kRangedFrom = std::int64_t{16} << 20;

// `base` plus `bytes` at `floorRate` bytes per second; none with a floor of 0.
std::optional<std::chrono::milliseconds> TransferTimeAllowed(std::int64_t bytes, std::int64_t floorRate,
                                                             std::chrono::milliseconds base = kTransferBaseAllowance);

class LineBudget;

struct TransferRules {
    const ProxySettings& Proxies;
    // Bytes per second (QUENLIT_MIN_RATE); 0: no deadline, no floor.
    std::int64_t FloorRate = 0;
    // What any transfer may take besides; shorter only in test builds.
    std::chrono::milliseconds BaseAllowance = kTransferBaseAllowance;
    // The smallest file fetched in ranges at once; smaller only in test builds.
    std::int64_t RangedFrom = kRangedFrom;
    // Downloads at once (the setting), which a file's ranges share.
    std::size_t InFlight = 1;

    // The watch of a transfer of at most `maxBytes`, the time it may take
    // computed from `expectedBytes`.
    BodyWatch WatchFor(std::int64_t maxBytes, std::int64_t expectedBytes) const {
        return WatchWithin(maxBytes, TransferTimeAllowed(expectedBytes, FloorRate, BaseAllowance));
    }
    // The watch of a transfer of at most `maxBytes` that may take `allowed`
    // (a line's budget: see LineBudget).
    BodyWatch WatchWithin(std::int64_t maxBytes, std::optional<std::chrono::milliseconds> allowed) const {
        BodyWatch watch;
        watch.MaxBytes = maxBytes;
        watch.TimeAllowed = allowed;
        watch.FloorRate = FloorRate;
        watch.FloorGrace = BaseAllowance;
        return watch;
    }
};

// The time that all tries and requests of one listed line share: the base
// plus the bytes that travel (the compressed ones of a compressed file) at
// the floor rate, counted from the start of the line's first transfer. A
// small value handed down to every step that fetches for the line.
class LineBudget {
public:
    using Clock = std::chrono::steady_clock;

    LineBudget(std::int64_t wireBytes, const TransferRules& rules)
        : allowed_(TransferTimeAllowed(wireBytes, rules.FloorRate, rules.BaseAllowance)) {}

    // What a transfer that begins now may take; the first starts the clock.
    std::optional<std::chrono::milliseconds> TakeNow();
    // What a transfer begun later (queued on the pool) may take from its
    // own start, when the clock has not started yet; Began then starts it.
    std::optional<std::chrono::milliseconds> Ahead();
    // A transfer of the line began at `began` (none: it never ran).
    void Began(std::optional<Clock::time_point> began);
    // Whether the line's time has run out.
    bool Spent() const;

private:
    std::optional<std::chrono::milliseconds> allowed_;
    bool started_ = false;
    Clock::time_point end_{};
};

}  // namespace quenlit
