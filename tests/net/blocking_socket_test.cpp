#include "blocking_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "socket_test_support.h"

namespace quenlit {
namespace {

using testing_support::InstallFake;
using testing_support::RealSocketApi;
using testing_support::RefusingPort;
using testing_support::SilentListener;
using testing_support::ScriptedServer;
namespace step = testing_support::step;

// Long enough never to run out in a passing test; the server always answers.
constexpr std::int32_t kWait = 10000;

// What the fakes below see and do; reset before every test.
struct FakeState {
    std::string peerData;  // what the fake peer delivers, then it closes
    // Bytes of peerData handed out so far. Tests also read it as the amount the socket has taken
    // from the OS.
    std::size_t peerOffset = 0;
    // Caps what the fake ioctlsocket reports as waiting, not what the fake recv hands over; recv
    // is bound only by the length it is asked for.
    std::size_t peerChunk = 0;
    int lastError = 0;  // what the fake WSAGetLastError reports
    // Counts calls of whichever fakes a test ties to it: recv, select and ioctlsocket in one test,
    // select alone in another.
    int osReads = 0;
    int hostLookups = 0;
    int socketCalls = 0;
    int closeCalls = 0;
    // Longest time limit passed to select, in microseconds. Calls without a limit are not recorded
    // here.
    long longestWaitUs = 0;
    std::string sent;
    // The length each send call was asked to send, not what it accepted. The number of entries
    // doubles as the number of the current call.
    std::vector<std::size_t> sendSizes;
    // Most bytes one fake send accepts. The default of 0 accepts nothing, so a test sets it before
    // it writes.
    std::size_t sendLimit = 0;
    // Counted from 1: a value of 2 lets the first call through and fails the second.
    int sendFailsAtCall = 0;  // 0: never
    // The arguments of one getaddrinfo call, copied so that they can be checked after the call.
    // noHost keeps a null host apart from an empty one, as both leave host empty.
    struct Lookup {
        bool noHost;
        std::string host;
        std::string port;
        int family;
        int flags;
        int socketType;
        int protocol;
    };
    std::vector<Lookup> lookups;
    std::vector<std::string> manyPorts;
};

// Global because the fakes are lambdas without captures and have no other way to reach a test's
// data.
FakeState fake;

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SocketApi and the resolver switch outlive a single test, so both are saved before a fake
        // goes in. Without this, one test's fakes would still be in place for the next.
        savedApi_ = SocketApi;
        savedModernResolver_ = ModernResolverInLibrary;
        fake = FakeState{};
    }
    void TearDown() override {
        SocketApi = savedApi_;
        ModernResolverInLibrary = savedModernResolver_;
    }

    // A failed ASSERT leaves only this function, not the test that called it. Callers that must
    // stop there wrap the call in ASSERT_NO_FATAL_FAILURE.
    static void Connect(TcpSocket& socket, const ScriptedServer& server) {
        ASSERT_TRUE(server.Listening());
        socket.ConnectTo("127.0.0.1", server.Port());
        ASSERT_EQ(socket.LastErrorCode(), 0);
    }

    // A socket that reads lines as the HTTP client does, connected to `server`.
    static void ConnectForLines(TcpSocket& socket, const ScriptedServer& server) {
        // With this set, a lone CR, a lone LF and LF CR end a line as well; without it only CR LF
        // does.
        socket.ConvertLineEnd = true;
        Connect(socket, server);
    }

    // A peer that hands out peerData in pieces of `chunk` bytes, then has
    // closed: readable with nothing waiting.
    static void InstallFakePeer(std::string data, std::size_t chunk) {
        fake.peerData = std::move(data);
        fake.peerOffset = 0;
        fake.peerChunk = chunk;
        // Reports the smaller of the chunk and what is left. With 9 bytes and a chunk of 4 the
        // socket sees 4, 4, 1 and then 0, and that 0 on a readable socket stands for the close.
        InstallFake(SocketApi.ioctlsocket, [](auto, auto, auto count) {
            *static_cast<PendingCount*>(count) =
                static_cast<PendingCount>(std::min(fake.peerChunk, fake.peerData.size() - fake.peerOffset));
            return 0;
        });
        // Copies up to the length asked for, even past the chunk. At the end of the data it
        // returns 0, as a real recv does once the peer has closed.
        InstallFake(SocketApi.recv, [](auto, auto buffer, auto length, auto) {
            const std::size_t n =
                std::min(static_cast<std::size_t>(length), fake.peerData.size() - fake.peerOffset);
            std::memcpy(buffer, fake.peerData.data() + fake.peerOffset, n);
            fake.peerOffset += n;
            return static_cast<long>(n);
        });
        // The fake peer is readable at any time, so no read waits. A test that wants a timeout
        // from it has to use a deadline.
        InstallFake(SocketApi.select, [](auto, auto, auto, auto, auto) { return 1; });
    }

    static void InstallFakeLastError() {
        // Gives tests a fixed error number to expect, independent of what the real OS calls last
        // left behind.
        InstallFake(SocketApi.WSAGetLastError, [] { return fake.lastError; });
    }

    static void CountSocketCalls() {
        // Counts the call and then passes it on, so connections still work while the test learns
        // how many sockets were created.
        InstallFake(SocketApi.socket, [](auto family, auto type, auto protocol) {
            ++fake.socketCalls;
            return RealSocketApi().socket(family, type, protocol);
        });
    }

