#pragma once
// One blocking TCP connection with its own receive buffer and per-wait
// timeouts. Failures are values: every operation leaves LastErrorCode().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "socket_api.h"
#include "text_util.h"

namespace quenlit {

// Codes the socket sets itself; they keep the Windows Sockets numbers.
inline constexpr std::int32_t kErrorPeerClosed = 10054;
inline constexpr std::int32_t kErrorTimedOut = 10060;
inline constexpr std::int32_t kErrorTlsRefused = 10091;
// A TLS session that broke in TLS itself (a bad record, say) has no socket
// error of its own; it gets the Windows Sockets number for an aborted connection.
inline constexpr std::int32_t kErrorTlsBroken = 10053;
// A line that grows past kMaxLineBytes fails the read with this code
// (the Windows Sockets number for "no buffer space available").
inline constexpr std::int32_t kErrorLineTooLong = 10055;
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
// Set when a name lookup failed without leaving an error of its own.
inline constexpr std::int32_t kErrorHostNotFound = 11001;
// Set when the OS gives a socket handle that select cannot watch
// (the Windows Sockets number for "too many open sockets").
inline constexpr std::int32_t kErrorTooManySockets = 10024;
// Set when an operation is needed whose slot the socket library left empty.
inline constexpr std::int32_t kErrorNotInitialised = 10093;
// At most this much is read and discarded while a connection is closed, so a
// peer that keeps sending cannot hold the close up.
inline constexpr std::size_t kMaxDrainBytes = 1024 * 1024;

// A host's next address is tried when the one before has failed or after
// this long without an answer, the attempts then racing (Happy Eyeballs).
inline constexpr std::int32_t kConnectAttemptDelayMs = 250;

enum class SocketFamily { Any, IPv4, IPv6 };

// The steps of a ConnectTo, in their order.
enum class ConnectStep { Lookup, CreateSocket, Connect };

class SocketError : public std::runtime_error {
public:
    SocketError(const std::string& message, std::int32_t errorCode)
        : std::runtime_error(message), ErrorCode(errorCode), ErrorMessage(message) {}
    std::int32_t ErrorCode;
    std::string ErrorMessage;
};

// Binds the socket library and makes its start-up call; raises SocketError
// when the library cannot be loaded.
void StartSocketLibrary(const std::string& libraryName);
// The cleanup call, then the unbind. Raises nothing.
void StopSocketLibrary();
inline constexpr const char* kSocketLibraryLoadError = "Error loading Socket interface (ws2_32.dll)!";

class TcpSocket;

// Waits for data are limited to this long when a caller names no timeout.
inline constexpr std::int32_t kDefaultWaitMs = 90000;

// What a wait for decrypted data ended with.
struct TlsWaitResult {
    // Decrypted bytes now held by the plug-in; 0 when the wait brought none.
    std::int32_t Available = 0;
    // 0 with data; kErrorPeerClosed when the stream has ended, kErrorTimedOut
    // when one wait for the peer ran out, or another code for a broken session.
    std::int32_t ErrorCode = 0;
    // With kErrorPeerClosed: the peer ended the session (close_notify) before
    // it closed. Without that, what came may have been cut short.
    bool Orderly = false;
};

// A TLS session on the owner's connection. Once StartClientSession has
// succeeded, every byte the owner sends or receives goes through the plug-in,
// which reaches the network only through the owner's Transport operations.
class TlsPlugin {
public:
    explicit TlsPlugin(TcpSocket& owner) : Owner(owner) {}
    virtual ~TlsPlugin() = default;
    TlsPlugin(const TlsPlugin&) = delete;
    TlsPlugin& operator=(const TlsPlugin&) = delete;

