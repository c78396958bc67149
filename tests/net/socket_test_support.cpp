#include "socket_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "blocking_socket.h"

namespace quenlit::testing_support {

namespace {

SocketOperations realApi;

// The test program binds the socket library once, as the updater does at
// start-up, and keeps the table as bound for the server.
class SocketLibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        StartSocketLibrary("");
        realApi = SocketApi;
    }
    void TearDown() override { StopSocketLibrary(); }
};

[[maybe_unused]] ::testing::Environment* const socketLibraryEnvironment =
    ::testing::AddGlobalTestEnvironment(new SocketLibraryEnvironment);

constexpr int kPollSliceMs = 50;

struct LoopbackAddress {
    sockaddr_in6 storage{};
    SocketAddressLength length = 0;
    int family = AF_UNSPEC;
};

LoopbackAddress MakeLoopback(const std::string& address) {
    LoopbackAddress result;
    if (address == "::1") {
        result.storage.sin6_family = AF_INET6;
        unsigned char loopback[16] = {};
        loopback[15] = 1;
        std::memcpy(&result.storage.sin6_addr, loopback, sizeof(loopback));
        result.length = static_cast<SocketAddressLength>(sizeof(sockaddr_in6));
        result.family = AF_INET6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
        v4->sin_family = AF_INET;
        const unsigned char loopback[4] = {127, 0, 0, 1};
        std::memcpy(&v4->sin_addr, loopback, sizeof(loopback));
        result.length = static_cast<SocketAddressLength>(sizeof(sockaddr_in));
        result.family = AF_INET;
    }
    return result;
}

// Creates a socket bound to port 0 of the address; gives its port.
OsSocketHandle BindLoopback(const std::string& address, std::string& port) {
    const SocketOperations& api = RealSocketApi();
    LoopbackAddress local = MakeLoopback(address);
    OsSocketHandle handle = api.socket(local.family, SOCK_STREAM, IPPROTO_TCP);
    if (handle == kInvalidOsSocket) return kInvalidOsSocket;
    if (api.bind(handle, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
        api.closesocket(handle);
        return kInvalidOsSocket;
    }
    LoopbackAddress bound;
    SocketAddressLength length = static_cast<SocketAddressLength>(sizeof(bound.storage));
    if (api.getsockname(handle, reinterpret_cast<sockaddr*>(&bound.storage), &length) != 0) {
        api.closesocket(handle);
        return kInvalidOsSocket;
    }
    // sin_port and sin6_port sit at the same offset.
    port = std::to_string((api.ntohs)(bound.storage.sin6_port));
    return handle;
}

// Closes with a reset (linger 0).
void ResetAndClose(OsSocketHandle handle) {
    const SocketOperations& api = RealSocketApi();
    linger abrupt{};
    abrupt.l_onoff = 1;
    abrupt.l_linger = 0;
    api.setsockopt(handle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abrupt),
                   static_cast<SocketAddressLength>(sizeof(abrupt)));
    api.closesocket(handle);
}

}  // namespace

const SocketOperations& RealSocketApi() { return realApi; }

int RealLastError() { return RealSocketApi().WSAGetLastError(); }

ScriptedServer::ScriptedServer(const std::string& address, std::vector<ServerStep> steps) {
    listener_ = BindLoopback(address, port_);
    if (listener_ == kInvalidOsSocket) return;
    if (RealSocketApi().listen(listener_, 1) != 0) {
        RealSocketApi().closesocket(listener_);
        listener_ = kInvalidOsSocket;
        return;
    }
    thread_ = std::thread(&ScriptedServer::Run, this, std::move(steps));
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    gateChanged_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (listener_ != kInvalidOsSocket) RealSocketApi().closesocket(listener_);
}

void ScriptedServer::OpenGate() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++gatesOpened_;
    }
    gateChanged_.notify_all();
}

std::string ScriptedServer::Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
}