    // Records every address lookup. "dual.test" has ::1 and 127.0.0.1 (in
    // that order), "v6only.test" ::1 alone, "many.test" the loopback ports
    // in fake.manyPorts (IPv4, in that order); all other names fail.
    static void InstallRecordingLookup() {
        // Records the call first and then answers by name. The addresses are loopback literals
        // resolved by the real getaddrinfo, so the socket gets genuine entries it can connect to
        // and free.
        InstallFake(SocketApi.getaddrinfo, [](auto host, auto port, auto hints, auto result) {
            fake.lookups.push_back({host == nullptr, host != nullptr ? host : "", port != nullptr ? port : "",
                                    hints->ai_family, hints->ai_flags, hints->ai_socktype, hints->ai_protocol});
            *result = nullptr;
            const std::string name = host != nullptr ? host : "";
            std::vector<std::pair<const char*, std::string>> answers;
            if (name == "dual.test") answers = {{"::1", port}, {"127.0.0.1", port}};
            if (name == "v6only.test") answers = {{"::1", port}};
            if (name == "many.test")
                for (const std::string& each : fake.manyPorts) answers.push_back({"127.0.0.1", each});
            // Each entry is one list of the C library's own, so its
            // freeaddrinfo frees the chain.
            addrinfo** tail = result;
            // The tail pointer is the slot where the next list belongs: first the caller's result,
            // then the ai_next of the last entry. Each real lookup writes straight into that slot,
            // which keeps the answers in order.
            for (const auto& [address, answerPort] : answers) {
                // Copying the hints carries the caller's socket type and protocol into the answer.
                // Family and flags are replaced, and AI_NUMERICHOST keeps the real call from
                // asking a name server.
                addrinfo literal = *hints;
                literal.ai_family = std::string(address) == "::1" ? AF_INET6 : AF_INET;
                literal.ai_flags = AI_NUMERICHOST;
                if (RealSocketApi().getaddrinfo(address, answerPort.c_str(), &literal, tail) != 0) return EAI_FAIL;
                while (*tail != nullptr) tail = &(*tail)->ai_next;
            }
            if (!answers.empty()) return 0;
            // The code tells which lookup failed: an IPv4-only one gives EAI_AGAIN, others
            // EAI_NONAME. A test that expects EAI_NONAME therefore also notices a stray IPv4-only
            // lookup.
            return hints->ai_family == AF_INET ? EAI_AGAIN : EAI_NONAME;
        });
    }

    SocketOperations savedApi_;
    bool savedModernResolver_ = false;
};

// The socket ends up with a non-zero code without any connection: a poll
// of a socket that has none finds nothing.
void LeaveTimeoutCode(TcpSocket& socket) {
    socket.ReadAvailable(0);
    ASSERT_EQ(socket.LastErrorCode(), kErrorTimedOut);
}

// The i * 7 part repeats every 256 bytes, and i / 251 shifts it as the data goes on: byte 0 is 0,
// while byte 256 is (1792 + 1) % 256 = 1. Data moved or repeated by 256 bytes thus shows up in a
// comparison.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

// The parameter is a loopback address as text, used both for listening and for connecting.
class LoopbackFamilyTest : public SocketTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LoopbackFamilyTest, ConnectsSendsAndReadsUntilThePeerCloses) {
    ScriptedServer server(GetParam(), {step::ReadUntil("ping\r\n"), step::Send("pong\r\nrest"), step::Close()});
    // A machine without IPv6 can't listen on ::1. That says nothing about the socket, so the test
    // is skipped, not failed.
    if (!server.Listening()) GTEST_SKIP() << "no loopback listener on " << GetParam();

    TcpSocket socket;
    socket.ConnectTo(GetParam(), server.Port());
    ASSERT_EQ(socket.LastErrorCode(), 0);
    EXPECT_TRUE(socket.HasOsSocket());
    socket.WriteText("ping\r\n");
    EXPECT_EQ(socket.LastErrorCode(), 0);

    EXPECT_EQ(socket.ReadLine(kWait), "pong");
    EXPECT_EQ(socket.ReadAvailable(kWait), "rest");
    EXPECT_EQ(socket.ReadAvailable(kWait), "");
    EXPECT_EQ(socket.LastErrorCode(), kErrorPeerClosed);
    // Once closed, every read reports the close at once.
    EXPECT_EQ(socket.ReadLine(kWait), "");
    EXPECT_EQ(socket.LastErrorCode(), kErrorPeerClosed);

    socket.CloseConnection();
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_FALSE(socket.HasOsSocket());
    EXPECT_EQ(server.Received(), "ping\r\n");
}

INSTANTIATE_TEST_SUITE_P(Loopback, LoopbackFamilyTest, ::testing::Values("127.0.0.1", "::1"));

// One send of the server, held back until the lines of the packet before it have been read.
struct Packet {
    std::string bytes;
    std::vector<std::string> lines;  // the lines read once the packet has arrived
};

struct LineEndCase {
    const char* name;
    std::vector<Packet> packets;
    bool convertLineEnd = true;
};

// The gates make a split line end real: "abc" must come back on its CR alone, as the LF is sent
// only afterwards and must then be skipped. In the window case, the LF after 63 bytes is the last
// byte of the first 64, and the CR after 191 the last of 64 + 128. In the e and f lines the LF at
// 100 must win over the CR at 201.
TEST_F(SocketTest, ReadLineAcceptsEveryLineEndAlsoSplitAcrossPackets) {
    const LineEndCase cases[] = {
        {"CR LF and LF", {{"abc\r\ndef\n", {"abc", "def"}}}},
        {"LF CR is one line end", {{"a\n\rb\r\n", {"a", "b"}}}},
        {"lone CR", {{"a\rb\r\n", {"a", "b"}}}},
        {"LF LF is an empty line", {{"a\n\n", {"a", ""}}}},
        {"CR, then LF in the next packet", {{"abc\r", {"abc"}}, {"\nxyz\r\n", {"xyz"}}}},
        {"LF, then CR in the next packet", {{"a\n", {"a"}}, {"\rb\r\n", {"b"}}}},
        {"CR, then CR in the next packet", {{"a\r", {"a"}}, {"\rb\n", {"", "b"}}}},
        {"CR, then text in the next packet", {{"a\r", {"a"}}, {"b\r\n", {"b"}}}},
        {"CR LF, then LF in the next packet", {{"a\r\n", {"a"}}, {"\nb\r\n", {"", "b"}}}},
        {"without conversion only CR LF ends", {{"a\nb\rc\r\n", {"a\nb\rc"}}}, false},
        // Line ends are searched in growing windows (64, 128, ... bytes): ends
        // at and around their edges, an LF before a CR of a later window.
        {"long lines around the search windows",
         {{std::string(63, 'a') + "\n" + std::string(64, 'b') + "\r\n" + std::string(191, 'c') + "\r" +
               std::string(192, 'd') + "\n\r" + std::string(100, 'e') + "\n" + std::string(100, 'f') + "\r\n",
           {std::string(63, 'a'), std::string(64, 'b'), std::string(191, 'c'), std::string(192, 'd'),
            std::string(100, 'e'), std::string(100, 'f')}}}},
    };
    for (const LineEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<testing_support::ServerStep> steps;
        for (const Packet& p : c.packets) {
            // A gate before each send keeps the packets apart. Without it, TCP could deliver them
            // together and the split cases would test nothing.
            steps.push_back(step::Gate());
            steps.push_back(step::Send(p.bytes));
        }
        ScriptedServer server("127.0.0.1", steps);
        ASSERT_TRUE(server.Listening());

        TcpSocket socket;
        socket.ConvertLineEnd = c.convertLineEnd;
        socket.ConnectTo("127.0.0.1", server.Port());
        ASSERT_EQ(socket.LastErrorCode(), 0);
        for (const Packet& p : c.packets) {
            server.OpenGate();
            // The lines are read before the next gate opens, so a ReadLine that waited for the
            // second half of a line end would time out here.
            for (const std::string& expected : p.lines) {
                EXPECT_EQ(socket.ReadLine(kWait), expected);
                EXPECT_EQ(socket.LastErrorCode(), 0);
            }
        }
        // The script has no Close step, yet the close is reported: the connection ends when the
        // steps run out. The empty buffer shows that no half of a line end was left behind.
        EXPECT_EQ(socket.ReadLine(kWait), "");
        EXPECT_EQ(socket.LastErrorCode(), kErrorPeerClosed);
        EXPECT_EQ(socket.BufferedBytes(), "");
    }
}

