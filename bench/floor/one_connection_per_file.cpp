// The least a program can do for a list of files when every file needs a
// connection of its own, as an HTTP/1.0 client's does: connect, send the
// request, read to the close, write the body to a new file and move it onto
// its name. No console, no checks beyond what keeps going; only a yardstick
// for the benchmark, never shipped.
//
//   one_connection_per_file PORT LIST   (LIST: lines of "path name")
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool Fetch(int port, const std::string& path, std::string& response) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ok = ok && ::send(s, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
    response.clear();
    char piece[65536];
    ssize_t got = 0;
    while (ok && (got = ::recv(s, piece, sizeof piece, 0)) > 0) response.append(piece, static_cast<std::size_t>(got));
    ::shutdown(s, SHUT_WR);
    ::close(s);
    return ok && got == 0;
}

bool Save(const std::string& name, const char* data, std::size_t size) {
    const std::string temporary = ".floor-" + name;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    return (::close(fd) == 0) && written && ::rename(temporary.c_str(), name.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT LIST\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    std::ifstream list(argv[2]);
    std::string path, name, response;
    while (list >> path >> name) {
        if (!Fetch(port, path, response)) return 1;
        const std::size_t at = response.find("\r\n\r\n");
        if (at == std::string::npos || !Save(name, response.data() + at + 4, response.size() - at - 4)) return 1;
    }
    return 0;
}
