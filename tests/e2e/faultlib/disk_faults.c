/* Preloaded into the updater by the end-to-end runner to make file operations
 * fail for chosen paths, which permissions cannot arrange for a test that
 * runs as root. Each variable holds fnmatch(3) patterns of absolute paths, one
 * per line; an operation on a matching path fails with the errno shown:
 *
 *   QUENLIT_FAULT_CREATE  creating a file, or opening one for writing
 *                         (mkstemp and its relatives match their template)  EACCES
 *   QUENLIT_FAULT_WRITE   writing to an open file of that path              ENOSPC
 *   QUENLIT_FAULT_FULL_AFTER_18MIB the same once 18 MiB have been written to
 *                         such a file (a disk that fills up part-way)       ENOSPC
 *   QUENLIT_FAULT_CLOSE   closing it (the descriptor is freed all the same) EIO
 *   QUENLIT_FAULT_FSYNC   forcing a file's or a folder's bytes to the disk EIO
 *   QUENLIT_FAULT_RENAME  renaming from or onto the path                    EACCES
 *   QUENLIT_FAULT_UNLINK  deleting the path                                 EACCES
 *   QUENLIT_FAULT_ACCESS  asking whether the path may be written            EACCES
 *   QUENLIT_FAULT_LINK    a hard link from or to the path, as on a file
 *                         system that has none                            EPERM
 *
 * Two more hold the program in the middle of a save instead, so that a test
 * can kill it there or run another program beside it: a write to a matching
 * path (QUENLIT_FAULT_STALL_WRITE) or a rename from one
 * (QUENLIT_FAULT_STALL_RENAME) first creates the file that QUENLIT_STALL_MARK
 * names, then waits 60 seconds before it goes on.
 *
 * Everything else goes on to the C library unchanged. */

#undef _FORTIFY_SOURCE
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* The checking entry points of fortified builds; glibc declares them only
 * when fortification is on. */
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);

static void *next_symbol(const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    /* Going on without the real function would only fail later and obscurely. */
    if (symbol == NULL) abort();
    return symbol;
}

/* Function and object pointers do not convert in ISO C; the bytes do. */
#define NEXT(pointer, name)                                   \
    do {                                                      \
        if ((pointer) == NULL) {                              \
            void *symbol_ = next_symbol(name);                \
            memcpy(&(pointer), &symbol_, sizeof(pointer));    \
        }                                                     \
    } while (0)

static int matches_absolute(const char *variable, const char *path) {
    const char *patterns = getenv(variable);
    if (patterns == NULL || path == NULL) return 0;
    while (*patterns != '\0') {
        const char *end = strchr(patterns, '\n');
        size_t length = end != NULL ? (size_t)(end - patterns) : strlen(patterns);
        char pattern[PATH_MAX];
        if (length > 0 && length < sizeof pattern) {
            memcpy(pattern, patterns, length);
            pattern[length] = '\0';
            if (fnmatch(pattern, path, 0) == 0) return 1;
        }
        patterns += length;
        if (*patterns == '\n') ++patterns;
    }
    return 0;
}

/* Whether `path`, taken relative to `dirfd` as the *at calls do, matches. */
static int matches_at(const char *variable, int dirfd, const char *path) {
    if (path == NULL || getenv(variable) == NULL) return 0;
    const int saved = errno;
    char full[PATH_MAX * 2];
    int found = 0;
    if (path[0] == '/') {
        found = matches_absolute(variable, path);
    } else {
        char base[PATH_MAX];
        int have_base = 0;
        if (dirfd == AT_FDCWD) {
            have_base = getcwd(base, sizeof base) != NULL;
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            const ssize_t length = readlink(link, base, sizeof base - 1);
            if (length > 0) {
                base[length] = '\0';
                have_base = 1;
            }
        }
        if (have_base) {
            snprintf(full, sizeof full, "%s/%s", base, path);
            found = matches_absolute(variable, full);
        }
    }
    errno = saved;
    return found;
}