TEST_F(SocketTest, PeerClosingMidLineKeepsThePartialLineForTheNextRead) {
    ScriptedServer server("127.0.0.1", {step::Send("partial"), step::Close()});
    TcpSocket socket;
    ASSERT_NO_FATAL_FAILURE(ConnectForLines(socket, server));

    // The fragment is not returned as a line, because a caller could not tell it from a complete
    // one. It stays in the buffer.
    EXPECT_EQ(socket.ReadLine(kWait), "");
    EXPECT_EQ(socket.LastErrorCode(), kErrorPeerClosed);
    EXPECT_EQ(socket.BufferedBytes(), "partial");

    // Buffered bytes come back without asking the OS.
    auto countRead = [](auto...) {
        ++fake.osReads;
        return -1;
    };
    // Installed only now, after the fragment has been buffered. From here on a call to the OS
    // would be counted and would also fail.
    InstallFake(SocketApi.recv, countRead);
    InstallFake(SocketApi.select, countRead);
    InstallFake(SocketApi.ioctlsocket, countRead);
    EXPECT_EQ(socket.ReadAvailable(kWait), "partial");
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_EQ(fake.osReads, 0);
    EXPECT_EQ(socket.BufferedBytes(), "");
}

TEST_F(SocketTest, WaitWithoutDataTimesOutAndTheSocketStaysUsable) {
    ScriptedServer server("127.0.0.1", {step::Gate(), step::Send("late\r\n"), step::Close()});
    TcpSocket socket;
    ASSERT_NO_FATAL_FAILURE(ConnectForLines(socket, server));

    // The script waits at its gate, so the 100 milliseconds must run out. The read with a limit of
    // 0 below is a plain poll and gives the same code.
    EXPECT_EQ(socket.ReadLine(100), "");
    EXPECT_EQ(socket.LastErrorCode(), kErrorTimedOut);
    EXPECT_EQ(socket.ReadAvailable(0), "");
    EXPECT_EQ(socket.LastErrorCode(), kErrorTimedOut);
    EXPECT_TRUE(socket.HasOsSocket());

    server.OpenGate();
    // The earlier timeouts neither closed the connection nor stuck: the same socket reads on and
    // its code returns to 0.
    EXPECT_EQ(socket.ReadLine(kWait), "late");
    EXPECT_EQ(socket.LastErrorCode(), 0);
}

TEST_F(SocketTest, ResetByThePeerFailsReadsAndWrites) {
    ScriptedServer server("127.0.0.1", {step::ReadUntil("x"), step::Reset()});
    TcpSocket socket;
    ASSERT_NO_FATAL_FAILURE(Connect(socket, server));
    socket.WriteText("x");
    EXPECT_EQ(server.Received(), "x");

    EXPECT_EQ(socket.ReadAvailable(kWait), "");
    // Only a non-zero code is required, as the number the OS uses for a reset differs between
    // platforms.
    EXPECT_NE(socket.LastErrorCode(), 0);
    socket.WriteText("more");
    EXPECT_NE(socket.LastErrorCode(), 0);
    socket.CloseConnection();
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_FALSE(socket.HasOsSocket());
}

TEST_F(SocketTest, ReadIntoStreamReceivesExactlyTheSizeWithoutWaitingForTheClose) {
    // Two full pieces of 65535 bytes and one of 10, so the read has to cross piece borders and end
    // on a short one.
    const std::string body = Pattern(2 * 65535 + 10);
    ScriptedServer server("127.0.0.1", {step::Send(body + "after"), step::Gate(), step::Close()});
    TcpSocket socket;
    ASSERT_NO_FATAL_FAILURE(Connect(socket, server));

    MemoryStream stream;
    // The gate holds the close back. A read that waited for the peer to close would run into its
    // timeout and leave a non-zero code.
    socket.ReadIntoStream(stream, kWait, static_cast<std::int32_t>(body.size()));
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_TRUE(stream.View() == body);
    EXPECT_EQ(stream.Position(), body.size());
    server.OpenGate();
    EXPECT_EQ(socket.ReadExactText(5, kWait), "after");
}

TEST_F(SocketTest, ReadIntoStreamKeepsOnlyWholePiecesWhenThePeerCloses) {
    const std::string sent = Pattern(70000);
    ScriptedServer server("127.0.0.1", {step::Send(sent), step::Close()});
    TcpSocket socket;
    ASSERT_NO_FATAL_FAILURE(Connect(socket, server));

    MemoryStream stream;
    // Asks for 131080 bytes when only 70000 come. The first piece of 65535 is complete and is
    // kept; the other 4465 bytes belong to an unfinished piece and don't reach the stream.
    socket.ReadIntoStream(stream, kWait, 2 * 65535 + 10);
    EXPECT_EQ(socket.LastErrorCode(), kErrorPeerClosed);
    ASSERT_EQ(stream.Size(), 65535u);
    EXPECT_TRUE(stream.View() == std::string_view(sent).substr(0, 65535));
    EXPECT_EQ(stream.Position(), 65535u);
}

