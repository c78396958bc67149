#include "fake_peer.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

namespace quenlit::bench {

namespace {

struct PeerState {
    std::string bytes;
    std::size_t position = 0;
    std::size_t packet = 1;
    std::size_t waiting = 0;  // what the current packet still holds
    bool active = false;
};

PeerState peer;

std::size_t Waiting() {
    if (peer.waiting == 0) peer.waiting = std::min(peer.packet, peer.bytes.size() - peer.position);
    return peer.waiting;
}

// Each fake has exactly the shape of the platform's declaration; glibc
// declares ioctl as noexcept, so all of them are, which fits every slot.
ssize_t FakeRecv(int, void* buffer, std::size_t length, int) noexcept {
    const std::size_t take = std::min(length, Waiting());
    std::memcpy(buffer, peer.bytes.data() + peer.position, take);
    peer.position += take;
    peer.waiting -= take;
    return static_cast<ssize_t>(take);
}

int FakeIoctl(int, unsigned long request, ...) noexcept {
    if (request != FIONREAD) return -1;
    std::va_list args;
    va_start(args, request);
    int* count = va_arg(args, int*);
    va_end(args);
    *count = static_cast<int>(Waiting());
    return 0;
}

// Always readable: either bytes are waiting or the peer has closed.
int FakeSelect(int, fd_set*, fd_set*, fd_set*, timeval*) noexcept { return 1; }

}  // namespace

FakePeer::FakePeer(std::string bytes, std::size_t packet) : saved_(SocketApi) {
    if (peer.active) throw std::logic_error("only one FakePeer at a time");
    peer = PeerState{std::move(bytes), 0, std::max<std::size_t>(packet, 1), 0, true};
    SocketApi.recv = &FakeRecv;
    SocketApi.ioctlsocket = &FakeIoctl;
    SocketApi.select = &FakeSelect;
}

FakePeer::~FakePeer() {
    SocketApi = saved_;
    peer = PeerState{};
}

void FakePeer::Rewind() {
    peer.position = 0;
    peer.waiting = 0;
}

}  // namespace quenlit::bench