    // The handshake as a client on the owner's connected socket, with
    // serverName sent as SNI and required in the server's certificate; each
    // wait for the peer is limited to `timeout` ms. False when no session
    // came up (refused, failed or not verified).
    virtual bool StartClientSession(const std::string& serverName, std::int32_t timeout) = 0;
    // Whether a session can start at all; false for the build without TLS,
    // which then has no reason to connect for an https URL.
    virtual bool CanStartSessions() const { return true; }
    // From a successful handshake until DiscardSession.
    virtual bool SessionActive() const { return false; }
    // Encrypts and sends all `length` bytes; 0 or the error code.
    virtual std::int32_t Send(const char* data, std::int32_t length) = 0;
    // Decrypted bytes held and not yet taken; no wait.
    virtual std::int32_t Decrypted() const = 0;
    // Returns at once when decrypted bytes are held; otherwise receives and
    // decrypts until some are, each wait for the peer at most `timeout` ms.
    virtual TlsWaitResult WaitForDecrypted(std::int32_t timeout) = 0;
    // Copies up to `length` held bytes out; the count copied (0 when none are held).
    virtual std::int32_t TakeDecrypted(char* buffer, std::int32_t length) = 0;
    // Tells the peer the session ends (close_notify), best effort; the session
    // still decrypts what arrives afterwards, so the close can drain it.
    virtual void EndSession() = 0;
    // Forgets the session; the OS socket is about to close.
    virtual void DiscardSession() = 0;

protected:
    TcpSocket& Owner;
};

// The plug-in of a build without TLS: no session ever starts.
class NoTlsPlugin final : public TlsPlugin {
public:
    using TlsPlugin::TlsPlugin;
    bool StartClientSession(const std::string&, std::int32_t) override { return false; }
    bool CanStartSessions() const override { return false; }
    std::int32_t Send(const char*, std::int32_t) override { return kErrorTlsRefused; }
    std::int32_t Decrypted() const override { return 0; }
    TlsWaitResult WaitForDecrypted(std::int32_t) override { return {0, kErrorTlsRefused, false}; }
    std::int32_t TakeDecrypted(char*, std::int32_t) override { return 0; }
    void EndSession() override {}
    void DiscardSession() override {}
};

using TlsPluginMaker = std::unique_ptr<TlsPlugin> (*)(TcpSocket& owner);
// The kind of plug-in every new TcpSocket creates; the build picks it.
extern const TlsPluginMaker TlsPluginFactory;

class BlockingSocket {
public:
    BlockingSocket();
    virtual ~BlockingSocket();
    BlockingSocket(const BlockingSocket&) = delete;
    BlockingSocket& operator=(const BlockingSocket&) = delete;

    virtual void CloseConnection();
    virtual void DropConnection();
    void BindTo(const std::string& address, const std::string& port);
    virtual void ConnectTo(const std::string& host, const std::string& port);
    virtual std::int32_t WriteBytes(const char* buffer, std::int32_t length);
    virtual void WriteText(const std::string& text);
    virtual std::int32_t ReadRaw(char* buffer, std::int32_t length);
    virtual std::int32_t ReadExact(char* buffer, std::int32_t length, std::int32_t timeout);
    // Up to `length` bytes, as soon as there are any: buffered ones first,
    // else what one wait brings, received straight into the caller's buffer;
    // what the OS holds beyond `length` stays there. The count placed; 0
    // with LastErrorCode set when none came. A body read this way costs no
    // more memory than the caller's buffer, however fast it arrives.
    std::int32_t ReadSome(char* buffer, std::int32_t length, std::int32_t timeout);
    virtual std::string ReadExactText(std::int32_t length, std::int32_t timeout);
    virtual std::string ReadUntil(std::int32_t timeout, const std::string& terminator);
    virtual std::string ReadLine(std::int32_t timeout);
    virtual std::string ReadAvailable(std::int32_t timeout);
    virtual std::int32_t PendingBytes();
    virtual bool WaitReadable(std::int32_t timeout);
    virtual int OsSocketType() const { return 0; }
    virtual int OsSocketProtocol() const { return 0; }

    // Appends exactly `size` bytes at the stream's position, in pieces of
    // SendMaxChunk; a failed piece is dropped, whole earlier pieces stay.
    void ReadIntoStream(MemoryStream& stream, std::int32_t timeout, std::int32_t size);