TEST_F(SocketTest, ReadIntoStreamLeavesWhatArrivedBeyondTheSizeBuffered) {
    // Everything is waiting at once, more than any single piece.
    const std::string body = Pattern(2 * 65535 + 10);
    // The chunk covers the whole data, so the socket is told at once that 131085 bytes are
    // waiting.
    InstallFakePeer(body + "after", body.size() + 5);
    // No ConnectTo is needed here, as the fakes ignore the handle they are given.
    TcpSocket socket;
    MemoryStream stream;
    socket.ReadIntoStream(stream, kWait, static_cast<std::int32_t>(body.size()));
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_TRUE(stream.View() == body);
    EXPECT_EQ(socket.BufferedBytes(), "after");
}

TEST_F(SocketTest, ReadSomeTakesBufferedBytesFirstAndLeavesTheRestWithTheOs) {
    // Everything is waiting at once: a piece takes no more than its room,
    // and nothing beyond it is buffered, however much the OS holds.
    const std::string body = Pattern(3 * 65535);
    InstallFakePeer(body, body.size());
    TcpSocket socket;
    std::string got(1000, '\0');
    // 196605 bytes are waiting but the caller has room for 1000. The empty buffer checked below
    // shows that the surplus was not read ahead.
    EXPECT_EQ(socket.ReadSome(got.data(), 1000, kWait), 1000);
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_TRUE(got == std::string_view(body).substr(0, 1000));
    EXPECT_EQ(socket.BufferedBytes(), "");
}

TEST_F(SocketTest, ReadSomeAfterALineTakesItsRestThenTellsTheClose) {
    ScriptedServer server("127.0.0.1", {step::Send("HEAD\r\n0123"), step::Close()});
    TcpSocket socket;
    ASSERT_NO_FATAL_FAILURE(ConnectForLines(socket, server));
    EXPECT_EQ(socket.ReadLine(kWait), "HEAD");
    char piece[16];
    // Returns the 4 bytes there are and does not wait to fill all 16. The next call returns 0, and
    // only the error code says that this means the close.
    EXPECT_EQ(socket.ReadSome(piece, sizeof piece, kWait), 4);
    EXPECT_EQ(std::string_view(piece, 4), "0123");
    EXPECT_EQ(socket.ReadSome(piece, sizeof piece, kWait), 0);
    EXPECT_EQ(socket.LastErrorCode(), kErrorPeerClosed);
}

TEST_F(SocketTest, LineEndSplitBeforeDataIsNotTakenAsData) {
    // A chunk-size line whose CR and LF arrive in different packets: the LF
    // belongs to the line, not to the chunk that follows.
    struct Case {
        const char* lineEnd;
        std::size_t packet;
    };
    // Packets of 4 split "400\r\n" right after the CR, so ReadLine returns before the LF has come.
    // Packets of 1 split every byte from the next.
    for (const Case c : {Case{"\r\n", 4}, Case{"\n\r", 4}, Case{"\r\n", 1}}) {
        const std::string data = Pattern(1024);
        InstallFakePeer(std::string("400") + c.lineEnd + data + "\r\n0\r\n", c.packet);
        TcpSocket socket;
        socket.ConvertLineEnd = true;
        EXPECT_EQ(socket.ReadLine(kWait), "400");
        MemoryStream stream;
        // "400" is hexadecimal for 1024. If the late LF counted as data, the stream would be
        // shifted by one byte and the two lines below would no longer fit. Pattern begins with 0,
        // so the first data byte can't pass for a line end.
        socket.ReadIntoStream(stream, kWait, 1024);
        EXPECT_EQ(socket.LastErrorCode(), 0);
        EXPECT_TRUE(stream.View() == data) << "packets of " << c.packet;
        // The CR LF that closes the chunk reads as an empty line, ahead of the "0" line.
        EXPECT_EQ(socket.ReadLine(kWait), "");
        EXPECT_EQ(socket.ReadLine(kWait), "0");
    }
}

TEST_F(SocketTest, ReadIntoStreamTakesBytesLeftByLineReadingFirst) {
    ScriptedServer server("127.0.0.1", {step::Send("HEAD\r\n0123"), step::Gate(), step::Send("456789"), step::Close()});
    TcpSocket socket;
    ASSERT_NO_FATAL_FAILURE(ConnectForLines(socket, server));

    EXPECT_EQ(socket.ReadLine(kWait), "HEAD");
    EXPECT_EQ(socket.BufferedBytes(), "0123");
    server.OpenGate();
    MemoryStream stream;
    // Takes the 4 buffered bytes and then 6 from the connection. The gate was opened before this
    // call, because the read could not finish without the second send.
    socket.ReadIntoStream(stream, kWait, 10);
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_EQ(stream.View(), "0123456789");
}

TEST_F(SocketTest, ReadIntoStreamWritesAtThePositionAndDropsAFailedPiece) {
    {
        SCOPED_TRACE("complete piece inside the content");
        ScriptedServer server("127.0.0.1", {step::Send("abc"), step::Gate(), step::Close()});
        TcpSocket socket;
        ASSERT_NO_FATAL_FAILURE(Connect(socket, server));
        MemoryStream stream;
        AppendTextToStream(stream, "0123456789");
        stream.SeekToStart();
        AppendTextToStream(stream, "01");
        // The position is 2 after writing "01", so "abc" replaces "234" and the position moves to
        // 5. The rest of the old content stays.
        socket.ReadIntoStream(stream, kWait, 3);
        server.OpenGate();
        EXPECT_EQ(socket.LastErrorCode(), 0);
        EXPECT_EQ(stream.View(), "01abc56789");
        EXPECT_EQ(stream.Position(), 5u);
    }
    {
        SCOPED_TRACE("failed piece over older content");
        ScriptedServer server("127.0.0.1", {step::Send("abcde"), step::Close()});
        TcpSocket socket;
        ASSERT_NO_FATAL_FAILURE(Connect(socket, server));
        MemoryStream stream;
        AppendTextToStream(stream, "0123456789");
        stream.SeekToStart();
        // Only 5 of the 8 bytes arrive. The piece is dropped whole, so neither the old content nor
        // the position changes.
        socket.ReadIntoStream(stream, kWait, 8);
        EXPECT_EQ(socket.LastErrorCode(), kErrorPeerClosed);
        EXPECT_EQ(stream.View(), "0123456789");
        EXPECT_EQ(stream.Position(), 0u);
    }
}

