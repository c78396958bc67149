// The socket with a TLS session up, through a plug-in that passes the bytes
// through unchanged, one byte per "record": what the socket does with the
// decrypted stream (lines, exact counts, timeouts, the end of the stream,
// the close) does not depend on any TLS library.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "blocking_socket.h"
#include "http_client.h"
#include "socket_test_support.h"

namespace quenlit {
namespace {

using testing_support::ScriptedServer;
namespace step = testing_support::step;

constexpr std::int32_t kWait = 10000;
// The pass-through session reads this byte as the peer's close_notify.
constexpr char kEndOfSession = '\x04';

struct SessionLog {
    std::string serverName;
    std::int32_t handshakeTimeout = 0;
    int sends = 0;
    int ends = 0;
    int discards = 0;
    std::int32_t lastWaitTimeout = -1;
};
SessionLog session;

class PassThroughTls final : public TlsPlugin {
public:
    using TlsPlugin::TlsPlugin;
    bool StartClientSession(const std::string& serverName, std::int32_t timeout) override {
        session.serverName = serverName;
        session.handshakeTimeout = timeout;
        active_ = serverName != "refused.example";
        return active_;
    }
    bool SessionActive() const override { return active_; }
    std::int32_t Send(const char* data, std::int32_t length) override {
        ++session.sends;
        return Owner.TransportSend(data, length);
    }
    std::int32_t Decrypted() const override { return held_ ? 1 : 0; }
    TlsWaitResult WaitForDecrypted(std::int32_t timeout) override {
        session.lastWaitTimeout = timeout;
        if (held_) return {1, 0, false};
        if (ended_) return {0, kErrorPeerClosed, true};
        std::int32_t error = 0;
        if (Owner.TransportReceive(&byte_, 1, timeout, error) == 0) return {0, error, false};
        if (byte_ == kEndOfSession) {
            ended_ = true;
            return {0, kErrorPeerClosed, true};
        }
        held_ = true;
        return {1, 0, false};
    }
    std::int32_t TakeDecrypted(char* buffer, std::int32_t length) override {
        if (!held_ || length < 1) return 0;
        *buffer = byte_;
        held_ = false;
        return 1;
    }
    void EndSession() override { ++session.ends; }
    void DiscardSession() override {
        if (active_) ++session.discards;
        active_ = false;
    }

private:
    bool active_ = false;
    bool held_ = false;
    bool ended_ = false;
    char byte_ = 0;
};

std::unique_ptr<TlsPlugin> MakePassThrough(TcpSocket& owner) { return std::make_unique<PassThroughTls>(owner); }

class TlsSeamTest : public ::testing::Test {
protected:
    void SetUp() override { session = SessionLog{}; }

