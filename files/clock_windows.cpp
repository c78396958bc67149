#include <windows.h>

#include "files.h"

namespace quenlit::files {

namespace {

#ifdef QUENLIT_TEST_CLOCK_LIBRARY
// Test programs only, never the shipped ones: a library of this name, when
// one can be loaded, reads the clock instead, so that a run under Wine can
// be moved past 2038 (Wine's own clock is the Linux one).
bool ReadTestClock(FILETIME& now) {
    const HMODULE library = ::LoadLibraryA(QUENLIT_TEST_CLOCK_LIBRARY);
    if (library == nullptr) return false;
    using Read = void (*)(FILETIME*);
    Read read = nullptr;
    // Through the generic function type, which may be cast to any other.
    if (const FARPROC symbol = ::GetProcAddress(library, "QuenlitClock"))
        read = reinterpret_cast<Read>(reinterpret_cast<void (*)()>(symbol));
    if (read != nullptr) read(&now);
    ::FreeLibrary(library);
    return read != nullptr;
}
#endif

void ReadClock(FILETIME& now) {
#ifdef QUENLIT_TEST_CLOCK_LIBRARY
    if (ReadTestClock(now)) return;
#endif
    ::GetSystemTimeAsFileTime(&now);
}

}  // namespace

std::uint64_t ClockSeconds() {
    // 100-nanosecond steps since 1601-01-01, in 64 bits.
    constexpr std::uint64_t kStepsPerSecond = 10000000;
    constexpr std::uint64_t kStepsTo1970 = 116444736000000000;
    FILETIME now {};
    ReadClock(now);
    const std::uint64_t steps = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    if (steps < kStepsTo1970) return 0;
    return (steps - kStepsTo1970) / kStepsPerSecond;
}

}  // namespace quenlit::files