bool ScriptedServer::Accepted() {
    if (thread_.joinable()) thread_.join();
    return accepted_;
}

bool ScriptedServer::WaitFor(OsSocketHandle handle, bool forWriting) {
    const SocketOperations& api = RealSocketApi();
    for (int waited = 0; waited < kWaitLimitMs; waited += kPollSliceMs) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) return false;
        }
        fd_set set;
        ReadinessSetReset(set, handle);
        timeval slice{};
        slice.tv_usec = kPollSliceMs * 1000;
        const int ready = api.select(ReadinessSetWidth(handle), forWriting ? nullptr : &set,
                                     forWriting ? &set : nullptr, nullptr, &slice);
        if (ready < 0) return false;
        if (ready > 0) return true;
    }
    return false;
}

bool ScriptedServer::SendAll(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!WaitFor(connection_, true)) return false;
        const std::size_t piece = std::min<std::size_t>(bytes.size() - sent, 65536);
        const auto accepted =
            RealSocketApi().send(connection_, bytes.data() + sent, static_cast<SocketIoSize>(piece), 0);
        if (accepted <= 0) return false;
        sent += static_cast<std::size_t>(accepted);
    }
    return true;
}

bool ScriptedServer::ReceiveSome() {
    if (!WaitFor(connection_, false)) return false;
    char buffer[65536];
    const auto got = RealSocketApi().recv(connection_, buffer, static_cast<SocketIoSize>(sizeof(buffer)), 0);
    if (got <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

void ScriptedServer::Finish() {
    const SocketOperations& api = RealSocketApi();
    api.shutdown(connection_, kShutdownSend);
    while (ReceiveSome()) {
    }
    api.closesocket(connection_);
    connection_ = kInvalidOsSocket;
}

void ScriptedServer::Run(std::vector<ServerStep> steps) {
    const SocketOperations& api = RealSocketApi();
    if (!WaitFor(listener_, false)) return;
    connection_ = api.accept(listener_, nullptr, nullptr);
    if (connection_ == kInvalidOsSocket) return;
    accepted_ = true;
    int gatesPassed = 0;
    for (const ServerStep& s : steps) {
        if (connection_ == kInvalidOsSocket) break;
        switch (s.kind) {
            case ServerStep::Kind::Send:
                SendAll(s.bytes);
                break;
            case ServerStep::Kind::Gate: {
                ++gatesPassed;
                std::unique_lock<std::mutex> lock(mutex_);
                gateChanged_.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs),
                                      [&] { return stopping_ || gatesOpened_ >= gatesPassed; });
                break;
            }
            case ServerStep::Kind::ReadUntil:
                while (received_.find(s.bytes) == std::string::npos && ReceiveSome()) {
                }
                break;
            case ServerStep::Kind::ReadToClose:
                while (ReceiveSome()) {
                }
                break;
            case ServerStep::Kind::Close:
                Finish();
                break;
            case ServerStep::Kind::Reset:
                ResetAndClose(connection_);
                connection_ = kInvalidOsSocket;
                break;
        }
    }
    if (connection_ != kInvalidOsSocket) Finish();
}

OneAtATimeServer::OneAtATimeServer(std::string reply, std::chrono::milliseconds notice)
    : reply_(std::move(reply)), notice_(notice) {
    listener_ = BindLoopback("127.0.0.1", port_);
    if (listener_ == kInvalidOsSocket) return;
    if (RealSocketApi().listen(listener_, 4) != 0) {
        RealSocketApi().closesocket(listener_);
        listener_ = kInvalidOsSocket;
        return;
    }
    thread_ = std::thread(&OneAtATimeServer::Run, this);
}

OneAtATimeServer::~OneAtATimeServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != kInvalidOsSocket) RealSocketApi().closesocket(listener_);
}