static int matches_path(const char *variable, const char *path) { return matches_at(variable, AT_FDCWD, path); }

static int matches_fd(const char *variable, int fd) {
    if (getenv(variable) == NULL) return 0;
    const int saved = errno;
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    int found = 0;
    if (length > 0) {
        path[length] = '\0';
        found = matches_absolute(variable, path);
    }
    errno = saved;
    return found;
}

static void stall(void) {
    const char *mark = getenv("QUENLIT_STALL_MARK");
    if (mark != NULL) {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    /* Bounded, so that a program nobody kills still ends. */
    for (int second = 0; second < 60; ++second) sleep(1);
}

static int fail(int error) {
    errno = error;
    return -1;
}

static int creates(int flags) { return (flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC)) != 0; }

static mode_t mode_argument(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
}


typedef int (*open_function)(const char *, int, ...);
typedef int (*openat_function)(int, const char *, int, ...);

#define DEFINE_OPEN(name)                                                      \
    int name(const char *path, int flags, ...) {                              \
        static open_function real;                                            \
        NEXT(real, #name);                                                    \
        va_list arguments;                                                    \
        va_start(arguments, flags);                                           \
        const mode_t mode = mode_argument(flags, arguments);                  \
        va_end(arguments);                                                    \
        if (creates(flags) && matches_path("QUENLIT_FAULT_CREATE", path))     \
            return fail(EACCES);                                              \
        return real(path, flags, mode);                                       \
    }

#define DEFINE_OPENAT(name)                                                    \
    int name(int dirfd, const char *path, int flags, ...) {                   \
        static openat_function real;                                          \
        NEXT(real, #name);                                                    \
        va_list arguments;                                                    \
        va_start(arguments, flags);                                           \
        const mode_t mode = mode_argument(flags, arguments);                  \
        va_end(arguments);                                                    \
        if (creates(flags) && matches_at("QUENLIT_FAULT_CREATE", dirfd, path)) \
            return fail(EACCES);                                              \
        return real(dirfd, path, flags, mode);                                \
    }

DEFINE_OPEN(open)
DEFINE_OPEN(open64)
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

#define DEFINE_OPEN_2(name)                                                    \
    int name(const char *path, int flags) {                                   \
        static int (*real)(const char *, int);                                \
        NEXT(real, #name);                                                    \
        if (creates(flags) && matches_path("QUENLIT_FAULT_CREATE", path))     \
            return fail(EACCES);                                              \
        return real(path, flags);                                             \
    }

#define DEFINE_OPENAT_2(name)                                                  \
    int name(int dirfd, const char *path, int flags) {                        \
        static int (*real)(int, const char *, int);                           \
        NEXT(real, #name);                                                    \
        if (creates(flags) && matches_at("QUENLIT_FAULT_CREATE", dirfd, path)) \
            return fail(EACCES);                                              \
        return real(dirfd, path, flags);                                      \
    }

DEFINE_OPEN_2(__open_2)
DEFINE_OPEN_2(__open64_2)
DEFINE_OPENAT_2(__openat_2)
DEFINE_OPENAT_2(__openat64_2)

#define DEFINE_CREAT(name)                                                     \
    int name(const char *path, mode_t mode) {                                 \
        static int (*real)(const char *, mode_t);                             \
        NEXT(real, #name);                                                    \
        if (matches_path("QUENLIT_FAULT_CREATE", path)) return fail(EACCES);  \
        return real(path, mode);                                              \
    }

DEFINE_CREAT(creat)
DEFINE_CREAT(creat64)

#define DEFINE_MKSTEMP(name)                                                   \
    int name(char *pattern) {                                                 \
        static int (*real)(char *);                                           \
        NEXT(real, #name);                                                    \
        if (matches_path("QUENLIT_FAULT_CREATE", pattern)) return fail(EACCES); \
        return real(pattern);                                                 \
    }

#define DEFINE_MKOSTEMP(name)                                                  \
    int name(char *pattern, int flags) {                                      \
        static int (*real)(char *, int);                                      \
        NEXT(real, #name);                                                    \
        if (matches_path("QUENLIT_FAULT_CREATE", pattern)) return fail(EACCES); \
        return real(pattern, flags);                                          \
    }

#define DEFINE_MKSTEMPS(name)                                                  \
    int name(char *pattern, int suffix) {                                     \
        static int (*real)(char *, int);                                      \
        NEXT(real, #name);                                                    \
        if (matches_path("QUENLIT_FAULT_CREATE", pattern)) return fail(EACCES); \
        return real(pattern, suffix);                                         \
    }

#define DEFINE_MKOSTEMPS(name)                                                 \
    int name(char *pattern, int suffix, int flags) {                          \
        static int (*real)(char *, int, int);                                 \
        NEXT(real, #name);                                                    \
        if (matches_path("QUENLIT_FAULT_CREATE", pattern)) return fail(EACCES); \
        return real(pattern, suffix, flags);                                  \
    }

DEFINE_MKSTEMP(mkstemp)
DEFINE_MKSTEMP(mkstemp64)
DEFINE_MKOSTEMP(mkostemp)
DEFINE_MKOSTEMP(mkostemp64)
DEFINE_MKSTEMPS(mkstemps)
DEFINE_MKSTEMPS(mkstemps64)
DEFINE_MKOSTEMPS(mkostemps)
DEFINE_MKOSTEMPS(mkostemps64)

#define DEFINE_FOPEN(name)                                                     \
    FILE *name(const char *path, const char *mode) {                          \
        static FILE *(*real)(const char *, const char *);                     \
        NEXT(real, #name);                                                    \
        if (mode != NULL && strpbrk(mode, "wa+") != NULL &&                   \
            matches_path("QUENLIT_FAULT_CREATE", path)) {                     \
            errno = EACCES;                                                   \
            return NULL;                                                      \
        }                                                                     \
        return real(path, mode);                                              \
    }

DEFINE_FOPEN(fopen)
DEFINE_FOPEN(fopen64)


/* What the disk of QUENLIT_FAULT_FULL_AFTER_18MIB still takes for each file,
 * told by its inode (descriptor numbers come back): a file of its own for
 * each download, also when several are written at once from other threads. */
#define ROOM_FILES 64
static struct { ino_t file; size_t left; } rooms[ROOM_FILES];
static int room_count;
static size_t room_none;
static pthread_mutex_t room_lock = PTHREAD_MUTEX_INITIALIZER;

/* Called with room_lock held. */
static size_t *room_for(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return &room_none;
    for (int i = 0; i < room_count; ++i)
        if (rooms[i].file == info.st_ino) return &rooms[i].left;
    /* The oldest file's entry goes when the table is full. */
    const int slot = room_count < ROOM_FILES ? room_count++ : 0;
    rooms[slot].file = info.st_ino;
    rooms[slot].left = (size_t)18 << 20;
    return &rooms[slot].left;
}

ssize_t write(int fd, const void *data, size_t size) {
    static ssize_t (*real)(int, const void *, size_t);
    NEXT(real, "write");
    if (matches_fd("QUENLIT_FAULT_WRITE", fd)) return fail(ENOSPC);
    if (matches_fd("QUENLIT_FAULT_STALL_WRITE", fd)) stall();
    if (size > 0 && matches_fd("QUENLIT_FAULT_FULL_AFTER_18MIB", fd)) {
        pthread_mutex_lock(&room_lock);
        size_t *room = room_for(fd);
        if (*room == 0) {
            pthread_mutex_unlock(&room_lock);
            return fail(ENOSPC);
        }
        if (size > *room) size = *room;
        const ssize_t written = real(fd, data, size);
        if (written > 0) *room -= (size_t)written;
        pthread_mutex_unlock(&room_lock);
        return written;
    }
    return real(fd, data, size);
}

ssize_t writev(int fd, const struct iovec *parts, int count) {
    static ssize_t (*real)(int, const struct iovec *, int);
    NEXT(real, "writev");
    if (matches_fd("QUENLIT_FAULT_WRITE", fd)) return fail(ENOSPC);
    return real(fd, parts, count);
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
    static ssize_t (*real)(int, const void *, size_t, off_t);
    NEXT(real, "pwrite");
    if (matches_fd("QUENLIT_FAULT_WRITE", fd)) return fail(ENOSPC);
    return real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset) {
    static ssize_t (*real)(int, const void *, size_t, off64_t);
    NEXT(real, "pwrite64");
    if (matches_fd("QUENLIT_FAULT_WRITE", fd)) return fail(ENOSPC);
    return real(fd, data, size, offset);
}

int close(int fd) {
    static int (*real)(int);
    NEXT(real, "close");
    const int failing = matches_fd("QUENLIT_FAULT_CLOSE", fd);
    const int result = real(fd);
    return failing && result == 0 ? fail(EIO) : result;
}

int fsync(int fd) {
    static int (*real)(int);
    NEXT(real, "fsync");
    if (matches_fd("QUENLIT_FAULT_FSYNC", fd)) return fail(EIO);
    return real(fd);
}

int rename(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    NEXT(real, "rename");
    if (matches_path("QUENLIT_FAULT_RENAME", from) || matches_path("QUENLIT_FAULT_RENAME", to)) return fail(EACCES);
    if (matches_path("QUENLIT_FAULT_STALL_RENAME", from)) stall();
    return real(from, to);
}

int renameat(int fromdir, const char *from, int todir, const char *to) {
    static int (*real)(int, const char *, int, const char *);
    NEXT(real, "renameat");
    if (matches_at("QUENLIT_FAULT_RENAME", fromdir, from) || matches_at("QUENLIT_FAULT_RENAME", todir, to))
        return fail(EACCES);
    return real(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned int flags) {
    static int (*real)(int, const char *, int, const char *, unsigned int);
    NEXT(real, "renameat2");
    if (matches_at("QUENLIT_FAULT_RENAME", fromdir, from) || matches_at("QUENLIT_FAULT_RENAME", todir, to))
        return fail(EACCES);
    return real(fromdir, from, todir, to, flags);
}

int link(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    NEXT(real, "link");
    if (matches_path("QUENLIT_FAULT_LINK", from) || matches_path("QUENLIT_FAULT_LINK", to)) return fail(EPERM);
    return real(from, to);
}

int linkat(int fromdir, const char *from, int todir, const char *to, int flags) {
    static int (*real)(int, const char *, int, const char *, int);
    NEXT(real, "linkat");
    if (matches_at("QUENLIT_FAULT_LINK", fromdir, from) || matches_at("QUENLIT_FAULT_LINK", todir, to))
        return fail(EPERM);
    return real(fromdir, from, todir, to, flags);
}

int access(const char *path, int mode) {
    static int (*real)(const char *, int);
    NEXT(real, "access");
    if ((mode & W_OK) != 0 && matches_path("QUENLIT_FAULT_ACCESS", path)) return fail(EACCES);
    return real(path, mode);
}

int unlink(const char *path) {
    static int (*real)(const char *);
    NEXT(real, "unlink");
    if (matches_path("QUENLIT_FAULT_UNLINK", path)) return fail(EACCES);
    return real(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
    static int (*real)(int, const char *, int);
    NEXT(real, "unlinkat");
    if ((flags & AT_REMOVEDIR) == 0 && matches_at("QUENLIT_FAULT_UNLINK", dirfd, path)) return fail(EACCES);
    return real(dirfd, path, flags);
}

int remove(const char *path) {
    static int (*real)(const char *);
    NEXT(real, "remove");
    if (matches_path("QUENLIT_FAULT_UNLINK", path)) return fail(EACCES);
    return real(path);
}
