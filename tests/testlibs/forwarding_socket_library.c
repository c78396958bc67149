/* A socket library for the binding tests: it defines the socket calls itself
 * and hands each one on to the C library, so the binder finds them in this
 * file and not in a dependency. getnameinfo is left out on purpose: a library
 * with getaddrinfo and freeaddrinfo but without it must be resolved through
 * the host-by-name calls.
 *
 * Built with QUENLIT_RECORD_STARTUP it also defines the Winsock start-up and
 * cleanup calls, which append one line each to the file named by the
 * environment variable QUENLIT_CALL_LOG, so a test can see when and how often
 * the program made them.
 *
 * Built with QUENLIT_TEST_NET it has getnameinfo as well (so the address-info
 * path is taken) and stands in for two things a test cannot arrange on a
 * shared machine:
 *   QUENLIT_TEST_HOSTS  "name=address,..." : each name resolves to that IPv4
 *                       address only; its IPv6 lookups find nothing
 *   QUENLIT_TEST_PORT80 a port number: a connection to port 80 of a loopback
 *                       address goes to this port of the same address, so a
 *                       test never depends on what listens on port 80 */

#define _DEFAULT_SOURCE

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

/* Every forwarded call: result type, name, parameters, arguments. The name
 * is written in parentheses where it is defined, because the C library's
 * headers may make htons and its kin function-like macros. */
#define QUENLIT_FORWARDED_CALLS(X)                                                                    \
    X(int, accept, (int fd, struct sockaddr *address, socklen_t *length), (fd, address, length))     \
    X(int, bind, (int fd, const struct sockaddr *address, socklen_t length), (fd, address, length))  \
    X(int, getpeername, (int fd, struct sockaddr *address, socklen_t *length), (fd, address, length)) \
    X(int, getsockname, (int fd, struct sockaddr *address, socklen_t *length), (fd, address, length)) \
    X(int, getsockopt, (int fd, int level, int name, void *value, socklen_t *length),                \
      (fd, level, name, value, length))                                                              \
    X(uint32_t, htonl, (uint32_t value), (value))                                                    \
    X(uint16_t, htons, (uint16_t value), (value))                                                    \
    X(in_addr_t, inet_addr, (const char *text), (text))                                              \
    X(char *, inet_ntoa, (struct in_addr address), (address))                                        \
    X(int, listen, (int fd, int backlog), (fd, backlog))                                             \
    X(uint32_t, ntohl, (uint32_t value), (value))                                                    \
    X(uint16_t, ntohs, (uint16_t value), (value))                                                    \
    X(ssize_t, recv, (int fd, void *buffer, size_t length, int flags), (fd, buffer, length, flags))  \
    X(ssize_t, recvfrom,                                                                             \
      (int fd, void *buffer, size_t length, int flags, struct sockaddr *from, socklen_t *fromLength), \
      (fd, buffer, length, flags, from, fromLength))                                                 \
    X(int, select, (int width, fd_set *readable, fd_set *writable, fd_set *failed, struct timeval *limit), \
      (width, readable, writable, failed, limit))                                                    \
    X(ssize_t, send, (int fd, const void *buffer, size_t length, int flags), (fd, buffer, length, flags)) \
    X(ssize_t, sendto,                                                                               \
      (int fd, const void *buffer, size_t length, int flags, const struct sockaddr *to, socklen_t toLength), \
      (fd, buffer, length, flags, to, toLength))                                                     \
    X(int, setsockopt, (int fd, int level, int name, const void *value, socklen_t length),           \
      (fd, level, name, value, length))                                                              \
    X(int, shutdown, (int fd, int how), (fd, how))                                                   \
    X(int, socket, (int domain, int type, int protocol), (domain, type, protocol))                   \
    X(int, close, (int fd), (fd))                                                                    \
    X(struct hostent *, gethostbyaddr, (const void *address, socklen_t length, int type),            \
      (address, length, type))                                                                       \
    X(struct protoent *, getprotobyname, (const char *name), (name))                                 \
    X(struct protoent *, getprotobynumber, (int number), (number))                                   \
    X(struct servent *, getservbyname, (const char *name, const char *protocol), (name, protocol))   \
    X(struct servent *, getservbyport, (int port, const char *protocol), (port, protocol))           \
    X(int, gethostname, (char *name, size_t length), (name, length))

