#pragma once
// Helpers for the tests that need real connections or a misbehaving socket
// library: the library binding for the whole test program, a scripted
// loopback server, and a way to put fake functions into slots of SocketApi.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "socket_api.h"

namespace quenlit::testing_support {

// The table as the binding filled it, before any test replaced a slot. The
// server below works only through this copy, so fakes never reach it.
const SocketOperations& RealSocketApi();

// The OS's last socket error, read through the real table.
int RealLastError();

// One step of what the server does on its accepted connection.
struct ServerStep {
    enum class Kind { Send, Gate, ReadUntil, ReadToClose, Close, Reset };
    Kind kind;
    std::string bytes;  // what Send sends, or what ReadUntil waits for
};

namespace step {
inline ServerStep Send(std::string bytes) { return {ServerStep::Kind::Send, std::move(bytes)}; }
// Waits until the test calls OpenGate once more.
inline ServerStep Gate() { return {ServerStep::Kind::Gate, {}}; }
// Receives until the bytes received so far contain the text.
inline ServerStep ReadUntil(std::string text) { return {ServerStep::Kind::ReadUntil, std::move(text)}; }
inline ServerStep ReadRequest() { return ReadUntil("\r\n\r\n"); }
// Receives until the client closes its sending side.
inline ServerStep ReadToClose() { return {ServerStep::Kind::ReadToClose, {}}; }
// Shuts down sending, then takes what the client still sends until it
// closes, so unread input never turns the close into a reset.
inline ServerStep Close() { return {ServerStep::Kind::Close, {}}; }
// Closes with a reset (linger 0).
inline ServerStep Reset() { return {ServerStep::Kind::Reset, {}}; }
}  // namespace step

// Listens on port 0 of a loopback address, accepts one connection and plays
// its steps; a connection not closed by a step is closed at the end. Every
// wait ends after kWaitLimitMs at the latest, and destruction ends them all.
class ScriptedServer {
public:
    static constexpr int kWaitLimitMs = 20000;

    // address: "127.0.0.1" or "::1".
    ScriptedServer(const std::string& address, std::vector<ServerStep> steps);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // False when the address cannot be listened on (no IPv6 on this host).
    bool Listening() const { return listener_ != kInvalidOsSocket; }
    const std::string& Port() const { return port_; }
    void OpenGate();
    // Waits for the script to end; then what the client sent, and whether
    // a connection was accepted at all.
    std::string Received();
    bool Accepted();

private:
    void Run(std::vector<ServerStep> steps);
    bool WaitFor(OsSocketHandle handle, bool forWriting);
    bool SendAll(const std::string& bytes);
    // One receive into received_; false at the close, an error or the limit.
    bool ReceiveSome();
    void Finish();

    OsSocketHandle listener_ = kInvalidOsSocket;
    OsSocketHandle connection_ = kInvalidOsSocket;
    std::string port_;
    std::string received_;
    bool accepted_ = false;
    std::mutex mutex_;
    std::condition_variable gateChanged_;
    int gatesOpened_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// A server with room for one connection at a time on 127.0.0.1, as a busy
// one is: a connection counts from its accept until its request has come
// (it then gets `reply`) or it has closed, and one accepted meanwhile is
// reset. It looks at a counted connection only `notice` after its accept,
// as a loaded server may, so a client that closes one and at once connects
// again meets the count. It stops after kWaitLimitMs at the latest.
class OneAtATimeServer {
public:
    OneAtATimeServer(std::string reply, std::chrono::milliseconds notice);
    ~OneAtATimeServer();
    OneAtATimeServer(const OneAtATimeServer&) = delete;
    OneAtATimeServer& operator=(const OneAtATimeServer&) = delete;
    bool Listening() const { return listener_ != kInvalidOsSocket; }
    const std::string& Port() const { return port_; }
    int Resets() const { return resets_.load(); }

private:
    void Run();

    OsSocketHandle listener_ = kInvalidOsSocket;
    std::string port_;
    std::string reply_;
    std::chrono::milliseconds notice_;
    std::atomic<int> resets_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A port on the loopback address where nothing listens: a bound socket that
// never listens holds it, so no one else takes it while the test runs.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    const std::string& Port() const { return port_; }
    // The OS error a plain connect to the port gives.
    int RefusedError() const;

private:
    OsSocketHandle socket_ = kInvalidOsSocket;
    std::string port_;
};

// A listener whose accept queue is full: Linux drops every further SYN, so
// a connect to it neither succeeds nor fails until the OS gives up.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool Full() const { return full_; }
    const std::string& Port() const { return port_; }

private:
    OsSocketHandle listener_ = kInvalidOsSocket;
    std::vector<OsSocketHandle> clients_;
    std::string port_;
    bool full_ = false;
};

// Fakes for SocketApi slots. A fake is a lambda without captures; it is
// called through a function of exactly the slot's type (glibc declares some
// of them noexcept, so that is part of the type).
template <typename Body, typename R, typename... A>
R CallFake(A... args) noexcept {
    return static_cast<R>(Body{}(args...));
}

template <typename Body, typename R, typename... A>
void InstallFake(R (*&slot)(A...), Body) {
    slot = &CallFake<Body, R, A...>;
}

template <typename Body, typename R, typename... A>
void InstallFake(R (*&slot)(A...) noexcept, Body) {
    slot = &CallFake<Body, R, A...>;
}

// ioctl is variadic where it is the C library's: the third argument is the
// pointer that FIONREAD fills.
template <typename Body>
int CallVariadicFake(int handle, unsigned long request, ...) noexcept {
    va_list rest;
    va_start(rest, request);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    return Body{}(handle, request, argument);
}

template <typename Body>
void InstallFake(int (*&slot)(int, unsigned long, ...) noexcept, Body) {
    slot = &CallVariadicFake<Body>;
}

}  // namespace quenlit::testing_support
