/* A library for the Windows checks to load beside the updater: the updater
 * must replace it while another program has it loaded. */

#include <windows.h>

__declspec(dllexport) int quenlit_test_library_answer(void) { return 42; }
