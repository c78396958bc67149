#include <windows.h>

#include "files.h"

namespace quenlit::files {

std::uint64_t ClockSeconds() {
    // 100-nanosecond steps since 1601-01-01, in 64 bits.
    constexpr std::uint64_t kStepsPerSecond = 10000000;
    constexpr std::uint64_t kStepsTo1970 = 116444736000000000;
    FILETIME now {};
    ::GetSystemTimeAsFileTime(&now);
    const std::uint64_t steps = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    if (steps < kStepsTo1970) return 0;
    return (steps - kStepsTo1970) / kStepsPerSecond;
}

}  // namespace quenlit::files
