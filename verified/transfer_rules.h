#pragma once
// How every transfer of a verified run goes out: through the run's proxy
// settings, and within a deadline computed from the bytes it may bring.

#include <chrono>
#include <cstdint>
#include <optional>

#include "http_client.h"

namespace quenlit {

// Every transfer may take this long, whatever its size.
inline constexpr std::chrono::milliseconds kTransferBaseAllowance{60000};

// `base` plus `bytes` at `floorRate` bytes per second; none with a floor of 0.
std::optional<std::chrono::milliseconds> TransferTimeAllowed(std::int64_t bytes, std::int64_t floorRate,
                                                             std::chrono::milliseconds base = kTransferBaseAllowance);

struct TransferRules {
    const ProxySettings& Proxies;
    // Bytes per second (QUENLIT_MIN_RATE); 0: no deadline.
    std::int64_t FloorRate = 0;
    // What any transfer may take besides; shorter only in test builds.
    std::chrono::milliseconds BaseAllowance = kTransferBaseAllowance;

    // The watch of a transfer of at most `maxBytes`, the time it may take
    // computed from `expectedBytes` (what a continued file still lacks).
    BodyWatch WatchFor(std::int64_t maxBytes, std::int64_t expectedBytes) const {
        BodyWatch watch;
        watch.MaxBytes = maxBytes;
        watch.TimeAllowed = TransferTimeAllowed(expectedBytes, FloorRate, BaseAllowance);
        return watch;
    }
};

}  // namespace quenlit