    std::int32_t LastErrorCode() const { return lastErrorCode_; }
    bool HasOsSocket() const { return socketHandle_ != kInvalidOsSocket; }
    // Whether a receive on this connection failed in the OS (a reset, say).
    // Such a connection reads as closed afterwards, and on Windows a reset
    // even carries the same number as the peer's orderly close.
    bool ReceiveFailed() const { return receiveFailed_; }
    // A point past which no wait goes on, for a transfer that must end in
    // time however its peer trickles: each wait (connecting, for data, in
    // the TLS handshake) is cut to what is left, and one that finds it
    // passed fails as a wait that ran out (kErrorTimedOut), even with data
    // waiting. None by default: then only each wait's own timeout holds.
    void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
    // The step the last ConnectTo came to: the one that failed, when one did.
    ConnectStep LastConnectStep() const { return connectStep_; }
    // The bytes taken from the OS and not yet handed out.
    std::string_view BufferedBytes() const;

    // Settings; nothing in this program changes them but ConvertLineEnd.
    SocketFamily Family = SocketFamily::Any;
    bool PreferIP4 = true;
    bool InterPacketTimeout = true;
    bool ConvertLineEnd = false;
    std::int32_t MaxLineLength = 0;  // 0: no limit of its own; kMaxLineBytes still applies
    std::int32_t SendMaxChunk = 65535;
    bool RaiseExcept = false;

protected:
    struct ResolvedAddress {
        sockaddr_in6 storage{};  // sized for IPv6; holds an IPv4 address too
        SocketAddressLength length = 0;
        int family = AF_UNSPEC;
    };

    ResolvedAddress ResolveAddress(const std::string& host, const std::string& port);
    // Every address of the host, in the resolver's order: a name's IPv6 and
    // IPv4 addresses from one lookup; a literal, or a name on the
    // host-by-name path, gives one.
    std::vector<ResolvedAddress> ResolveAddresses(const std::string& host, const std::string& port);
    // Connects to the first of several addresses that answers; the others
    // are closed. LastErrorCode is the last failure's when none does.
    void ConnectToFirstAnswering(const std::vector<ResolvedAddress>& addresses);
    // One attempt's socket, non-blocking, its connect begun; the error, or 0
    // (with `done` telling whether it connected at once).
    std::int32_t BeginAttempt(const ResolvedAddress& address, OsSocketHandle& handle, bool& done);
    // Takes a connected attempt's socket as this socket's own.
    void AdoptConnected(OsSocketHandle handle);
    std::int32_t LookUpAddress(const std::string& host, const std::string& port, const addrinfo& hints,
                               ResolvedAddress& result);
    void ResolveByHostName(const std::string& host, const std::string& port, ResolvedAddress& result);
    void CreateOsSocket(const ResolvedAddress& address);
    void RecordResult(long result);
    // Takes what has arrived; with a `wait` (ms), also what comes within it,
    // until the peer's close.
    void DrainInput(std::int32_t wait = 0);

    // Waits for data and appends what the OS holds to the receive buffer;
    // false with LastErrorCode set when nothing came.
    bool ReceiveIntoBuffer(std::int32_t timeout);
    // Takes the second half of a two-byte line end that arrived after the
    // line was handed out; false with LastErrorCode set when nothing came.
    bool DropRestOfLineEnd(std::int32_t timeout);
    // The same on what is buffered, which must not be empty.
    void SkipRestOfLineEnd();
    virtual std::int32_t WaitForPending(std::int32_t timeout);
    bool DeadlinePassed() const;
    // The timeout cut to what is left before the deadline.
    std::int32_t WithinDeadline(std::int32_t timeout) const;
    // The one send and the one wait of both the plain connection and the
    // TLS session's transport; they leave LastErrorCode alone.
    // Sends all `length` bytes in pieces of at most SendMaxChunk, a short
    // send going on where it stopped: 0 or the error code, the bytes the OS
    // accepted in `sent`.
    std::int32_t SendPieces(const char* data, std::int32_t length, std::int32_t& sent);
    // One select for this socket to become readable (a closed peer counts),
    // at most `timeout` ms: the OS result, -1 on failure and 0 when the wait
    // ran out. The caller has seen that select is bound.
    int SelectReadable(std::int32_t timeout);
    std::int32_t OsLastError() const;
    std::size_t Buffered() const { return receiveEnd_ - receiveHead_; }
    // Receives `count` bytes (what the OS holds, at most 256 KiB) onto the
    // end of the buffer; the OS receive result.
    std::int32_t ReceiveOntoBuffer(std::int32_t count);
    void ConsumeBuffered(std::size_t count);
    void ClearReceiveBuffer();