TEST_F(SocketTest, ReadIntoStreamOfNothingLeavesTheCodeAlone) {
    TcpSocket socket;
    // Starts from a non-zero code, since with 0 a call that cleared it would look the same as one
    // that left it alone.
    LeaveTimeoutCode(socket);
    MemoryStream stream;
    AppendTextToStream(stream, "abc");
    for (std::int32_t size : {0, -5}) {
        socket.ReadIntoStream(stream, kWait, size);
        EXPECT_EQ(socket.LastErrorCode(), kErrorTimedOut) << "size " << size;
        EXPECT_EQ(stream.View(), "abc");
    }
    EXPECT_EQ(socket.ReadExactText(0, kWait), "");
    EXPECT_EQ(socket.LastErrorCode(), kErrorTimedOut);
}

TEST_F(SocketTest, StartTlsIsRefusedAndTheConnectionStaysOpen) {
    ScriptedServer server("127.0.0.1", {step::ReadToClose()});
    TcpSocket socket;
    ASSERT_NO_FATAL_FAILURE(Connect(socket, server));

    socket.StartTls();
    // The refusal is reported through the code only. Plain text can still be sent, and a
    // successful write resets the code.
    EXPECT_EQ(socket.LastErrorCode(), kErrorTlsRefused);
    EXPECT_TRUE(socket.HasOsSocket());
    // Nothing to send leaves the code as it was.
    socket.WriteText("");
    EXPECT_EQ(socket.LastErrorCode(), kErrorTlsRefused);
    socket.WriteText("still open");
    EXPECT_EQ(socket.LastErrorCode(), 0);
    socket.CloseConnection();
    EXPECT_EQ(server.Received(), "still open");
}

TEST_F(SocketTest, SecondCloseClosesNothingAndClearsTheCode) {
    ScriptedServer server("127.0.0.1", {step::ReadToClose()});
    ASSERT_TRUE(server.Listening());
    // Counts each close and still performs it, so the server sees the connection end.
    InstallFake(SocketApi.closesocket, [](auto handle) {
        ++fake.closeCalls;
        return RealSocketApi().closesocket(handle);
    });
    TcpSocket socket;
    socket.ConnectTo("127.0.0.1", server.Port());
    ASSERT_EQ(socket.LastErrorCode(), 0);

    socket.CloseConnection();
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_FALSE(socket.HasOsSocket());
    EXPECT_EQ(fake.closeCalls, 1);

    // A read without a connection leaves an error, which gives the second CloseConnection
    // something to clear. The count staying at 1 shows that the old handle isn't closed twice.
    socket.ReadAvailable(0);
    ASSERT_NE(socket.LastErrorCode(), 0);
    socket.CloseConnection();
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_EQ(fake.closeCalls, 1);
    EXPECT_TRUE(server.Accepted());
}

TEST_F(SocketTest, CloseDiscardsUnreadDataWithoutWaiting) {
    ScriptedServer server("127.0.0.1", {step::Send(std::string(4000, 'u')), step::ReadToClose()});
    TcpSocket socket;
    ASSERT_NO_FATAL_FAILURE(Connect(socket, server));
    // Waits until the unread data has arrived, so that the close really has something to discard.
    ASSERT_TRUE(socket.WaitReadable(kWait));

    // Installed after the wait above, so only the calls made by CloseConnection are recorded.
    InstallFake(SocketApi.select, [](auto width, auto readable, auto writable, auto failed, auto limit) {
        ++fake.osReads;
        if (limit != nullptr)
            fake.longestWaitUs = std::max<long>(fake.longestWaitUs, static_cast<long>(limit->tv_sec) * 1000000 +
                                                                        static_cast<long>(limit->tv_usec));
        return RealSocketApi().select(width, readable, writable, failed, limit);
    });
    socket.CloseConnection();
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_FALSE(socket.HasOsSocket());
    EXPECT_EQ(socket.BufferedBytes(), "");
    EXPECT_GT(fake.osReads, 0);
    // The close may look for unread data but must not wait for more: the longest limit it passed
    // was 0.
    EXPECT_EQ(fake.longestWaitUs, 0);
    // The server saw the close and nothing else.
    EXPECT_EQ(server.Received(), "");
}

TEST_F(SocketTest, CloseDrainsABoundedAmountFromAPeerThatKeepsSending) {
    ScriptedServer server("127.0.0.1", {step::ReadToClose()});
    TcpSocket socket;
    ASSERT_NO_FATAL_FAILURE(Connect(socket, server));

    // Far more than the bound, so an unbounded drain shows as too many bytes.
    InstallFakePeer(std::string(8 * kMaxDrainBytes, 'x'), 65536);
    socket.CloseConnection();
    EXPECT_GE(fake.peerOffset, kMaxDrainBytes);
    // Draining stops at the first piece that reaches the bound, so it can overshoot by less than
    // one piece of 65536 bytes.
    EXPECT_LT(fake.peerOffset, kMaxDrainBytes + 65536);
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_FALSE(socket.HasOsSocket());
}

TEST_F(SocketTest, RefusedConnectionPassesTheOsErrorOn) {
    RefusingPort port;
    ASSERT_FALSE(port.Port().empty());
    // The expected number comes from the port helper, as the code for a refused connection differs
    // between platforms.
    const int refused = port.RefusedError();
    ASSERT_NE(refused, 0);

    TcpSocket socket;
    socket.ConnectTo("127.0.0.1", port.Port());
    EXPECT_EQ(socket.LastErrorCode(), refused);
    // Open but not connected, until closed.
    EXPECT_TRUE(socket.HasOsSocket());
    socket.CloseConnection();
    EXPECT_FALSE(socket.HasOsSocket());
    EXPECT_EQ(socket.LastErrorCode(), 0);
}

