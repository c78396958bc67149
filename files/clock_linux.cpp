/*
 * Reads the system's realtime clock as whole Unix seconds, dropping the nanoseconds.
 */
#include <time.h>

#include "files.h"

namespace quenlit::files {

std::uint64_t ClockSeconds() {
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec);
}

}  // namespace quenlit::files
