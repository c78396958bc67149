#pragma once
// Stands in for the operating system while it lives: the recv, ioctlsocket
// and select slots of SocketApi are swapped for fakes that hand out an
// in-memory byte string, and put back on destruction. One at a time.

#include <cstddef>
#include <string>

#include "socket_api.h"

namespace quenlit::bench {

class FakePeer {
public:
    // The fake OS reports at most `packet` bytes as waiting at a time, the
    // way a real connection hands out what has arrived so far. After the
    // last byte the peer has closed.
    FakePeer(std::string bytes, std::size_t packet);
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    // Serves the bytes from the start again.
    void Rewind();

private:
    SocketOperations saved_;
};

}  // namespace quenlit::bench