TEST_F(SocketTest, UnresolvableNameGivesTheLookupsCodeAndNoSocket) {
    InstallRecordingLookup();
    CountSocketCalls();
    // One lookup of both families, whatever the preference of the older resolver.
    for (const bool preferIP4 : {true, false}) {
        SCOPED_TRACE(preferIP4 ? "PreferIP4" : "not PreferIP4");
        fake.lookups.clear();
        TcpSocket socket;
        socket.PreferIP4 = preferIP4;
        socket.ConnectTo("no-such-host.test", "80");
        EXPECT_EQ(socket.LastErrorCode(), EAI_NONAME);
        ASSERT_EQ(fake.lookups.size(), 1u);
        EXPECT_EQ(fake.lookups[0].family, AF_UNSPEC);
        EXPECT_EQ(fake.lookups[0].host, "no-such-host.test");
        EXPECT_EQ(fake.lookups[0].port, "80");
        EXPECT_EQ(fake.lookups[0].socketType, SOCK_STREAM);
        EXPECT_EQ(fake.lookups[0].protocol, IPPROTO_TCP);
        // The counter isn't reset between the two rounds, so it covers both: a failed lookup
        // creates no socket.
        EXPECT_EQ(fake.socketCalls, 0);
        EXPECT_FALSE(socket.HasOsSocket());
    }
}

// One literal address and the lookup it should cause. For loopback and unspecified addresses the
// host is left out, because getaddrinfo gives loopback for a null host and the wildcard address
// with AI_PASSIVE.
struct LiteralCase {
    const char* host;
    int family;
    bool noHost;  // looked up without a host name
    bool passive;
};

TEST_F(SocketTest, LiteralAddressesAreLookedUpOnceInTheirFamily) {
    const LiteralCase cases[] = {
        {"127.0.0.1", AF_INET, true, false}, {"::1", AF_INET6, true, false},
        {"0.0.0.0", AF_INET, true, true},    {"::0", AF_INET6, true, true},
        {"10.1.2.3", AF_INET, false, false}, {"fe80::1%2", AF_INET6, false, false},
    };
    InstallRecordingLookup();
    for (const LiteralCase& c : cases) {
        SCOPED_TRACE(c.host);
        fake.lookups.clear();
        TcpSocket socket;
        socket.ConnectTo(c.host, "8080");
        // The fake knows none of these hosts, so the lookup fails and no connection is tried. Only
        // the recorded arguments matter.
        EXPECT_NE(socket.LastErrorCode(), 0);
        ASSERT_EQ(fake.lookups.size(), 1u);
        EXPECT_EQ(fake.lookups[0].family, c.family);
        EXPECT_EQ(fake.lookups[0].noHost, c.noHost);
        if (!c.noHost) {
            EXPECT_EQ(fake.lookups[0].host, c.host);
        }
        EXPECT_EQ((fake.lookups[0].flags & AI_PASSIVE) != 0, c.passive);
        EXPECT_EQ(fake.lookups[0].port, "8080");
    }
}

// A host of hex digits without a colon passes IsIPv6Literal, but as a host
// it is a name: both families at once.
TEST_F(SocketTest, HexDigitNamesAreLookedUpAsNames) {
    InstallRecordingLookup();
    for (const char* host : {"cafe", "db", "1234"}) {
        SCOPED_TRACE(host);
        fake.lookups.clear();
        TcpSocket socket;
        socket.ConnectTo(host, "8080");
        EXPECT_EQ(socket.LastErrorCode(), EAI_NONAME);
        ASSERT_EQ(fake.lookups.size(), 1u);
        EXPECT_EQ(fake.lookups[0].family, AF_UNSPEC);
        EXPECT_EQ(fake.lookups[0].host, host);
    }
}

TEST_F(SocketTest, NameWithOnlyAnIPv6AddressConnectsOverIPv6) {
    ScriptedServer server("::1", {step::ReadUntil("v6"), step::Close()});
    if (!server.Listening()) GTEST_SKIP() << "no IPv6 loopback";
    InstallRecordingLookup();
    TcpSocket socket;
    socket.ConnectTo("v6only.test", server.Port());
    ASSERT_EQ(socket.LastErrorCode(), 0);
    ASSERT_EQ(fake.lookups.size(), 1u);
    socket.WriteText("v6");
    // Closing first lets the server finish its script before the received bytes are compared.
    socket.CloseConnection();
    EXPECT_EQ(server.Received(), "v6");
}

// The resolver gives ::1 first; nothing listens there, so the refusal
// starts the IPv4 attempt at once.
TEST_F(SocketTest, NameWithBothFamiliesTriesTheResolversOrderUntilOneAnswers) {
    ScriptedServer server("127.0.0.1", {step::ReadUntil("v4"), step::Close()});
    ASSERT_TRUE(server.Listening());
    InstallRecordingLookup();
    TcpSocket socket;
    socket.ConnectTo("dual.test", server.Port());
    // The refusal on ::1 leaves no trace: once a later address answers, the code is 0.
    ASSERT_EQ(socket.LastErrorCode(), 0);
    ASSERT_EQ(fake.lookups.size(), 1u);
    EXPECT_EQ(fake.lookups[0].family, AF_UNSPEC);
    socket.WriteText("v4");
    socket.CloseConnection();
    EXPECT_EQ(server.Received(), "v4");
}

TEST_F(SocketTest, AddressThatNeverAnswersIsOvertakenByTheNext) {
    SilentListener silent;
    ASSERT_TRUE(silent.Full()) << "the accept queue did not fill";
    ScriptedServer server("127.0.0.1", {step::ReadUntil("second"), step::Close()});
    ASSERT_TRUE(server.Listening());
    // The silent port comes first, so the connect can only succeed by starting on the second
    // address while the first is still pending.
    fake.manyPorts = {silent.Port(), server.Port()};
    InstallRecordingLookup();
    CountSocketCalls();
    const auto started = std::chrono::steady_clock::now();
    TcpSocket socket;
    socket.ConnectTo("many.test", "80");
    ASSERT_EQ(socket.LastErrorCode(), 0);
    // Generous: without a second attempt the connect would wait for the OS
    // to give up on the first, which takes minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(fake.socketCalls, 2);  // the silent one was tried first
    socket.WriteText("second");
    socket.CloseConnection();
    EXPECT_EQ(server.Received(), "second");
}