/* The resolver calls are counted as well, so a test can tell which path a
 * name lookup took. */
#define QUENLIT_COUNTED_CALLS(X)                                                                     \
    X(struct hostent *, gethostbyname, (const char *name), (name))                                   \
    X(int, getaddrinfo,                                                                              \
      (const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **list), \
      (node, service, hints, list))                                                                  \
    X(int, connect, (int fd, const struct sockaddr *address, socklen_t length), (fd, address, length)) \
    X(int, getnameinfo,                                                                              \
      (const struct sockaddr *address, socklen_t length, char *host, socklen_t hostLength, char *service, \
       socklen_t serviceLength, int flags),                                                          \
      (address, length, host, hostLength, service, serviceLength, flags))

static void *libc_handle;

#define QUENLIT_DECLARE_REAL(type, name, params, args) static type(*real_##name) params;
QUENLIT_FORWARDED_CALLS(QUENLIT_DECLARE_REAL)
QUENLIT_COUNTED_CALLS(QUENLIT_DECLARE_REAL)
static int (*real_ioctl)(int fd, unsigned long request, ...);
static void (*real_freeaddrinfo)(struct addrinfo *list);
#undef QUENLIT_DECLARE_REAL

static atomic_ulong gethostbyname_calls;
static atomic_ulong getaddrinfo_calls;

/* dlsym gives an object pointer; copying its bytes is the way ISO C allows
 * to turn it into a function pointer. */
static void take_symbol(void *slot, size_t size, const char *name) {
    void *symbol = dlsym(libc_handle, name);
    if (symbol == NULL) {
        fprintf(stderr, "forwarding socket library: %s missing from the C library\n", name);
        abort();
    }
    memcpy(slot, &symbol, size);
}

/* All look-ups happen while the library is loaded, before any call can come
 * in, so the pointers are only read afterwards and need no lock. */
__attribute__((constructor)) static void open_c_library(void) {
    libc_handle = dlopen("libc.so.6", RTLD_NOW | RTLD_LOCAL);
    if (libc_handle == NULL) {
        fprintf(stderr, "forwarding socket library: %s\n", dlerror());
        abort();
    }
#define QUENLIT_TAKE_REAL(type, name, params, args) take_symbol(&real_##name, sizeof real_##name, #name);
    QUENLIT_FORWARDED_CALLS(QUENLIT_TAKE_REAL)
    QUENLIT_COUNTED_CALLS(QUENLIT_TAKE_REAL)
    take_symbol(&real_ioctl, sizeof real_ioctl, "ioctl");
    take_symbol(&real_freeaddrinfo, sizeof real_freeaddrinfo, "freeaddrinfo");
#undef QUENLIT_TAKE_REAL
}

__attribute__((destructor)) static void close_c_library(void) { dlclose(libc_handle); }

#define QUENLIT_DEFINE_FORWARDER(type, name, params, args) \
    type(name) params { return real_##name args; }
QUENLIT_FORWARDED_CALLS(QUENLIT_DEFINE_FORWARDER)
#undef QUENLIT_DEFINE_FORWARDER

struct hostent *gethostbyname(const char *name) {
    atomic_fetch_add(&gethostbyname_calls, 1);
    return real_gethostbyname(name);
}

#ifdef QUENLIT_TEST_NET

/* The address QUENLIT_TEST_HOSTS gives the name, copied into `address`;
 * 0 when the name is not listed. */
static int test_host_address(const char *name, char *address, size_t size) {
    const char *hosts = getenv("QUENLIT_TEST_HOSTS");
    size_t name_length = strlen(name);
    while (hosts != NULL && *hosts != '\0') {
        const char *end = strchr(hosts, ',');
        size_t length = end != NULL ? (size_t)(end - hosts) : strlen(hosts);
        const char *equals = memchr(hosts, '=', length);
        if (equals != NULL && (size_t)(equals - hosts) == name_length && memcmp(hosts, name, name_length) == 0) {
            size_t address_length = length - name_length - 1;
            if (address_length >= size) return 0;
            memcpy(address, equals + 1, address_length);
            address[address_length] = '\0';
            return 1;
        }
        hosts = end != NULL ? end + 1 : hosts + length;
    }
    return 0;
}

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **list) {
    atomic_fetch_add(&getaddrinfo_calls, 1);
    char address[64];
    if (node != NULL && test_host_address(node, address, sizeof address)) {
        if (hints != NULL && hints->ai_family != AF_INET && hints->ai_family != AF_UNSPEC) return EAI_NONAME;
        struct addrinfo v4 = hints != NULL ? *hints : (struct addrinfo){0};
        v4.ai_family = AF_INET;
        v4.ai_flags |= AI_NUMERICHOST;
        return real_getaddrinfo(address, service, &v4, list);
    }
    return real_getaddrinfo(node, service, hints, list);
}