void OneAtATimeServer::Run() {
    const SocketOperations& api = RealSocketApi();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScriptedServer::kWaitLimitMs);
    OsSocketHandle counted = kInvalidOsSocket;
    std::chrono::steady_clock::time_point noticed;
    std::string received;
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
        fd_set set;
        ReadinessSetReset(set, listener_);
        int width = ReadinessSetWidth(listener_);
        const bool watched = counted != kInvalidOsSocket && std::chrono::steady_clock::now() >= noticed;
        if (watched) {
            ReadinessSetAdd(set, counted);
            width = std::max(width, ReadinessSetWidth(counted));
        }
        timeval slice{};
        slice.tv_usec = 10 * 1000;
        if (api.select(width, &set, nullptr, nullptr, &slice) < 0) break;
        if (ReadinessSetHas(set, listener_)) {
            const OsSocketHandle accepted = api.accept(listener_, nullptr, nullptr);
            if (accepted != kInvalidOsSocket && counted != kInvalidOsSocket) {
                ResetAndClose(accepted);
                ++resets_;
            } else if (accepted != kInvalidOsSocket) {
                counted = accepted;
                noticed = std::chrono::steady_clock::now() + notice_;
                received.clear();
            }
        }
        if (!watched || !ReadinessSetHas(set, counted)) continue;
        char buffer[4096];
        const auto got = api.recv(counted, buffer, static_cast<SocketIoSize>(sizeof(buffer)), 0);
        if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
        if (got > 0 && received.find("\r\n\r\n") == std::string::npos) continue;
        // Closed, or asked: no longer counted, and then answered if asked.
        if (got > 0) {
            api.send(counted, reply_.data(), static_cast<SocketIoSize>(reply_.size()), 0);
            api.shutdown(counted, kShutdownSend);
        }
        api.closesocket(counted);
        counted = kInvalidOsSocket;
    }
    if (counted != kInvalidOsSocket) api.closesocket(counted);
}

RefusingPort::RefusingPort() { socket_ = BindLoopback("127.0.0.1", port_); }

RefusingPort::~RefusingPort() {
    if (socket_ != kInvalidOsSocket) RealSocketApi().closesocket(socket_);
}

int RefusingPort::RefusedError() const {
    const SocketOperations& api = RealSocketApi();
    LoopbackAddress target = MakeLoopback("127.0.0.1");
    reinterpret_cast<sockaddr_in*>(&target.storage)->sin_port =
        (api.htons)(static_cast<std::uint16_t>(std::stoi(port_)));
    const OsSocketHandle probe = api.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int error = 0;
    if (api.connect(probe, reinterpret_cast<const sockaddr*>(&target.storage), target.length) != 0)
        error = RealLastError();
    api.closesocket(probe);
    return error;
}

SilentListener::SilentListener() {
    const SocketOperations& api = RealSocketApi();
    listener_ = api.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = (api.htonl)(INADDR_LOOPBACK);
    SocketAddressLength length = sizeof address;
    if (api.bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        api.listen(listener_, 0) != 0 ||
        api.getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = std::to_string((api.ntohs)(address.sin_port));
    // Connect until one connect is left hanging: the queue is full then.
    for (int i = 0; i < 16 && !full_; ++i) {
        const OsSocketHandle client = api.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        clients_.push_back(client);
        PendingCount nonBlocking = 1;
        api.ioctlsocket(client, FIONBIO, &nonBlocking);
        api.connect(client, reinterpret_cast<const sockaddr*>(&address), length);
        fd_set writable;
        ReadinessSetReset(writable, client);
        timeval limit{0, 200 * 1000};
        full_ = api.select(ReadinessSetWidth(client), nullptr, &writable, nullptr, &limit) == 0;
    }
}

SilentListener::~SilentListener() {
    for (OsSocketHandle client : clients_) RealSocketApi().closesocket(client);
    if (listener_ != kInvalidOsSocket) RealSocketApi().closesocket(listener_);
}

}  // namespace quenlit::testing_support