TEST_F(SocketTest, EveryAddressRefusedGivesTheRefusalAndNoSocket) {
    RefusingPort first;
    RefusingPort second;
    ASSERT_FALSE(first.Port().empty());
    ASSERT_FALSE(second.Port().empty());
    fake.manyPorts = {first.Port(), second.Port()};
    InstallRecordingLookup();
    CountSocketCalls();
    TcpSocket socket;
    socket.ConnectTo("many.test", "80");
    // The code is that of the refusal. Unlike a refused literal address, which keeps its socket
    // until it is closed, a name whose addresses are used up leaves none.
    EXPECT_EQ(socket.LastErrorCode(), first.RefusedError());
    EXPECT_EQ(fake.socketCalls, 2);
    EXPECT_FALSE(socket.HasOsSocket());
}

struct HostByNameCase {
    const char* host;
    int errorAfterLookup;  // the OS's last error right after gethostbyname
    std::int32_t expected;
};

TEST_F(SocketTest, HostByNameLookupCountsAnEntryAsFoundWhateverTheLastError) {
    // Switches ConnectTo to the older lookup through gethostbyname.
    ModernResolverInLibrary = false;
    InstallFakeLastError();
    InstallFake(SocketApi.gethostbyname, [](auto name) -> hostent* {
        // Static, because the function returns a pointer to the entry and the caller reads it
        // after the call has ended.
        static in_addr loopback{};
        static char* addresses[] = {reinterpret_cast<char*>(&loopback), nullptr};
        static hostent entry{};
        // Written byte by byte, as the address must be in network order whatever the byte order of
        // the machine.
        const unsigned char bytes[4] = {127, 0, 0, 1};
        std::memcpy(&loopback, bytes, sizeof(bytes));
        entry.h_addrtype = AF_INET;
        entry.h_length = sizeof(loopback);
        entry.h_addr_list = addresses;
        ++fake.hostLookups;
        return std::string(name) == "known.test" ? &entry : nullptr;
    });
    // A returned entry counts as success even with 11002 left as the last error. Without an entry
    // the last error is passed on, and if that is 0, kErrorHostNotFound takes its place so that
    // the failure can't look like success.
    const HostByNameCase cases[] = {
        {"known.test", 11002, 0},  // a stale error from inside the lookup
        {"known.test", 0, 0},
        {"gone.test", 0, kErrorHostNotFound},
        {"gone.test", 11004, 11004},
    };
    for (const HostByNameCase& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " with error " + std::to_string(c.errorAfterLookup));
        ScriptedServer server("127.0.0.1", {step::ReadUntil("byname"), step::Close()});
        ASSERT_TRUE(server.Listening());
        fake.lastError = c.errorAfterLookup;
        fake.hostLookups = 0;
        TcpSocket socket;
        socket.ConnectTo(c.host, server.Port());
        EXPECT_EQ(socket.LastErrorCode(), c.expected);
        EXPECT_EQ(fake.hostLookups, 1);
        if (c.expected == 0) {
            socket.WriteText("byname");
            socket.CloseConnection();
            EXPECT_EQ(server.Received(), "byname");
        } else {
            EXPECT_FALSE(socket.HasOsSocket());
        }
    }

    // A dotted address needs no lookup.
    ScriptedServer server("127.0.0.1", {step::ReadUntil("dotted"), step::Close()});
    ASSERT_TRUE(server.Listening());
    // The cases above used the counter, so it starts again from 0 for the dotted address.
    fake.hostLookups = 0;
    TcpSocket socket;
    socket.ConnectTo("127.0.0.1", server.Port());
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_EQ(fake.hostLookups, 0);
    socket.WriteText("dotted");
    socket.CloseConnection();
    EXPECT_EQ(server.Received(), "dotted");
}

TEST_F(SocketTest, BindToAnyAddressAndPortCreatesNothing) {
    CountSocketCalls();
    TcpSocket socket;
    // Leaves a code behind so that the 0 below proves BindTo cleared it.
    LeaveTimeoutCode(socket);
    socket.BindTo("0.0.0.0", "0");
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_FALSE(socket.HasOsSocket());
    EXPECT_EQ(fake.socketCalls, 0);
}

// Replaces send with a recorder that can accept part of the data or fail at a chosen call. The
// tests need no connection.
class FakeSendTest : public SocketTest {
protected:
    void SetUp() override {
        // Must come first: it saves the real table and clears the shared record. Fakes installed
        // before it would be saved as if they were the originals.
        SocketTest::SetUp();
        InstallFakeLastError();
        InstallFake(SocketApi.send, [](auto, auto buffer, auto length, auto) -> long {
            fake.sendSizes.push_back(static_cast<std::size_t>(length));
            // The size was added just above, so the count already includes this call and compares
            // directly with a number counted from 1.
            if (static_cast<int>(fake.sendSizes.size()) == fake.sendFailsAtCall) {
                fake.lastError = 10053;
                return -1;
            }
            const std::size_t n = std::min(static_cast<std::size_t>(length), fake.sendLimit);
            fake.sent.append(static_cast<const char*>(buffer), n);
            return static_cast<long>(n);
        });
    }
};

TEST_F(FakeSendTest, ShortSendsContinueWhereTheyStopped) {
    fake.sendLimit = 3;
    TcpSocket socket;
    EXPECT_EQ(socket.WriteBytes("hello world", 11), 11);
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_EQ(fake.sent, "hello world");
    // Each call offers all that is left and gets 3 bytes accepted: 11, 8, 5, then 2, which are
    // taken whole.
    EXPECT_EQ(fake.sendSizes, (std::vector<std::size_t>{11, 8, 5, 2}));
}

TEST_F(FakeSendTest, NoSendCallGetsMoreThanSendMaxChunk) {
    // The largest size_t value, so the fake accepts whatever it is offered and only the socket's
    // own limit splits the text.
    fake.sendLimit = static_cast<std::size_t>(-1);
    const std::string text = Pattern(150000);
    TcpSocket socket;
    socket.WriteText(text);
    EXPECT_EQ(socket.LastErrorCode(), 0);
    EXPECT_TRUE(fake.sent == text);
    // 150000 bytes less two chunks of 65535 leave 18930 for the last call.
    EXPECT_EQ(fake.sendSizes, (std::vector<std::size_t>{65535, 65535, 18930}));
}