    // The server must not speak before the session is up: a session starts
    // only on a connection with nothing waiting.
    static void StartSession(TcpSocket& socket, const ScriptedServer& server) {
        ASSERT_TRUE(server.Listening());
        socket.ConvertLineEnd = true;
        socket.ConnectTo("127.0.0.1", server.Port());
        ASSERT_EQ(socket.LastErrorCode(), 0);
        socket.StartTls("server.example", kWait);
        ASSERT_EQ(socket.LastErrorCode(), 0);
        ASSERT_TRUE(socket.TlsActive());
    }
};

TEST_F(TlsSeamTest, LinesAndExactCountsComeFromTheSession) {
    ScriptedServer server("127.0.0.1", {step::ReadUntil("ask"), step::Send("first\r\nsecond\rthird\nbody-bytes"),
                                        step::Send(std::string(1, kEndOfSession)), step::Close()});
    TcpSocket socket(&MakePassThrough);
    ASSERT_NO_FATAL_FAILURE(StartSession(socket, server));
    EXPECT_EQ(session.serverName, "server.example");
    EXPECT_EQ(session.handshakeTimeout, kWait);

    socket.WriteText("ask");
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_EQ(session.sends, 1);
    EXPECT_EQ(socket.ReadLine(kWait), "first");
    EXPECT_EQ(socket.ReadLine(kWait), "second");
    EXPECT_EQ(socket.ReadLine(kWait), "third");
    EXPECT_EQ(session.lastWaitTimeout, kWait);
    MemoryStream stream;
    socket.ReadIntoStream(stream, kWait, 4);
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_EQ(stream.View(), "body");
    // The rest, then the end of the session: an orderly end of the stream.
    EXPECT_EQ(socket.ReadExactText(6, kWait), "-bytes");
    EXPECT_EQ(socket.ReadAvailable(kWait), "");
    EXPECT_EQ(socket.LastErrorCode(), kErrorPeerClosed);
    EXPECT_FALSE(socket.ReceiveFailed());

    socket.CloseConnection();
    EXPECT_EQ(session.ends, 1);
    EXPECT_EQ(session.discards, 1);
    EXPECT_FALSE(socket.TlsActive());
    EXPECT_EQ(server.Received(), "ask");
}

TEST_F(TlsSeamTest, AStreamEndedWithoutTheSessionsEndIsNoOrderlyClose) {
    ScriptedServer server("127.0.0.1", {step::ReadUntil("go"), step::Send("cut sh"), step::Close()});
    TcpSocket socket(&MakePassThrough);
    ASSERT_NO_FATAL_FAILURE(StartSession(socket, server));
    socket.WriteText("go");
    std::string all;
    for (std::string piece; (piece = socket.ReadAvailable(kWait)), socket.LastErrorCode() == 0;) all += piece;
    EXPECT_EQ(all, "cut sh");
    EXPECT_EQ(socket.LastErrorCode(), kErrorPeerClosed);
    EXPECT_TRUE(socket.ReceiveFailed());
}

TEST_F(TlsSeamTest, EachWaitOfTheSessionIsLimited) {
    ScriptedServer server("127.0.0.1",
                          {step::ReadUntil("go"), step::Send("partial line"), step::Gate(), step::Close()});
    TcpSocket socket(&MakePassThrough);
    ASSERT_NO_FATAL_FAILURE(StartSession(socket, server));
    socket.WriteText("go");
    EXPECT_EQ(socket.ReadLine(200), "");
    EXPECT_EQ(socket.LastErrorCode(), kErrorTimedOut);
    EXPECT_EQ(session.lastWaitTimeout, 200);
    EXPECT_FALSE(socket.ReceiveFailed());
    server.OpenGate();
}

TEST_F(TlsSeamTest, ARefusedSessionLeavesThePlainConnection) {
    ScriptedServer server("127.0.0.1", {step::ReadToClose()});
    ASSERT_TRUE(server.Listening());
    TcpSocket socket(&MakePassThrough);
    socket.ConnectTo("127.0.0.1", server.Port());
    socket.StartTls("refused.example");
    EXPECT_EQ(socket.LastErrorCode(), kErrorTlsRefused);
    EXPECT_EQ(session.handshakeTimeout, kDefaultWaitMs);
    EXPECT_FALSE(socket.TlsActive());
    socket.WriteText("plain");
    socket.CloseConnection();
    EXPECT_EQ(session.sends, 0);
    EXPECT_EQ(session.ends, 0);
    EXPECT_EQ(server.Received(), "plain");
}

// Bytes of the plain stream that are still waiting when TLS is to start,
// taken into the socket's buffer or still with the OS, would be handed out
// before anything the session decrypts: the session is refused before its
// handshake, and the plain connection stays as it was.
TEST_F(TlsSeamTest, NoSessionStartsWhileBytesOfThePlainStreamWait) {
    for (const bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "in the socket's buffer" : "with the OS");
        session = SessionLog{};
        ScriptedServer server("127.0.0.1", {step::Send("HTTP/1.0 200 OK\r\n\r\nHTTP/1.0 200 OK\r\n\r\nforged"),
                                            step::ReadToClose()});
        ASSERT_TRUE(server.Listening());
        TcpSocket socket(&MakePassThrough);
        socket.ConvertLineEnd = true;
        socket.ConnectTo("127.0.0.1", server.Port());
        ASSERT_EQ(socket.LastErrorCode(), 0);
        if (buffered) {
            EXPECT_EQ(socket.ReadLine(kWait), "HTTP/1.0 200 OK");
            EXPECT_EQ(socket.ReadLine(kWait), "");
            ASSERT_FALSE(socket.BufferedBytes().empty());
        } else {
            ASSERT_TRUE(socket.WaitReadable(kWait));
            ASSERT_EQ(socket.BufferedBytes(), "");
        }
        socket.StartTls("server.example", kWait);
        EXPECT_EQ(socket.LastErrorCode(), kErrorTlsRefused);
        EXPECT_FALSE(socket.TlsActive());
        EXPECT_EQ(session.serverName, "") << "the handshake began";
        socket.CloseConnection();
    }
}

// The build's own plug-in names the host in its hello (SNI) unless the host
// is an address: a host name of hex digits alone is a name, not an address.
TEST(TlsPluginTest, TheHelloNamesTheHostUnlessItIsAnAddress) {
    if (!StartsWith(BuiltInUrl("host", "/"), "https:")) GTEST_SKIP() << "this build has no TLS";
    const struct {
        const char* address;
        const char* host;
        bool named;
    } cases[] = {{"127.0.0.1", "localhost", true}, {"127.0.0.1", "cafe", true}, {"127.0.0.1", "db", true},
                 {"127.0.0.1", "127.0.0.1", false}, {"::1", "::1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The server only listens: the handshake fails once the hello is out.
        ScriptedServer server(c.address, {step::Close()});
        if (!server.Listening()) continue;  // no IPv6 on this host
        TcpSocket socket;
        socket.ConnectTo(c.address, server.Port());
        ASSERT_EQ(socket.LastErrorCode(), 0);
        socket.StartTls(c.host, kWait);
        EXPECT_EQ(socket.LastErrorCode(), kErrorTlsRefused);
        socket.CloseConnection();
        const std::string hello = server.Received();
        EXPECT_FALSE(hello.empty()) << "no hello was sent";
        const std::string name(c.host);
        const auto size = [](std::size_t n) { return std::string{static_cast<char>(n >> 8), static_cast<char>(n)}; };
        const std::string sni = std::string(2, '\0') + size(name.size() + 5) + size(name.size() + 3) +
                                std::string(1, '\0') + size(name.size()) + name;
        EXPECT_EQ(hello.find(sni) != std::string::npos, c.named);
        if (!c.named) {
            EXPECT_EQ(hello.find(name), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace quenlit
