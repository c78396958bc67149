// How long a connection to a host takes whose first address never answers
// (a loopback listener with a full accept queue: Linux drops the SYN) and
// whose second does: the attempt delay of 250 ms and one handshake, where a
// client that tries only the first waits for the OS to give up.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blocking_socket.h"

namespace {

using quenlit::SocketApi;

int Listener(int backlog, sockaddr_in& address) {
    const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(handle, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(handle, backlog);
    ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
    return handle;
}

// Connects without accepting until one connect is left hanging.
std::vector<int> FillQueue(const sockaddr_in& address) {
    std::vector<int> clients;
    for (int i = 0; i < 16; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        clients.push_back(client);
        int on = 1;
        ::ioctl(client, FIONBIO, &on);
        ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(client, &writable);
        timeval limit{0, 200 * 1000};
        if (::select(client + 1, nullptr, &writable, nullptr, &limit) == 0) break;
    }
    return clients;
}

std::string silentPort;
std::string answeringPort;

// The name "race.bench" resolves to the silent address, then the answering one.
int RaceLookup(const char*, const char*, const addrinfo* hints, addrinfo** result) noexcept {
    addrinfo numeric = *hints;
    numeric.ai_family = AF_INET;
    numeric.ai_flags = AI_NUMERICHOST;
    if (::getaddrinfo("127.0.0.1", silentPort.c_str(), &numeric, result) != 0) return EAI_FAIL;
    addrinfo** tail = &(*result)->ai_next;
    while (*tail != nullptr) tail = &(*tail)->ai_next;
    return ::getaddrinfo("127.0.0.1", answeringPort.c_str(), &numeric, tail) != 0 ? EAI_FAIL : 0;
}

void BM_ConnectPastASilentFirstAddress(benchmark::State& state) {
    quenlit::StartSocketLibrary("");
    sockaddr_in silent{};
    sockaddr_in answering{};
    const int silentListener = Listener(0, silent);
    const std::vector<int> held = FillQueue(silent);
    const int answeringListener = Listener(64, answering);
    silentPort = std::to_string(ntohs(silent.sin_port));
    answeringPort = std::to_string(ntohs(answering.sin_port));
    const quenlit::SocketOperations saved = SocketApi;
    SocketApi.getaddrinfo = &RaceLookup;
    for (auto _ : state) {
        quenlit::TcpSocket socket;
        socket.ConnectTo("race.bench", "80");
        if (socket.LastErrorCode() != 0) {
            state.SkipWithError("the connection failed");
            break;
        }
        const int accepted = ::accept(answeringListener, nullptr, nullptr);
        socket.DropConnection();
        ::close(accepted);
    }
    SocketApi = saved;
    for (const int client : held) ::close(client);
    ::close(silentListener);
    ::close(answeringListener);
    quenlit::StopSocketLibrary();
}
BENCHMARK(BM_ConnectPastASilentFirstAddress)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