TEST_F(FakeSendTest, FailedSendStopsWithTheOsError) {
    fake.sendLimit = 4;
    fake.sendFailsAtCall = 2;
    TcpSocket socket;
    // The first call takes "abcd" and the second fails, so the result is the 4 bytes that did go
    // out, with the error in the code.
    EXPECT_EQ(socket.WriteBytes("abcdefgh", 8), 4);
    EXPECT_EQ(socket.LastErrorCode(), 10053);
    EXPECT_EQ(fake.sent, "abcd");
}

TEST_F(SocketTest, FailedReceiveAndFailedWaitAreReported) {
    InstallFakeLastError();
    fake.lastError = 10053;
    // Claims 5 waiting bytes so that the reads go on to recv, which then fails.
    InstallFake(SocketApi.ioctlsocket, [](auto, auto, auto count) {
        *static_cast<PendingCount*>(count) = 5;
        return 0;
    });
    InstallFake(SocketApi.recv, [](auto...) { return -1; });
    TcpSocket socket;
    socket.ConvertLineEnd = true;
    EXPECT_EQ(socket.ReadAvailable(kWait), "");
    EXPECT_EQ(socket.LastErrorCode(), 10053);
    EXPECT_EQ(socket.ReadLine(kWait), "");
    EXPECT_EQ(socket.LastErrorCode(), 10053);

    // A wait that fails is a timeout for the reads, the OS error for itself.
    InstallFake(SocketApi.ioctlsocket, [](auto...) { return -1; });
    InstallFake(SocketApi.select, [](auto...) { return -1; });
    EXPECT_EQ(socket.ReadAvailable(kWait), "");
    EXPECT_EQ(socket.LastErrorCode(), kErrorTimedOut);
    EXPECT_FALSE(socket.WaitReadable(kWait));
    EXPECT_EQ(socket.LastErrorCode(), 10053);
}

// A peer that trickles keeps every wait short, so only the deadline ends
// the reading: once it has passed, a read fails as a wait that ran out even
// with data waiting, and nothing more is taken from the OS.
TEST_F(SocketTest, APassedDeadlineEndsReadsThatDataWouldKeepGoing) {
    InstallFakePeer(std::string(64, 'x'), 1);
    TcpSocket socket;
    socket.ConvertLineEnd = true;
    // A deadline still far away changes nothing: the read gets its one byte.
    socket.SetDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
    EXPECT_EQ(socket.ReadAvailable(kWait), "x");
    EXPECT_EQ(socket.LastErrorCode(), 0);

    socket.SetDeadline(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
    // Remembers how far the peer's data had been used, to show that the three failing reads below
    // take none of it.
    const std::size_t taken = fake.peerOffset;
    EXPECT_EQ(socket.ReadAvailable(kWait), "");
    EXPECT_EQ(socket.LastErrorCode(), kErrorTimedOut);
    EXPECT_EQ(socket.ReadLine(kWait), "");
    EXPECT_EQ(socket.LastErrorCode(), kErrorTimedOut);
    char buffer[8];
    EXPECT_EQ(socket.ReadExact(buffer, sizeof buffer, kWait), 0);
    EXPECT_EQ(socket.LastErrorCode(), kErrorTimedOut);
    EXPECT_EQ(fake.peerOffset, taken);

    socket.SetDeadline(std::nullopt);
    // Without a deadline the next byte comes through, so the timeouts lost no data and did not
    // disable the socket.
    EXPECT_EQ(socket.ReadAvailable(kWait), "x");
}

TEST_F(SocketTest, ADeadlineCutsTheWaitOfASilentPeer) {
    ScriptedServer server("127.0.0.1", {step::Gate(), step::Close()});
    ASSERT_TRUE(server.Listening());
    TcpSocket socket;
    Connect(socket, server);
    socket.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    // Asks for a minute while the deadline is 200 milliseconds away; the shorter of the two has to
    // win.
    EXPECT_EQ(socket.ReadAvailable(60000), "");
    EXPECT_EQ(socket.LastErrorCode(), kErrorTimedOut);
    // Generous: the wait's own timeout is a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // Lets the waiting script go on to its Close step.
    server.OpenGate();
}

TEST_F(SocketTest, ADeadlineEndsAConnectThatNeverAnswers) {
    SilentListener silent;
    ASSERT_TRUE(silent.Full()) << "the accept queue did not fill";
    TcpSocket socket;
    socket.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    socket.ConnectTo("127.0.0.1", silent.Port());
    EXPECT_EQ(socket.LastErrorCode(), kErrorTimedOut);
    // A connect cut off by the deadline leaves no socket behind, whereas a refused literal address
    // leaves one open.
    EXPECT_FALSE(socket.HasOsSocket());
}

TEST_F(SocketTest, LineLongerThanTheLimitFailsAndStaysBuffered) {
    {
        SCOPED_TRACE("a line of exactly the limit");
        // The limit counts the text without its line end, so kMaxLineBytes characters followed by
        // CR LF still make a valid line.
        InstallFakePeer(std::string(kMaxLineBytes, 'a') + "\r\nnext", 65536);
        TcpSocket socket;
        socket.ConvertLineEnd = true;
        EXPECT_EQ(socket.ReadLine(kWait).size(), kMaxLineBytes);
        EXPECT_EQ(socket.LastErrorCode(), 0);
    }
    {
        SCOPED_TRACE("a line past the limit");
        // Four times the limit and no line end at all, so only the limit can stop the search.
        InstallFakePeer(std::string(4 * kMaxLineBytes, 'a'), 65536);
        TcpSocket socket;
        socket.ConvertLineEnd = true;
        EXPECT_EQ(socket.ReadLine(kWait), "");
        EXPECT_EQ(socket.LastErrorCode(), kErrorLineTooLong);
        EXPECT_GT(socket.BufferedBytes().size(), kMaxLineBytes);
        // Reading stopped soon after the limit was passed, well before the peer's data was used
        // up.
        EXPECT_LT(fake.peerOffset, 4 * kMaxLineBytes);
    }
}

}  // namespace
}  // namespace quenlit
