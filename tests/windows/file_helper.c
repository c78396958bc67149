/* A helper of the Windows checks, run under Wine beside the updater:
 *   file_helper hold PATH SHARING  opens PATH for reading with the sharing
 *                                  given as letters (r read, w write,
 *                                  d delete; "-" none)
 *   file_helper load PATH          loads the library at PATH
 *   file_helper short PATH         prints the short (8.3) name of PATH's
 *                                  last part and ends
 * hold and load print "ready" once done and keep the file until their
 * standard input ends, so that a check can run the updater meanwhile. */

#include <windows.h>

#include <stdio.h>
#include <string.h>

static void wait_for_end_of_input(void) {
    char buffer[64];
    DWORD got = 0;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    while (ReadFile(input, buffer, sizeof buffer, &got, NULL) && got > 0) {
    }
}

static DWORD sharing_of(const char *letters) {
    DWORD sharing = 0;
    if (strchr(letters, 'r') != NULL) sharing |= FILE_SHARE_READ;
    if (strchr(letters, 'w') != NULL) sharing |= FILE_SHARE_WRITE;
    if (strchr(letters, 'd') != NULL) sharing |= FILE_SHARE_DELETE;
    return sharing;
}

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "hold") == 0) {
        const HANDLE file = CreateFileA(argv[2], GENERIC_READ, sharing_of(argv[3]), NULL, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "cannot open %s: error %lu\n", argv[2], (unsigned long)GetLastError());
            return 1;
        }
        printf("ready\n");
        fflush(stdout);
        wait_for_end_of_input();
        CloseHandle(file);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "load") == 0) {
        const HMODULE library = LoadLibraryA(argv[2]);
        if (library == NULL) {
            fprintf(stderr, "cannot load %s: error %lu\n", argv[2], (unsigned long)GetLastError());
            return 1;
        }
        printf("ready\n");
        fflush(stdout);
        wait_for_end_of_input();
        FreeLibrary(library);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "short") == 0) {
        char path[MAX_PATH];
        const DWORD length = GetShortPathNameA(argv[2], path, sizeof path);
        if (length == 0 || length >= sizeof path) return 1;
        const char *cut = strrchr(path, '\\');
        printf("%s\n", cut != NULL ? cut + 1 : path);
        return 0;
    }
    fprintf(stderr, "usage: file_helper hold PATH SHARING | load PATH | short PATH\n");
    return 2;
}
