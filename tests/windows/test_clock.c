/* The clock of the test programs built with a test clock: the Unix seconds
 * in QUENLIT_TEST_CLOCK, as Windows counts them (100 ns steps since 1601);
 * without that variable, the system's. */
#include <windows.h>

#include <stdlib.h>

__declspec(dllexport) void QuenlitClock(FILETIME *now);

void QuenlitClock(FILETIME *now) {
    char text[32];
    const DWORD length = GetEnvironmentVariableA("QUENLIT_TEST_CLOCK", text, sizeof text);
    if (length == 0 || length >= sizeof text) {
        GetSystemTimeAsFileTime(now);
        return;
    }
    const unsigned long long steps = (_strtoui64(text, NULL, 10) + 11644473600ULL) * 10000000ULL;
    now->dwLowDateTime = (DWORD)steps;
    now->dwHighDateTime = (DWORD)(steps >> 32);
}
