// The least a program can do for a list of files when every file needs a
// connection of its own, as an HTTP/1.0 client's does: connect, send the
// request, read to the close, write the body to a new file and move it onto
// its name. No console, no checks beyond what keeps going; only a yardstick
// for the benchmark, never shipped.
//
// With --steps it also takes the steps that the updater's socket and console
// take by design, and nothing of the updater's own work: each of the three
// outputs of a file handed to standard output at once, a yield and a count
// of the waiting bytes before every receive (a wait when there are none, and
// a receive of exactly that count), the body taken by its announced length,
// a drain after the sending side is shut, and the existence test before the
// file is moved onto its name; its request is the updater's. What remains
// between it and the updater is what the updater does of its own.
//
//   one_connection_per_file [--steps] PORT LIST   (LIST: lines of "path name")
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

int Connect(int port, const std::string& request) {
    const int s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(s, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        ::close(s);
        return -1;
    }
    return s;
}

bool Fetch(int port, const std::string& path, std::string& response) {
    const int s = Connect(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    if (s < 0) return false;
    response.clear();
    char piece[65536];
    ssize_t got = 0;
    while ((got = ::recv(s, piece, sizeof piece, 0)) > 0) response.append(piece, static_cast<std::size_t>(got));
    ::shutdown(s, SHUT_WR);
    ::close(s);
    return got == 0;
}

int Waiting(int s) {
    int count = 0;
    return ::ioctl(s, FIONREAD, &count) == 0 ? count : 0;
}

bool Readable(int s, int milliseconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return ::select(s + 1, &set, nullptr, nullptr, &limit) > 0;
}

// One receive the updater's way: yield, count, wait while nothing waits,
// count again, take exactly that count. 0: the peer has closed (or, with a
// timeout of 0, nothing has come).
ssize_t ReceiveWaiting(int s, std::string& into, int milliseconds) {
    ::sched_yield();
    int count = Waiting(s);
    if (count == 0) {
        if (!Readable(s, milliseconds)) return 0;
        count = Waiting(s);
        if (count == 0) return 0;
    }
    const std::size_t had = into.size();
    into.resize(had + static_cast<std::size_t>(count));
    const ssize_t got = ::recv(s, into.data() + had, static_cast<std::size_t>(count), 0);
    into.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
    return got;
}

// The body's length as announced, or -1.
long AnnouncedLength(std::string_view header) {
    constexpr std::string_view field = "\r\nContent-Length:";
    const std::size_t at = header.find(field);
    return at == std::string_view::npos ? -1 : std::strtol(header.data() + at + field.size(), nullptr, 10);
}

// The request is the updater's, line for line.
bool FetchWithSteps(int port, const std::string& path, const std::string& name, std::string& response) {
    const int s = Connect(port, "GET " + path + "?f=" + name + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUser-Agent: Mozilla/4.0 (compatible; Quenlit updater)\r\nContent-Length: 0\r\n\r\n");
    if (s < 0) return false;
    response.clear();
    bool complete = false;
    for (;;) {
        if (ReceiveWaiting(s, response, 90000) <= 0) break;
        const std::size_t end = response.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const long length = AnnouncedLength(std::string_view(response).substr(0, end));
        if (length >= 0 && response.size() - end - 4 >= static_cast<std::size_t>(length)) {
            complete = true;
            break;
        }
    }
    ::shutdown(s, SHUT_WR);
    std::string drained;
    while (ReceiveWaiting(s, drained, 0) > 0) drained.clear();
    ::close(s);
    return complete;
}

bool Save(const std::string& name, const char* data, std::size_t size, bool steps) {
    const std::string temporary = ".floor-" + name;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    if (::close(fd) != 0 || !written) return false;
    struct stat existing {};
    if (steps && ::lstat(name.c_str(), &existing) == 0) ::unlink(name.c_str());
    return ::rename(temporary.c_str(), name.c_str()) == 0;
}

void Show(const std::string& text) {
    if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const bool steps = argc == 4 && std::strcmp(argv[1], "--steps") == 0;
    if (argc != 3 && !steps) {
        std::fprintf(stderr, "usage: %s [--steps] PORT LIST\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[steps ? 2 : 1]);
    std::ifstream list(argv[steps ? 3 : 2]);
    std::string path, name, response;
    while (list >> path >> name) {
        if (steps) Show("\r\n\r\nDownloading: " + name + " .. ");
        if (!(steps ? FetchWithSteps(port, path, name, response) : Fetch(port, path, response))) return 1;
        if (steps) Show("OK\r\nUpdating: " + name + " .. ");
        const std::size_t at = response.find("\r\n\r\n");
        if (at == std::string::npos || !Save(name, response.data() + at + 4, response.size() - at - 4, steps)) return 1;
        if (steps) Show("OK");
    }
    return 0;
}