int connect(int fd, const struct sockaddr *address, socklen_t length) {
    const char *port = getenv("QUENLIT_TEST_PORT80");
    if (port != NULL && *port != '\0' && address != NULL) {
        struct sockaddr_storage moved;
        if (length <= sizeof moved) {
            memcpy(&moved, address, length);
            if (moved.ss_family == AF_INET && length >= sizeof(struct sockaddr_in)) {
                struct sockaddr_in *v4 = (struct sockaddr_in *)&moved;
                if (v4->sin_port == real_htons(80) && (real_ntohl(v4->sin_addr.s_addr) >> 24) == 127) {
                    v4->sin_port = real_htons((uint16_t)atoi(port));
                    return real_connect(fd, (struct sockaddr *)&moved, length);
                }
            } else if (moved.ss_family == AF_INET6 && length >= sizeof(struct sockaddr_in6)) {
                struct sockaddr_in6 *v6 = (struct sockaddr_in6 *)&moved;
                if (v6->sin6_port == real_htons(80) && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
                    v6->sin6_port = real_htons((uint16_t)atoi(port));
                    return real_connect(fd, (struct sockaddr *)&moved, length);
                }
            }
        }
    }
    return real_connect(fd, address, length);
}

int getnameinfo(const struct sockaddr *address, socklen_t length, char *host, socklen_t hostLength, char *service,
                socklen_t serviceLength, int flags) {
    return real_getnameinfo(address, length, host, hostLength, service, serviceLength, flags);
}

#else

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **list) {
    atomic_fetch_add(&getaddrinfo_calls, 1);
    return real_getaddrinfo(node, service, hints, list);
}

int connect(int fd, const struct sockaddr *address, socklen_t length) { return real_connect(fd, address, length); }

#endif

void freeaddrinfo(struct addrinfo *list) { real_freeaddrinfo(list); }

/* Every request the socket makes (FIONREAD) carries one pointer. */
int ioctl(int fd, unsigned long request, ...) {
    va_list rest;
    va_start(rest, request);
    void *argument = va_arg(rest, void *);
    va_end(rest);
    return real_ioctl(fd, request, argument);
}

/* How often a counted call was made since the library was loaded; -1 for a
 * name that is not counted. */
long quenlit_test_call_count(const char *name) {
    if (strcmp(name, "gethostbyname") == 0) return (long)atomic_load(&gethostbyname_calls);
    if (strcmp(name, "getaddrinfo") == 0) return (long)atomic_load(&getaddrinfo_calls);
    return -1;
}

#ifdef QUENLIT_RECORD_STARTUP

/* One write per line on a file opened for appending, so a reader in another
 * process sees each line whole as soon as the call has returned. */
static void record_call(const char *line) {
    const char *path = getenv("QUENLIT_CALL_LOG");
    if (path == NULL || *path == '\0') return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = write(fd, line, strlen(line));
    (void)written;
    close(fd);
}

int WSAStartup(unsigned short version, void *data) {
    char line[64];
    snprintf(line, sizeof line, "WSAStartup %u %s\n", (unsigned)version, data != NULL ? "record" : "null");
    record_call(line);
    return 0;
}

int WSACleanup(void) {
    record_call("WSACleanup\n");
    return 0;
}

#endif
