// The one clock read of the test programs that run on a clock of the tests'
// own (see test_clock.c): the shipped programs' source, with its test hook on.
#define QUENLIT_TEST_CLOCK_LIBRARY "quenlit-test-clock.dll"
#include "clock_windows.cpp"