    OsSocketHandle socketHandle_ = kInvalidOsSocket;
    std::int32_t lastErrorCode_ = 0;
    // Unread bytes are receiveBuffer_[receiveHead_, receiveEnd_): taking bytes
    // moves the head instead of copying the rest, and the storage is kept, so
    // receiving needs no fresh, zero-filled room each time. The room is
    // taken without filling it: every connection starts with a new buffer,
    // and zeroing it cost more than any other step of a small transfer.
    std::unique_ptr<char[]> receiveBuffer_;
    std::size_t receiveCapacity_ = 0;
    std::size_t receiveHead_ = 0;
    std::size_t receiveEnd_ = 0;
    bool lastLineEndCR_ = false;
    bool lastLineEndLF_ = false;
    bool receiveFailed_ = false;
    ConnectStep connectStep_ = ConnectStep::Lookup;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool draining_ = false;
    fd_set readinessSet_{};
};

// Adds settings this program leaves at their defaults; no behaviour of its own.
class SocksSocket : public BlockingSocket {
public:
    std::string SocksProxyHost;
    std::string SocksProxyPort = "1080";
};

class TcpSocket : public SocksSocket {
public:
    TcpSocket();
    // With a plug-in of another kind than the build's.
    explicit TcpSocket(TlsPluginMaker makePlugin);
    ~TcpSocket() override;

    // Ends a TLS session first (close_notify), then shuts down the sending
    // direction and drains what has arrived.
    void CloseConnection() override;
    // The same, but waits up to `wait` ms for the peer to close its side
    // first: a server that counts its connections has then let this one go.
    void CloseAfterPeer(std::int32_t wait);
    void DropConnection() override;
    // Starts a TLS session naming serverName; 10091 when none came up. It
    // is refused before the handshake while any byte of the plain stream is
    // waiting, taken from the OS or still in it.
    void StartTls(const std::string& serverName = {}, std::int32_t timeout = kDefaultWaitMs);
    bool TlsActive() const { return tls_->SessionActive(); }
    bool TlsAvailable() const { return tls_->CanStartSessions(); }
    std::int32_t WriteBytes(const char* buffer, std::int32_t length) override;
    std::int32_t ReadRaw(char* buffer, std::int32_t length) override;
    std::int32_t PendingBytes() override;
    int OsSocketType() const override { return SOCK_STREAM; }
    int OsSocketProtocol() const override { return IPPROTO_TCP; }

    // The plain connection under a TLS session, for the plug-in only. They
    // leave LastErrorCode alone and report through their results.
    // Sends all bytes; 0 or the error code.
    std::int32_t TransportSend(const char* data, std::int32_t length);
    // Waits at most `timeout` ms, then receives what has arrived, up to
    // `length` bytes: the count, or 0 with `error` set (kErrorPeerClosed for
    // the peer's TCP close, kErrorTimedOut, or the OS code).
    std::int32_t TransportReceive(char* buffer, std::int32_t length, std::int32_t timeout, std::int32_t& error);

protected:
    std::int32_t WaitForPending(std::int32_t timeout) override;

private:
    std::unique_ptr<TlsPlugin> tls_;
};

}  // namespace quenlit
