/*
 * Drives the HTTP client over real loopback sockets and checks both what it sends and what it
 * makes of the answers. Most tests play a scripted server: it reads the request, sends prepared
 * bytes, then closes, resets or holds the connection, and the test compares the result, the
 * failure kind, the body and the request bytes received. Tables of cases carry the variants, with
 * a fresh transaction or stream for each row. The tests climb from composing and parsing text
 * through one exchange, body sinks and whole fetches to redirects and connections opened ahead.
 * Some swap entries of the shared SocketApi table for fakes and must put the saved table back
 * before they end, or later tests would run on the fakes.
 */
#include "http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redirects.h"
#include "socket_test_support.h"

namespace quenlit {
namespace {

using testing_support::OneAtATimeServer;
using testing_support::RefusingPort;
using testing_support::ScriptedServer;
using testing_support::SilentListener;
namespace step = testing_support::step;

// Part of each request text expected in full here, so a change of the client's user agent needs
// this one edit.
const std::string kUserAgentLine = "User-Agent: Mozilla/4.0 (compatible; Quenlit updater)\r\n";

// One URL with the exact request it must give. The trailing members have defaults, so a row names
// the settings or the method only where it tests them.
struct ComposeCase {
    std::string url;
    std::string request;
    std::string host;
    // Kept as text, exactly as the URL writes it: ":080" stays "080", and a colon with nothing
    // after it gives an empty port, not 80.
    std::string port;
    std::string settingsUser = {};  // NetClient's UserName and Password
    std::string settingsPassword = {};
    // The last row passes "get" and still expects "GET" in the request line, so the method is
    // written in capitals whatever the caller's spelling.
    std::string method = "GET";
};

// Compares whole requests, so the order of the header lines is pinned too: Host, then
// Authorization if there is one, User-Agent, Content-Length.
TEST(HttpRequestTest, ComposeRequestWritesTheRequestLinesAndTheTarget) {
    const std::string tail = kUserAgentLine + "Content-Length: 0\r\n\r\n";
    // The Host line leaves the port out only for an http URL that names none; https and ftp show
    // theirs, as in "server:443". IPv6 hosts stand in brackets in the Host line but without them
    // in TargetHost. A user without a password still gets an Authorization line, while a password
    // without a user gets none, whether it comes from the URL or from the settings.
    const ComposeCase cases[] = {
        {"http://server/files/list.txt", "GET /files/list.txt HTTP/1.0\r\nHost: server\r\n" + tail, "server", "80"},
        {"server", "GET / HTTP/1.0\r\nHost: server\r\n" + tail, "server", "80"},
        {"http://server:8080/a?b=c", "GET /a?b=c HTTP/1.0\r\nHost: server:8080\r\n" + tail, "server", "8080"},
        {"http://server:080/", "GET / HTTP/1.0\r\nHost: server:080\r\n" + tail, "server", "080"},
        {"http://server:/x", "GET /x HTTP/1.0\r\nHost: server:\r\n" + tail, "server", ""},
        {"https://server/x", "GET /x HTTP/1.0\r\nHost: server:443\r\n" + tail, "server", "443"},
        {"ftp://server/x", "GET /x HTTP/1.0\r\nHost: server:21\r\n" + tail, "server", "21"},
        {"http://[::1]/", "GET / HTTP/1.0\r\nHost: [::1]\r\n" + tail, "::1", "80"},
        {"http://[::1]:8080/x", "GET /x HTTP/1.0\r\nHost: [::1]:8080\r\n" + tail, "::1", "8080"},
        {"http://server/*", "GET * HTTP/1.0\r\nHost: server\r\n" + tail, "server", "80"},
        // Names of hex digits alone are names, not IPv6 addresses.
        {"http://cafe:8080/x", "GET /x HTTP/1.0\r\nHost: cafe:8080\r\n" + tail, "cafe", "8080"},
        {"http://db/", "GET / HTTP/1.0\r\nHost: db\r\n" + tail, "db", "80"},
        {"http://[beef]/", "GET / HTTP/1.0\r\nHost: beef\r\n" + tail, "beef", "80"},
        {"http://[fe80::1%2]:81/", "GET / HTTP/1.0\r\nHost: [fe80::1%2]:81\r\n" + tail, "fe80::1%2", "81"},
        {"http://[::ffff:127.0.0.1]/", "GET / HTTP/1.0\r\nHost: [::ffff:127.0.0.1]\r\n" + tail, "::ffff:127.0.0.1",
         "80"},
        {"http://server/a@b", "GET /a@b HTTP/1.0\r\nHost: server\r\n" + tail, "server", "80"},
        // Bytes above 127 go as %XX (a server may refuse them raw); the rest
        // of a target, blanks, controls and escapes too, byte for byte.
        {"http://server/caf%C3%A9?f=caf\xc3\xa9&x=na\xefve",
         "GET /caf%C3%A9?f=caf%C3%A9&x=na%EFve HTTP/1.0\r\nHost: server\r\n" + tail, "server", "80"},
        {"http://server/a b?f= \t%41", "GET /a b?f= \t%41 HTTP/1.0\r\nHost: server\r\n" + tail, "server", "80"},
        {"http://user:pa:ss@server/",
         "GET / HTTP/1.0\r\nHost: server\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n" + tail, "server", "80"},
        {"http://name@server/", "GET / HTTP/1.0\r\nHost: server\r\nAuthorization: Basic bmFtZTo=\r\n" + tail,
         "server", "80"},
        {"http://:secret@server/", "GET / HTTP/1.0\r\nHost: server\r\n" + tail, "server", "80"},
        // The settings stand in only when the URL names no user.
        {"http://server/", "GET / HTTP/1.0\r\nHost: server\r\nAuthorization: Basic dTpw\r\n" + tail, "server", "80",
         "u", "p"},
        {"http://name@server/", "GET / HTTP/1.0\r\nHost: server\r\nAuthorization: Basic bmFtZTo=\r\n" + tail,
         "server", "80", "u", "p"},
        {"http://server/", "GET / HTTP/1.0\r\nHost: server\r\n" + tail, "server", "80", "", "p", "get"},
    };
    for (const ComposeCase& c : cases) {
        SCOPED_TRACE(c.url);
        HttpTransaction transaction;
        // Set before composing, because ComposeRequest falls back on these two when the URL
        // carries no user.
        transaction.UserName = c.settingsUser;
        transaction.Password = c.settingsPassword;
        EXPECT_EQ(transaction.ComposeRequest(c.method, c.url), c.request);
        // The composed request also stays in Headers, the same member that holds the response's
        // lines once an exchange has run.
        EXPECT_EQ(transaction.Headers.Text(), c.request);
        EXPECT_EQ(transaction.TargetHost, c.host);
        EXPECT_EQ(transaction.TargetPort, c.port);
    }
}

// Whatever cannot be read as a 32-bit number gives 0: no second word, letters, digits with letters
// attached, or 99999999999, which does not fit. Blanks before the number are skipped, a minus sign
// is read, and "$" marks hexadecimal: $1F4 is 256 + 240 + 4 = 500.
TEST(HttpRequestTest, ParseStatusLineTakesTheNumberAfterTheFirstBlank) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"HTTP/1.1 404 Not Found", 404},
        {"HTTP/1.0 200", 200},
        {"HTTP/1.0   301   Moved", 301},
        {"HTTP/1.0", 0},
        {"HTTP/1.0 OK", 0},
        {"HTTP/1.0 200OK", 0},
        {"HTTP/1.0 $1F4 hex", 500},
        {"HTTP/1.0 -5 odd", -5},
        {"HTTP/1.0 99999999999 big", 0},
    };
    for (const auto& [line, code] : cases) {
        HttpTransaction transaction;
        // A value no row expects, so an expected 0 proves that the parse stored it and did not
        // just leave the member alone.
        transaction.ResultCode = 77;
        transaction.ParseStatusLine(line);
        EXPECT_EQ(transaction.ResultCode, code) << line;
    }
}

// What the scripted server does after its reply. With StayOpen it does not end the connection
// itself, so a client that misses the end of a body waits for its timeout and fails the row. Close
// gives an orderly end, which completes a body without a length; Reset must not count as such an
// end.
enum class Ending { Close, StayOpen, Reset };

// One scripted reply, with the state the transaction must be in afterwards, whether it succeeded
// or not.
struct ExchangeCase {
    const char* name;
    std::string reply;
    Ending ending;
    // What PerformRequest returns: whether the exchange was complete, not whether the server was
    // content. The 404 row expects true.
    bool result;
    // Stays 0 when no status code came, as with a silent server; a code that did come is kept even
    // if the body then fails.
    std::int32_t resultCode;
    // What Document holds at the end, also after a failure: 5 bytes of an announced 20 are kept as
    // "short".
    std::string document;
    // Whether the empty line that ends a header arrived. A reply that does not begin with a status
    // line has no header at all, so this is false there although the exchange succeeds.
    bool headerComplete;
    // Without a value the header lines are not compared. An empty vector is different: it demands
    // that there are none.
    std::optional<std::vector<std::string>> headers = std::nullopt;
    // The silent row sets a shorter one, since it can end only by waiting the time out.
    std::int32_t timeout = 10000;
    // One more request line ("Range: bytes=10-"); empty: none.
    std::string extraHeader = {};
};

// Writes a chunk size as a chunked body needs it: lower-case hexadecimal without a prefix, so 255
// gives "ff". The buffer has ample room for the 16 digits of a 64-bit size.
std::string Hex(std::size_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

// The full request of a plain GET without credentials. `hostLine` goes in as given, so the caller
// adds the port and any brackets. Tests with an extra header insert it before "Content-Length: 0",
// which is where the client puts it.
std::string ExpectedRequest(const std::string& hostLine, const std::string& target) {
    return "GET " + target + " HTTP/1.0\r\nHost: " + hostLine + "\r\n" + kUserAgentLine + "Content-Length: 0\r\n\r\n";
}

// Header lines "X: aaa...", with their line ends `size` bytes (at least 5).
std::string HeaderLines(std::size_t size) {
    std::string lines;
    while (size > 0) {
        // Takes 1000 bytes at a time while at least 2000 are left, then the rest as one line of up
        // to 1999. So no tail too short for a line is left over: 2003 splits into 1000 and 1003,
        // where cutting another 1000 would leave 3.
        const std::size_t line = size >= 2000 ? 1000 : size;
        // The 5 bytes taken off are "X: " and the line end. Below 5 the unsigned subtraction would
        // wrap round to a huge count.
        lines += "X: " + std::string(line - 5, 'a') + "\r\n";
        size -= line;
    }
    return lines;
}

// Runs each reply through one transaction and checks where it saw the body end. Many replies carry
// bytes past that end or stay open after it, so reading too far shows up either as extra body or
// as a timeout.
TEST(HttpTransactionTest, ResponsesAreDelimitedAsAnnounced) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    const std::string ok = "HTTP/1.0 200 OK\r\n";
    // Ends with the empty line that closes the header, so chunks can follow directly. The row that
    // adds a Content-Encoding field cuts those last two bytes off first and supplies the empty
    // line itself.
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const ExchangeCase cases[] = {
        {"length, further bytes not read", ok + "Content-Length: 5\r\n\r\nhelloEXTRA", Ending::StayOpen, true, 200,
         "hello", true, std::vector<std::string>{"HTTP/1.0 200 OK", "Content-Length: 5", ""}},
        {"length 0", ok + "Content-Length: 0\r\n\r\n", Ending::StayOpen, true, 200, "", true},
        {"204 reads no body", "HTTP/1.0 204 No Content\r\nContent-Length: 4\r\n\r\nbody", Ending::StayOpen, true, 204,
         "", true},
        {"304 reads no body", "HTTP/1.0 304 Not Modified\r\nContent-Length: 4\r\n\r\nbody", Ending::StayOpen, true,
         304, "", true},
        {"no length: up to the close", ok + "Server: x\r\n\r\nline1\r\nline2", Ending::Close, true, 200,
         "line1\r\nline2", true},
        {"error status keeps its page", "HTTP/1.1 404 Not Found\r\n\r\nmissing", Ending::Close, true, 404, "missing",
         true},
        // A body that breaks off keeps what came: a sink may want it.
        {"length larger than sent", ok + "Content-Length: 20\r\n\r\nshort", Ending::Close, false, 200, "short", true},
        // A length that is not plain decimal digits, or framing given two
        // ways, fails without a byte of the body read.
        {"length not a number", ok + "Content-Length: abc\r\n\r\nall of it", Ending::Close, false, 200, "", true},
        {"length -1", ok + "Content-Length: -1\r\n\r\nall of it", Ending::Close, false, 200, "", true},
        {"negative length", ok + "Content-Length: -5\r\n\r\nbody", Ending::StayOpen, false, 200, "", true},
        {"length with a plus sign", ok + "Content-Length: +5\r\n\r\nhello", Ending::StayOpen, false, 200, "", true},
        {"length in hexadecimal", ok + "Content-Length: 0x5\r\n\r\nhello", Ending::StayOpen, false, 200, "", true},
        {"length with a blank inside", ok + "Content-Length: 1 2\r\n\r\nhello", Ending::StayOpen, false, 200, "",
         true},
        {"empty length", ok + "Content-Length:\r\n\r\nhello", Ending::StayOpen, false, 200, "", true},
        {"length past 2^63-1", ok + "Content-Length: 9223372036854775808\r\n\r\nhello", Ending::StayOpen, false,
         200, "", true},
        {"length over 32 bits, larger than sent", ok + "Content-Length: 4294967296\r\n\r\nall of it", Ending::Close,
         false, 200, "all of it", true},
        {"length without a blank", ok + "Content-Length:5\r\n\r\nall of it", Ending::Close, true, 200, "all o",
         true},
        // A status line without a code is still a status line, not body.
        {"status line without a code", "HTTP/1.0\r\n\r\nbody", Ending::Close, true, 0, "body", true},
        {"length after a tab, blanks after it", ok + "Content-Length:\t13 \t\r\n\r\nthirteen byteNOT",
         Ending::StayOpen, true, 200, "thirteen byte", true},
        {"the same length twice", ok + "Content-Length: 5\r\nContent-Length:5\r\n\r\nhelloEXTRA", Ending::StayOpen,
         true, 200, "hello", true},
        {"two different lengths", ok + "Content-Length: 21\r\nContent-Length: 8\r\n\r\ntwenty-one bytes here",
         Ending::Close, false, 200, "", true},
        {"field names in any case", ok + "content-LENGTH: 2\r\n\r\nokNOT", Ending::StayOpen, true, 200, "ok", true},
        {"chunked, then a length", ok + "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n8\r\nABCDEFGH\r\n0\r\n\r\n",
         Ending::StayOpen, false, 200, "", true},
        {"length, then chunked", ok + "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         Ending::StayOpen, false, 200, "", true},
        {"length 100, then not a number", ok + "Content-Length: 100\r\nContent-Length: abc\r\n\r\nbody",
         Ending::StayOpen, false, 200, "", true},
        // Chunked only as the last and only coding, in any letter case.
        {"chunked in capitals between blanks", ok + "Transfer-Encoding:  Chunked \r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         Ending::StayOpen, true, 200, "hello", true},
        {"chunked after an empty item", ok + "Transfer-Encoding: ,\tchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         Ending::StayOpen, true, 200, "hello", true},
        {"a coding that only holds chunked", ok + "Transfer-Encoding: notchunkedreally\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         Ending::StayOpen, false, 200, "", true},
        {"chunked, then another coding", ok + "Transfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         Ending::StayOpen, false, 200, "", true},
        {"another coding under chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         Ending::StayOpen, false, 200, "", true},
        {"another coding in a second field", ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n", Ending::StayOpen, false, 200, "", true},
        {"an empty coding", ok + "Transfer-Encoding:\r\n\r\nhello", Ending::Close, false, 200, "", true},
        // A body is taken as the file only as it is stored, and whole unless a range was asked for.
        {"a content coding", ok + "Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\n\x1f\x8b\x08",
         Ending::StayOpen, false, 200, "", true},
        {"a content coding after identity", ok + "Content-Encoding: identity\r\ncontent-encoding: identity, br\r\n"
         "\r\nhello", Ending::Close, false, 200, "", true},
        {"a content coding of a chunked body", chunked.substr(0, chunked.size() - 2) +
         "Content-Encoding: deflate\r\n\r\n5\r\nhello\r\n0\r\n\r\n", Ending::StayOpen, false, 200, "", true},
        {"identity is no coding", ok + "Content-Encoding:  Identity \r\nContent-Length: 5\r\n\r\nhello",
         Ending::StayOpen, true, 200, "hello", true},
        {"an empty content coding", ok + "Content-Encoding:\r\n\r\nhello", Ending::Close, true, 200, "hello", true},
        {"a 206 not asked for", "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 0-9/30\r\n"
         "Content-Length: 10\r\n\r\n0123456789", Ending::StayOpen, false, 206, "", true},
        {"a 206 after a range was asked", "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 20-29/30\r\n"
         "Content-Length: 10\r\n\r\n0123456789", Ending::StayOpen, true, 206, "0123456789", true, std::nullopt,
         10000, "Range: bytes=20-"},
        {"a 200 after a range was asked", ok + "Content-Length: 5\r\n\r\nhello", Ending::StayOpen, true, 200,
         "hello", true, std::nullopt, 10000, "Range: bytes=20-"},
        {"chunks with an extension", chunked + "1a;name=value\r\n" + letters + "\r\n5\r\n01234\r\n0\r\n\r\n",
         Ending::StayOpen, true, 200, letters + "01234", true},
        {"chunk size line with a leading blank fails", chunked + "3\r\nabc\r\n 4\r\ndefg\r\n0\r\n\r\n",
         Ending::StayOpen, false, 200, "abc", true},
        {"chunk size with 0x fails", chunked + "3\r\nabc\r\n0x4\r\ndefg\r\n0\r\n\r\n", Ending::StayOpen, false, 200,
         "abc", true},
        {"chunk size not hexadecimal fails", chunked + "3\r\nabc\r\nzz\r\ndefg\r\n0\r\n\r\n", Ending::StayOpen, false,
         200, "abc", true},
        {"chunk size of only an extension fails", chunked + "3\r\nabc\r\n;x=1\r\ndefg\r\n0\r\n\r\n", Ending::StayOpen,
         false, 200, "abc", true},
        {"chunk size with leading zeros is read", chunked + "00000003\r\nabc\r\n0\r\n\r\n", Ending::StayOpen, true,
         200, "abc", true},
        {"chunk size with the top bit set fails", chunked + "3\r\nabc\r\n80000000\r\n4\r\ndefg\r\n0\r\n\r\n",
         Ending::StayOpen, false, 200, "abc", true},
        {"chunk size over 32 bits fails", chunked + "3\r\nabc\r\n100000000\r\n4\r\ndefg\r\n0\r\n\r\n",
         Ending::StayOpen, false, 200, "abc", true},
        {"chunked body breaks off", chunked + "3\r\nabc\r\n5\r\nhel", Ending::Close, false, 200, "abchel", true},
        // Each chunk's data ends in CR LF or LF, nothing else.
        {"chunk data ended by LF alone", chunked + "3\nabc\n4\r\ndefg\r\n0\n\n", Ending::StayOpen, true, 200,
         "abcdefg", true},
        {"chunk data without its line end", chunked + "8\r\nABCDEFGH4\r\nIJKL\r\n0\r\n\r\n", Ending::StayOpen,
         false, 200, "ABCDEFGH", true},
        {"chunk data ended by a lone CR", chunked + "3\r\nabc\r4\r\ndefg\r\n0\r\n\r\n", Ending::StayOpen, false,
         200, "abc", true},
        {"chunk data ended by LF CR", chunked + "3\r\nabc\n\r4\r\ndefg\r\n0\r\n\r\n", Ending::StayOpen, false,
         200, "abc", true},
        {"an empty line where a size belongs", chunked + "3\r\nabc\r\n\r\n4\r\ndefg\r\n0\r\n\r\n",
         Ending::StayOpen, false, 200, "abc", true},
        {"chunked body breaks off after the data", chunked + "3\r\nabc", Ending::Close, false, 200, "abc", true},
        {"chunked body breaks off after its CR", chunked + "3\r\nabc\r", Ending::Close, false, 200, "abc", true},
        {"empty lines before the status line", "\r\n\n\r\n" + ok + "Content-Length: 2\r\n\r\nok", Ending::StayOpen,
         true, 200, "ok", true},
        {"status line in lower case", "http/1.0 201 Created\r\nContent-Length: 2\r\n\r\nok", Ending::StayOpen, true,
         201, "ok", true},
        {"first line not a status line", " HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", Ending::Close, true, 0,
         " HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, std::vector<std::string>{}},
        {"interim status, then the final response to the close",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Ending::Close, true, 100,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"header broken off: the rest is the body", ok + "Server: partial", Ending::Close, true, 200,
         "Server: partial", false, std::vector<std::string>{"HTTP/1.0 200 OK", ""}},
        {"header broken off before a length body", ok + "Content-Length: 5\r\n", Ending::Close, false, 200, "",
         false},
        {"close without a reply", "", Ending::Close, true, 0, "\r\n", false},
        {"no length: a reset is no end", ok + "\r\nhalf of it", Ending::Reset, false, 200, "half of it", true},
        {"silent server", "", Ending::StayOpen, false, 0, "\r\n", false, std::nullopt, 2000},
        // The status line and the header lines together take at most 1 MiB
        // (each line end counted as two bytes), whatever the fetch.
        {"header of just 1 MiB", ok + HeaderLines(1024 * 1024 - ok.size() - 2) + "\r\nbody", Ending::Close, true,
         200, "body", true},
        {"header past 1 MiB", ok + HeaderLines(1024 * 1024 - ok.size() - 1) + "\r\nbody", Ending::Close, false,
         200, "", false},
    };
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The server reads the request before it answers, so the request can be compared whole at
        // the end, whatever becomes of the reply.
        std::vector<testing_support::ServerStep> steps = {step::ReadRequest()};
        // An empty reply adds no send step: the server then closes at once or stays silent, as the
        // row's ending says.
        if (!c.reply.empty()) steps.push_back(step::Send(c.reply));
        if (c.ending == Ending::Close) steps.push_back(step::Close());
        // Waits for the client to close, which it must do by itself once it has the body or has
        // given up.
        if (c.ending == Ending::StayOpen) steps.push_back(step::ReadToClose());
        if (c.ending == Ending::Reset) steps.push_back(step::Reset());
        ScriptedServer server("127.0.0.1", steps);
        ASSERT_TRUE(server.Listening());

        HttpTransaction transaction;
        // Timeout and extra header are settings of the transaction and must be in place before
        // PerformRequest runs.
        transaction.Timeout = c.timeout;
        transaction.ExtraHeader = c.extraHeader;
        EXPECT_EQ(transaction.PerformRequest("GET", "http://127.0.0.1:" + server.Port() + "/case"), c.result);
        EXPECT_EQ(transaction.ResultCode, c.resultCode);
        EXPECT_EQ(transaction.Document.View(), c.document);
        // The body is rewound, so a caller can read it from the start without seeking first.
        EXPECT_EQ(transaction.Document.Position(), 0u);
        EXPECT_EQ(transaction.HeaderComplete, c.headerComplete);
        if (c.headers) {
            EXPECT_EQ(transaction.Headers.Lines(), *c.headers);
        }
        // The connection is gone after each outcome, success or failure; a transaction does not
        // keep its socket for another request.
        EXPECT_FALSE(transaction.Sock->HasOsSocket());
        std::string request = ExpectedRequest("127.0.0.1:" + server.Port(), "/case");
        // The extra header is passed without a line end; the client adds that, so the expected
        // text needs it here.
        if (!c.extraHeader.empty()) request.insert(request.find("Content-Length: 0"), c.extraHeader + "\r\n");
        // Compares everything the server received, so a stray byte after the request would fail
        // the row as well.
        EXPECT_EQ(server.Received(), request);
    }
}

// Keeps what a transaction hands it, and how.
class RecordingSink : public BodySink {
public:
    // Records the status even when it is about to refuse, so a test can see that it was asked.
    bool Begin(const HttpTransaction& response) override {
        ++begun;
        status = response.ResultCode;
        return acceptBegin;
    }
    bool Write(std::string_view piece) override {
        // True once a piece comes before Begin or after a second Begin, so one flag covers both a
        // missing start and a repeated one.
        if (begun != 1) misordered = true;
        largestPiece = std::max(largestPiece, piece.size());
        // Keeps the piece before answering, so a refused piece is in `bytes` too and a test can
        // tell how much was handed over.
        bytes += piece;
        return acceptWrite;
    }
    // The answers to give, set by a test before the fetch; false asks the transaction to stop.
    bool acceptBegin = true;
    bool acceptWrite = true;
    // A count rather than a flag, so the redirect test can tell one start from several.
    int begun = 0;
    // Still 0 if Begin was never called, which is how the row with a 204 shows that a response
    // without a body does not reach the sink.
    std::int32_t status = 0;
    bool misordered = false;
    std::size_t largestPiece = 0;
    std::string bytes;
};

// The bound counts body bytes as the sink gets them, not chunk sizes and line ends. Exactly the
// bound passes and one byte more fails, with a length, with chunks and with a body read to the
// close.
TEST(HttpTransactionTest, ASunkBodyIsBoundedAndSeenOnceInOrder) {
    const std::string ok = "HTTP/1.0 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    std::string large;
    // Running numbers, "0,1,2,...", make one stretch of the body differ from another, so a piece
    // lost, repeated or out of place breaks the comparison. The length is over three full pieces,
    // so at least four writes are needed.
    for (int i = 0; large.size() < 3 * kBodyPiece + 1000; ++i) large += std::to_string(i) + ",";
    // In the row of chunks past the bound, 4 bytes fit and the next 7 would make 11. The row
    // without a status line sends 10 bytes and is still over 10: such a first line goes into the
    // body with its two-byte line end, as the reply closed without a byte leaves CR LF. The large
    // chunked row starts with a chunk of 1 byte, so the second chunk does not begin where a piece
    // would.
    const struct {
        const char* name;
        std::string reply;
        // The row's bound in bytes; -1 means no bound.
        std::int64_t maxBytes;
        bool result;
        // True only where the size was the reason to give up. The last row fails too, but because
        // 5 of 10 bytes came, so it expects false.
        bool overLimit;
        // Compared only when the fetch succeeds. After a body given up for its size the sink may
        // already hold some bytes, and just their number is checked.
        std::string body;
    } cases[] = {
        {"length at the bound", ok + "Content-Length: 10\r\n\r\n0123456789", 10, true, false, "0123456789"},
        {"length above the bound: no byte read", ok + "Content-Length: 11\r\n\r\n0123456789!", 10, false, true, ""},
        {"to the close at the bound", ok + "\r\n0123456789", 10, true, false, "0123456789"},
        {"to the close past the bound", ok + "\r\n0123456789!", 10, false, true, ""},
        {"no status line past the bound", "0123456789", 10, false, true, ""},
        {"chunks at the bound", chunked + "4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n", 10, true, false, "0123456789"},
        {"chunks past the bound", chunked + "4\r\n0123\r\n7\r\n456789!\r\n0\r\n\r\n", 10, false, true, ""},
        {"a large body in pieces", ok + "Content-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
         static_cast<std::int64_t>(large.size()), true, false, large},
        {"large chunks in pieces", chunked + "1\r\n" + large.substr(0, 1) + "\r\n" + Hex(large.size() - 1) + "\r\n" +
             large.substr(1) + "\r\n0\r\n\r\n", -1, true, false, large},
        {"no bound", ok + "\r\n" + large, -1, true, false, large},
        {"a failed body is no body over the bound", ok + "Content-Length: 10\r\n\r\n01234", 10, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server("127.0.0.1", {step::ReadRequest(), step::Send(c.reply), step::Close()});
        ASSERT_TRUE(server.Listening());
        HttpTransaction transaction;
        transaction.Timeout = 10000;
        RecordingSink sink;
        // The transaction gets a plain pointer, so the sink has to live until PerformRequest
        // returns.
        transaction.Sink = &sink;
        transaction.Watch.MaxBytes = c.maxBytes;
        EXPECT_EQ(transaction.PerformRequest("GET", "http://127.0.0.1:" + server.Port() + "/"), c.result);
        EXPECT_EQ(transaction.BodyOverLimit, c.overLimit);
        EXPECT_FALSE(sink.misordered);
        // However large a body or a single chunk is, one write hands over at most kBodyPiece
        // bytes, so a sink can count on that limit.
        EXPECT_LE(sink.largestPiece, kBodyPiece);
        // The sink takes the body; the transaction keeps none of it.
        EXPECT_EQ(transaction.Document.Size(), 0u);
        if (c.result) {
            // A plain comparison keeps a mismatch from printing two large bodies into the test's
            // output.
            EXPECT_TRUE(sink.bytes == c.body);
            // BodyBytes counts what went to the sink, although Document is empty; for chunks it is
            // the data without the framing.
            EXPECT_EQ(transaction.BodyBytes(), static_cast<std::int64_t>(c.body.size()));
        }
        if (c.overLimit) {
            // What arrives before the bound is passed may reach the sink, but never a byte beyond
            // it, so the sink needs no limit of its own.
            EXPECT_LE(sink.bytes.size(), static_cast<std::size_t>(c.maxBytes));
        }
    }
}

TEST(HttpTransactionTest, ASinkThatRefusesEndsTheFetchAndAnErrorBodyStillReachesIt) {
    // Ten bytes more than one write may carry, so this body takes at least two.
    const std::string body(kBodyPiece + 10, 'b');
    const struct {
        const char* name;
        std::string reply;
        bool acceptBegin;
        bool acceptWrite;
        bool result;
        // The status as the sink saw it in Begin, not as the transaction ended with it.
        std::int32_t status;
        // Checked only if writes are accepted. The size of a refused first piece depends on how
        // the data arrives, so that row is held to a range instead.
        std::size_t written;
    } cases[] = {
        {"refused at the start: no byte handed over", "HTTP/1.0 200 OK\r\n\r\n" + body, false, true, false, 200, 0},
        // Handed one piece, it is asked no more: the rest is not read.
        {"refused at the first piece: no second one", "HTTP/1.0 200 OK\r\n\r\n" + body, true, false, false, 200,
         0},
        // The sink decides about error pages; the transaction hands them over.
        {"a 404's body", "HTTP/1.0 404 Not Found\r\n\r\nmissing", true, true, true, 404, 7},
        {"no body to hand over", "HTTP/1.0 204 No Content\r\n\r\n", true, true, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server("127.0.0.1", {step::ReadRequest(), step::Send(c.reply), step::Close()});
        ASSERT_TRUE(server.Listening());
        RecordingSink sink;
        sink.acceptBegin = c.acceptBegin;
        sink.acceptWrite = c.acceptWrite;
        // The sink's refusal makes the whole fetch return false, at Begin as well as at Write; no
        // exception or separate signal is involved.
        EXPECT_EQ(FetchUrlToSink("http://127.0.0.1:" + server.Port() + "/", sink), c.result);
        EXPECT_EQ(sink.status, c.status);
        if (c.acceptWrite) {
            EXPECT_EQ(sink.bytes.size(), c.written);
        } else {
            // More than nothing shows that a write took place. At most kBodyPiece, with a body ten
            // bytes longer, shows that the fetch stopped before the body's end.
            EXPECT_GT(sink.bytes.size(), 0u);
            EXPECT_LE(sink.bytes.size(), kBodyPiece);
        }
    }
}

// Checks the announced length on its whole way: through the header, the progress callback and the
// test for a complete body.
TEST(HttpTransactionTest, LengthsPast32BitsAreNotCutDown) {
    // 2^32 + 10: read as 32 bits it would be the 10 bytes that come, and pass.
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 4294967306\r\n\r\n0123456789";
    ScriptedServer server("127.0.0.1", {step::ReadRequest(), step::Send(reply), step::Close()});
    ASSERT_TRUE(server.Listening());
    RecordingSink sink;
    // Filled by the progress callback, whose second argument is the announced length; the last
    // call's value is what stays.
    std::int64_t total = 0;
    FetchStatus status;
    // False because the server closes after 10 of the announced bytes.
    EXPECT_FALSE(FetchUrlToSink("http://127.0.0.1:" + server.Port() + "/", sink, &status,
                                [&total](std::int64_t, std::int64_t announced) { total = announced; }));
    EXPECT_EQ(total, std::int64_t{4294967306});
    EXPECT_EQ(sink.bytes, "0123456789");
    // The status is filled in on failure too, here with the bytes that did arrive.
    EXPECT_EQ(status.BodyBytes, 10);
}

// Sends the header by way of FetchUrlToSink's own parameter, where the table of exchanges sets the
// transaction's member directly.
TEST(HttpTransactionTest, AnExtraHeaderGoesAfterTheUserAgent) {
    ScriptedServer server("127.0.0.1", {step::ReadRequest(), step::Send("HTTP/1.0 200 OK\r\n\r\nx"), step::Close()});
    ASSERT_TRUE(server.Listening());
    RecordingSink sink;
    EXPECT_TRUE(FetchUrlToSink("http://127.0.0.1:" + server.Port() + "/r", sink, nullptr, {}, {}, "Range: bytes=5-"));
    std::string expected = ExpectedRequest("127.0.0.1:" + server.Port(), "/r");
    // The caller gives the line without CR LF, and it must appear in the request exactly once with
    // it.
    expected.insert(expected.find("Content-Length: 0"), "Range: bytes=5-\r\n");
    EXPECT_EQ(server.Received(), expected);
}

// At namespace level because the fake that counts here captures nothing; each pass sets it back to
// 0.
int socketsAsked = 0;

// A build without TLS fails an https URL before anything is opened for it:
// no socket for the origin, and none for a proxy that would get its CONNECT
// and the credentials.
TEST(HttpTransactionTest, HttpsWithoutTlsFailsBeforeAnySocketIsOpened) {
    // Uses the scheme of the client's own URLs to tell the builds apart: "https:" means TLS is
    // built in, and then the refusal expected below does not happen.
    if (StartsWith(BuiltInUrl("host", "/"), "https:")) GTEST_SKIP() << "this build speaks TLS";
    // Copies the whole table for the restore at the end. Between installing a fake and restoring,
    // use EXPECT rather than ASSERT: a failed ASSERT returns from the test at once and would leave
    // the fake in place.
    const SocketOperations saved = SocketApi;
    // Counts the call and fails it, so even a client that did ask for a socket would get no
    // connection out of it.
    testing_support::InstallFake(SocketApi.socket, [](auto, auto, auto) {
        ++socketsAsked;
        return kInvalidOsSocket;
    });
    for (const bool proxied : {false, true}) {
        SCOPED_TRACE(proxied ? "through a proxy" : "direct");
        socketsAsked = 0;
        HttpTransaction transaction;
        // Set on the transaction's own copy of the proxy settings, so the real environment is not
        // changed.
        if (proxied) transaction.Proxies.Environment.HttpsProxy = "http://user:pw@127.0.0.1:3128";
        EXPECT_FALSE(transaction.PerformRequest("GET", "https://127.0.0.1:8443/x"));
        EXPECT_EQ(transaction.Failure, FailureKind::TlsRefused);
        EXPECT_EQ(transaction.Sock->LastErrorCode(), kErrorTlsRefused);
        // A request that fails before any response reports 500, though no server sent it; Failure
        // and the socket's error code tell the cause.
        EXPECT_EQ(transaction.ResultCode, 500);
        EXPECT_EQ(transaction.Document.Size(), 0u);
        EXPECT_EQ(socketsAsked, 0);
    }
    SocketApi = saved;
}

// Against a port that refuses: a connection that was tried shows as the
// refusal, one that never was as no error at all.
TEST(HttpTransactionTest, OnlyHttpSchemesAndStrictNumericHostsAreConnectedTo) {
    RefusingPort port;
    ASSERT_FALSE(port.Port().empty());
    const std::string at = "127.0.0.1:" + port.Port();
    // The last four hosts are loose spellings of loopback addresses as the classic inet_aton reads
    // them: 0177 is octal for 127, and 2130706433 is 127 * 2^24 + 1. They count as numeric hosts
    // written wrongly and are not tried. The capital "HTTP" passes, while a blank, a tab or a byte
    // order mark before the scheme does not.
    const struct {
        std::string url;
        bool tried;
    } cases[] = {
        {"http://" + at + "/x", true},
        {"HTTP://" + at + "/x", true},
        {at + "/x", true},  // no scheme: HTTP
        {"ftp://" + at + "/x", false},
        {"htps://" + at + "/x", false},
        {" http://" + at + "/x", false},
        {"\thttp://" + at + "/x", false},
        {"\xEF\xBB\xBFhttp://" + at + "/x", false},
        {"://" + at + "/x", false},
        {"http://0177.0.0.1:" + port.Port() + "/x", false},
        {"http://127.1:" + port.Port() + "/x", false},
        {"http://127.0.0.010:" + port.Port() + "/x", false},
        {"http://2130706433:" + port.Port() + "/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpTransaction transaction;
        EXPECT_FALSE(transaction.PerformRequest("GET", c.url));
        // Zero means that the socket has no error because no connect was made, so the refusal must
        // come from looking at the URL.
        EXPECT_EQ(transaction.Sock->LastErrorCode(), c.tried ? port.RefusedError() : 0);
        EXPECT_EQ(transaction.ResultCode, 500);
    }
}

TEST(HttpTransactionTest, IPv6HostGoesInBracketsIntoTheHostLine) {
    ScriptedServer server("::1", {step::ReadRequest(), step::Send("HTTP/1.0 200 OK\r\n\r\nv6"), step::Close()});
    // A machine without an IPv6 loopback cannot run this, which is no fault of the client, so the
    // test is skipped rather than failed.
    if (!server.Listening()) GTEST_SKIP() << "no IPv6 loopback";
    HttpTransaction transaction;
    EXPECT_TRUE(transaction.PerformRequest("GET", "http://[::1]:" + server.Port() + "/six"));
    EXPECT_EQ(transaction.Document.View(), "v6");
    // The brackets belong to the Host line; the connection itself is made to the bare address.
    EXPECT_EQ(server.Received(), ExpectedRequest("[::1]:" + server.Port(), "/six"));
}

TEST(HttpTransactionTest, RefusedConnectionFailsBeforeAnyResponse) {
    RefusingPort port;
    ASSERT_FALSE(port.Port().empty());
    HttpTransaction transaction;
    EXPECT_FALSE(transaction.PerformRequest("GET", "http://127.0.0.1:" + port.Port() + "/"));
    EXPECT_EQ(transaction.Sock->LastErrorCode(), port.RefusedError());
    // The 500 is the client's own, so it must not be taken for a server's answer; HeaderComplete
    // is false here, which tells the two apart.
    EXPECT_EQ(transaction.ResultCode, 500);
    EXPECT_EQ(transaction.Document.Size(), 0u);
    EXPECT_FALSE(transaction.HeaderComplete);
}

// Only builds the URL of a server that is already set up; the server's script decides what a
// request for it gets.
std::string ServeOnce(ScriptedServer& server) { return "http://127.0.0.1:" + server.Port() + "/file"; }

// How an exchange fell short, as the outcome tells it to the updater.
TEST(HttpTransactionTest, TheOutcomeTellsHowTheConnectionEnded) {
    const std::string ok = "HTTP/1.0 200 OK\r\n";
    // Return value, Failure and Answered are three separate statements. A server that closes
    // without a byte yields true, Closed and false at once, so a caller who looks at the return
    // value alone would take it for a good empty response. With the bound of 4, nine announced
    // bytes are refused up front, while nine unannounced ones are refused once the count passes 4;
    // both give BodyRefused.
    const struct {
        const char* name;
        std::vector<testing_support::ServerStep> steps;
        bool result;
        FailureKind failure;
        // True as soon as a response began, even if its body then broke off or its framing was
        // refused.
        bool answered;
        // Defaults to no bound, so just the two rows about the bound have to name it.
        std::int64_t maxBytes = -1;
    } cases[] = {
        {"complete", {step::ReadRequest(), step::Send(ok + "Content-Length: 2\r\n\r\nab"), step::Close()}, true,
         FailureKind::None, true},
        {"read to the close", {step::ReadRequest(), step::Send(ok + "\r\nab"), step::Close()}, true,
         FailureKind::None, true},
        // Complete as an empty response, yet no answer at all.
        {"closed before an answer", {step::ReadRequest(), step::Close()}, true, FailureKind::Closed, false},
        {"reset before an answer", {step::ReadRequest(), step::Reset()}, false, FailureKind::Reset, false},
        {"silent", {step::ReadRequest(), step::Gate()}, false, FailureKind::TimedOut, false},
        {"closed inside the body", {step::ReadRequest(), step::Send(ok + "Content-Length: 5\r\n\r\nab"), step::Close()},
         false, FailureKind::Closed, true},
        {"silent inside the body", {step::ReadRequest(), step::Send(ok + "Content-Length: 5\r\n\r\nab"), step::Gate()},
         false, FailureKind::TimedOut, true},
        {"framed two ways",
         {step::ReadRequest(), step::Send(ok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nab"),
          step::Close()},
         false, FailureKind::BadResponse, true},
        {"a chunk size that is no size",
         {step::ReadRequest(), step::Send(ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"), step::Close()}, false,
         FailureKind::BadResponse, true},
        {"announced past the bound",
         {step::ReadRequest(), step::Send(ok + "Content-Length: 9\r\n\r\n123456789"), step::Close()}, false,
         FailureKind::BodyRefused, true, 4},
        {"growing past the bound", {step::ReadRequest(), step::Send(ok + "\r\n123456789"), step::Close()}, false,
         FailureKind::BodyRefused, true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server("127.0.0.1", c.steps);
        ASSERT_TRUE(server.Listening());
        HttpTransaction transaction;
        // Short, because the rows with a gate end only when this time has run out.
        transaction.Timeout = 300;
        transaction.Watch.MaxBytes = c.maxBytes;
        EXPECT_EQ(transaction.PerformRequest("GET", ServeOnce(server)), c.result);
        EXPECT_EQ(transaction.Failure, c.failure);
        EXPECT_EQ(transaction.Answered, c.answered);
    }
}

// Failures before any byte of a request was sent: the address, the socket,
// the connection or the TLS session.
TEST(HttpTransactionTest, TheOutcomeTellsWhereConnectingFailed) {
    // Several steps of connecting are made to fail in turn, each with the real table put back in
    // between, so one fake cannot hide or cause the failure of the next case.
    const SocketOperations saved = SocketApi;
    // Runs one GET that has to fail and returns the kind of failure. It uses EXPECT, so a fetch
    // that wrongly succeeds still gives a value to compare.
    const auto failure = [](const std::string& url) {
        HttpTransaction transaction;
        transaction.Timeout = 300;
        EXPECT_FALSE(transaction.PerformRequest("GET", url)) << url;
        return transaction.Failure;
    };
    RefusingPort port;
    ASSERT_FALSE(port.Port().empty());
    EXPECT_EQ(failure("http://127.0.0.1:" + port.Port() + "/"), FailureKind::Refused);
    // The port is the same refusing one as above. Getting NotFetchable instead of Refused shows
    // that the scheme is judged before any connect.
    EXPECT_EQ(failure("ftp://127.0.0.1:" + port.Port() + "/"), FailureKind::NotFetchable);
    EXPECT_EQ(failure("http://127.1:" + port.Port() + "/"), FailureKind::NotFetchable);
    {
        // A TLS client meets a server that never answers its hello; a build
        // without TLS refuses at once.
        ScriptedServer server("127.0.0.1", {step::ReadToClose()});
        ASSERT_TRUE(server.Listening());
        // Both builds have to give the same kind, so the callers need not know whether TLS is
        // built in.
        EXPECT_EQ(failure("https://127.0.0.1:" + server.Port() + "/"), FailureKind::TlsRefused);
    }
    {
        // A host that answers no SYN refuses nothing: the fetch's deadline
        // ends the connect, or the OS gives up on it.
        SilentListener silent;
        // Needed before the fetch: while the accept queue has room, the system completes
        // connections by itself and the connect would not hang.
        ASSERT_TRUE(silent.Full()) << "the accept queue did not fill";
        HttpTransaction transaction;
        // A fixed moment on the steady clock for the fetch as a whole, unlike Timeout, which the
        // other cases here set. It has to cut the connect short as well.
        transaction.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        EXPECT_FALSE(transaction.PerformRequest("GET", "http://127.0.0.1:" + silent.Port() + "/"));
        EXPECT_EQ(transaction.Failure, FailureKind::TimedOut);
    }
    // Connect fails at once, and the next fake supplies the reason. Both are needed, since the
    // kind of failure is derived from the error code and not from the -1.
    testing_support::InstallFake(SocketApi.connect, [](auto, auto, auto) { return -1; });
    testing_support::InstallFake(SocketApi.WSAGetLastError, [] { return kConnectTimedOut; });
    EXPECT_EQ(failure("http://127.0.0.1:" + port.Port() + "/"), FailureKind::TimedOut);
    SocketApi = saved;
    // Answers as a resolver that does not know the name, so no real lookup is made. The result
    // pointer is cleared because a failed lookup must leave no address list to use or to free.
    testing_support::InstallFake(SocketApi.getaddrinfo, [](auto, auto, auto, auto result) {
        *result = nullptr;
        return EAI_NONAME;
    });
    EXPECT_EQ(failure("http://no-such-host.test/"), FailureKind::NameNotFound);
    SocketApi = saved;
    testing_support::InstallFake(SocketApi.socket, [](auto, auto, auto) { return kInvalidOsSocket; });
    // The port would refuse a connection, so NoSocket shows that the fetch ended one step earlier.
    EXPECT_EQ(failure("http://127.0.0.1:" + port.Port() + "/"), FailureKind::NoSocket);
    SocketApi = saved;
}

// The usual script: read the request, answer, close. The close matters, since many of the
// responses given here have no length and end only with it.
std::vector<testing_support::ServerStep> Reply(const std::string& response) {
    return {step::ReadRequest(), step::Send(response), step::Close()};
}

TEST(FetchTest, FetchUrlTextSplitsTheBodyIntoLines) {
    // A lone line end gives one empty line, not two. The third body is built with its length of 9
    // because it holds a NUL byte, which would end a plain literal; the text is cut there, so "c"
    // and "d" do not appear.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"line one\r\nline two", {"line one", "line two"}},
        {"\r\n", {""}},
        {std::string("a\r\nb\0c\r\nd", 9), {"a", "b"}},
    };
    for (const auto& [body, lines] : cases) {
        SCOPED_TRACE(testing::PrintToString(body));
        ScriptedServer server("127.0.0.1", Reply("HTTP/1.0 200 OK\r\n\r\n" + body));
        ASSERT_TRUE(server.Listening());
        StringList list;
        // An old entry that must be gone afterwards: a successful fetch replaces the list and does
        // not append to it.
        list.Add("old");
        FetchStatus status;
        EXPECT_TRUE(FetchUrlText(ServeOnce(server), list, &status));
        EXPECT_EQ(list.Lines(), lines);
        EXPECT_EQ(status.ResultCode, 200);
        EXPECT_TRUE(status.HeaderComplete);
    }
}

// A caller may keep using the earlier list or stream after a failed fetch. The failed calls also
// show that the status argument can be left out.
TEST(FetchTest, FailedFetchLeavesTheCallersDataAndTellsTheStatus) {
    RefusingPort port;
    ASSERT_FALSE(port.Port().empty());
    const std::string url = "http://127.0.0.1:" + port.Port() + "/";
    StringList list;
    list.Add("old");
    EXPECT_FALSE(FetchUrlText(url, list));
    EXPECT_EQ(list.Lines(), std::vector<std::string>{"old"});
    MemoryStream stream;
    AppendTextToStream(stream, "old");
    EXPECT_FALSE(FetchUrlData(url, stream));
    EXPECT_EQ(stream.View(), "old");
    // Not even the position moves; it is still at the end of the three old bytes.
    EXPECT_EQ(stream.Position(), 3u);

    // A completed exchange with an error status still delivers its page.
    ScriptedServer server("127.0.0.1", Reply("HTTP/1.0 404 Not Found\r\n\r\nnope"));
    ASSERT_TRUE(server.Listening());
    FetchStatus status;
    // The same list, still holding "old" after the failure above, is now replaced by the error
    // page.
    EXPECT_TRUE(FetchUrlText(ServeOnce(server), list, &status));
    EXPECT_EQ(list.Lines(), std::vector<std::string>{"nope"});
    EXPECT_EQ(status.ResultCode, 404);
    EXPECT_TRUE(status.HeaderComplete);
    // Returning true says that the exchange was complete; Succeeded judges the status code.
    // Callers who want a file have to check both.
    EXPECT_FALSE(status.Succeeded());
}

TEST(FetchTest, FetchUrlDataWritesFromTheStartWithoutTruncating) {
    ScriptedServer server("127.0.0.1", Reply("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nabcd"));
    ASSERT_TRUE(server.Listening());
    MemoryStream stream;
    AppendTextToStream(stream, "0123456789");
    FetchStatus status;
    EXPECT_TRUE(FetchUrlData(ServeOnce(server), stream, &status));
    // The 4 new bytes overwrite the first 4 of 10 and the other six stay. A caller who wants the
    // body alone must hand in an empty stream.
    EXPECT_EQ(stream.View(), "abcd456789");
    // The position ends after the body, not at the stream's end, and so marks where the new bytes
    // stop.
    EXPECT_EQ(stream.Position(), 4u);
    EXPECT_TRUE(status.Succeeded());
}

TEST(FetchTest, FetchUrlDataTellsABodyGivenUpForItsBound) {
    ScriptedServer server("127.0.0.1", Reply("HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nabcdefg"));
    ASSERT_TRUE(server.Listening());
    MemoryStream stream;
    FetchStatus status;
    BodyWatch watch;
    // One less than the announced 7 bytes, so the header alone is enough to refuse the body.
    watch.MaxBytes = 6;
    EXPECT_FALSE(FetchUrlData(ServeOnce(server), stream, &status, {}, watch));
    // The status code was 200, so Succeeded is true although the fetch returned false: it says
    // nothing about whether the body arrived.
    EXPECT_TRUE(status.Succeeded());
    EXPECT_TRUE(status.BodyOverLimit);
    EXPECT_EQ(stream.Size(), 0u);
}

// A fetch slower than its floor ends soon after the grace, however long its
// waits may be: the bytes so far buy it time at the floor's rate, no more.
TEST(FetchTest, AFetchBelowItsFloorEndsAsOutOfTime) {
    using std::chrono::milliseconds;
    // Long enough for a loaded machine's server to answer within it.
    const milliseconds grace(1500);
    // At a floor of 10 bytes a second the 20 body bytes buy 2000 ms, so the second row may not end
    // before 1500 + 2000 = 3500 ms. Header bytes buy nothing.
    const struct {
        const char* name;
        std::string sent;
        milliseconds earliest;  // the grace plus what the body's bytes buy
    } cases[] = {
        {"silent before any answer", "", grace},
        {"a body that stalls", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(20, 'b'),
         grace + milliseconds(2000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server("127.0.0.1", {step::ReadRequest(), step::Send(c.sent), step::Gate()});
        ASSERT_TRUE(server.Listening());
        BodyWatch watch;
        // In bytes per second; the grace below is the time allowed before the floor counts.
        watch.FloorRate = 10;
        watch.FloorGrace = grace;
        MemoryStream stream;
        FetchStatus status;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(FetchUrlData(ServeOnce(server), stream, &status, {}, watch));
        // Taken before the gate opens, so the time the server needs to finish is not included.
        const auto took = std::chrono::steady_clock::now() - started;
        // The server is still held at its gate, with its connection open; this lets its script run
        // to the end.
        server.OpenGate();
        EXPECT_EQ(status.Failure, FailureKind::TimedOut);
        // TimedOut alone would also fit one wait that took too long. OutOfTime says that the time
        // for the fetch as a whole was used up.
        EXPECT_TRUE(status.OutOfTime);
        // A wait may end a few milliseconds before the moment it was cut to.
        EXPECT_GE(took, c.earliest - milliseconds(100));
        // Generous: each wait for data may take 90 s.
        EXPECT_LT(took, c.earliest + std::chrono::seconds(15));
    }
}

TEST(FetchTest, FetchUrlDataIntoAnEmptyStreamGivesTheWholeBody) {
    // Too long for a 16-bit count and without a length in the header, so the stream has to grow as
    // the data comes in.
    const std::string body(70000, 'b');
    ScriptedServer server("127.0.0.1", Reply("HTTP/1.0 200 OK\r\n\r\n" + body));
    ASSERT_TRUE(server.Listening());
    MemoryStream stream;
    EXPECT_TRUE(FetchUrlData(ServeOnce(server), stream));
    EXPECT_TRUE(stream.View() == body);
    EXPECT_EQ(stream.Position(), body.size());
}

// The limit of each wait for data, as the socket hands it to select: a
// silent server is answered by a fake select at once, so nothing waits.
std::vector<long long> waitLimitsUs;

// Records the limit passed to each select call instead of waiting for it, so 90 seconds can be
// checked in an instant.
TEST(FetchTest, EveryWaitForDataIsLimitedTo90Seconds) {
    ScriptedServer server("127.0.0.1", {step::ReadRequest(), step::ReadToClose()});
    ASSERT_TRUE(server.Listening());
    const SocketOperations saved = SocketApi;
    waitLimitsUs.clear();
    // Returning 0 is select's way of saying that the time ran out with nothing ready.
    testing_support::InstallFake(SocketApi.select, [](auto, auto, auto, auto, auto limit) {
        // In microseconds, so 90 s is 90000000. A null limit means waiting without end and is
        // noted as -1, which the checks below reject.
        waitLimitsUs.push_back(limit == nullptr ? -1 : static_cast<long long>(limit->tv_sec) * 1000000 + limit->tv_usec);
        return 0;
    });
    MemoryStream stream;
    // Silence counts as a timeout, which fails the download.
    EXPECT_FALSE(FetchUrlData(ServeOnce(server), stream));
    // Put back before the ASSERT below, which could otherwise leave the test with the fake still
    // installed.
    SocketApi = saved;
    EXPECT_EQ(stream.Size(), 0u);
    ASSERT_FALSE(waitLimitsUs.empty());
    // The status line's wait; after it only the close polls, without waiting.
    EXPECT_EQ(waitLimitsUs[0], 90000000);
    for (std::size_t i = 1; i < waitLimitsUs.size(); ++i)
        EXPECT_TRUE(waitLimitsUs[i] == 90000000 || waitLimitsUs[i] == 0) << i;
}

TEST(RedirectTest, LocationIsResolvedAgainstTheCurrentUrl) {
    // The base has the path /dir/list.txt and the query a=1. A relative name replaces "list.txt",
    // a query alone keeps the path, and surplus ".." steps stop at the root. A fragment is
    // dropped, so "#part" gives back the base itself. A percent sign is left as it is, or "%20"
    // would turn into "%2520".
    const std::pair<const char*, const char*> cases[] = {
        {"https://other:8443/x?y", "https://other:8443/x?y"},
        {"HTTP://Other/x", "HTTP://Other/x"},
        {"//cdn.example/f", "https://cdn.example/f"},
        {"/root/file?q=1", "https://host:444/root/file?q=1"},
        {"next.dat", "https://host:444/dir/next.dat"},
        {"../up/./there", "https://host:444/up/there"},
        {"../../../../top", "https://host:444/top"},
        {"sub/", "https://host:444/dir/sub/"},
        {"..", "https://host:444/"},
        {"?other=2", "https://host:444/dir/list.txt?other=2"},
        {"#part", "https://host:444/dir/list.txt?a=1"},
        {"/a#frag", "https://host:444/a"},
        // Blanks, controls and non-ASCII bytes cannot stand in a request line.
        {"/my file\t1.zip", "https://host:444/my%20file%091.zip"},
        {"caf\xc3\xa9?q=a b", "https://host:444/dir/caf%C3%A9?q=a%20b"},
        {"/already%20encoded", "https://host:444/already%20encoded"},
    };
    for (const auto& [location, resolved] : cases)
        EXPECT_EQ(ResolveLocation("https://host:444/dir/list.txt?a=1", location), resolved) << location;
    // Without a scheme the URL is http, as the URL decomposition reads it.
    EXPECT_EQ(ResolveLocation("host/a/b", "c"), "http://host/a/c");
    // A base without any path counts as being at the root, so the slash is supplied.
    EXPECT_EQ(ResolveLocation("http://host", "c"), "http://host/c");
}

TEST(RedirectTest, OnlyTheRedirectStatusesAndNoDowngrade) {
    for (const std::int32_t code : {301, 302, 303, 307, 308}) EXPECT_TRUE(IsRedirectStatus(code)) << code;
    // 300, 304, 305 and 306 lie among the redirect codes but are not followed; their response is
    // the final one.
    for (const std::int32_t code : {200, 300, 304, 305, 306, 309, 0}) EXPECT_FALSE(IsRedirectStatus(code)) << code;
    EXPECT_TRUE(RedirectAllowed("http://a/", "https://b/"));
    EXPECT_TRUE(RedirectAllowed("http://a/", "HTTP://b/"));
    EXPECT_TRUE(RedirectAllowed("https://a/", "HTTPS://b/"));
    EXPECT_FALSE(RedirectAllowed("https://a/", "http://b/"));
    // The target names no scheme and so means http, which makes this a step down from https; the
    // capitals in the base must not hide that.
    EXPECT_FALSE(RedirectAllowed("HTTPS://a/", "b/c"));
    EXPECT_FALSE(RedirectAllowed("http://a/", "ftp://b/"));
}

// Servers that each send the client on to the next, the last one answering.
struct RedirectChain {
    // Builds the chain from its end, because each server must know the port of the one it points
    // to. With two redirects the first pass makes the server for /hop2, which points to /end, and
    // the second makes the one for /hop1, which points to /hop2. With none, `start` is the final
    // server itself.
    explicit RedirectChain(int redirects, const std::string& status = "302 Found") {
        final = std::make_unique<ScriptedServer>("127.0.0.1", Reply("HTTP/1.0 200 OK\r\n\r\narrived"));
        std::string next = "http://127.0.0.1:" + final->Port() + "/end";
        for (int i = 0; i < redirects; ++i) {
            // Inserted at the front, so hops[0] is asked first and hops[k] is asked for "/hop"
            // followed by k + 1. The field name in lower case and the two blanks before its value
            // also test how Location is read.
            hops.insert(hops.begin(),
                        std::make_unique<ScriptedServer>(
                            "127.0.0.1", Reply("HTTP/1.1 " + status + "\r\nContent-Length: 4\r\nlocation:  " +
                                               next + "\r\n\r\nmoved")));
            // The new server becomes the target of the next pass: the number counts down to 1, the
            // hop that the client asks first.
            next = "http://127.0.0.1:" + hops.front()->Port() + "/hop" + std::to_string(redirects - i);
        }
        start = next;
    }
    // Held by pointer, so inserting at the front moves the pointers and leaves the running servers
    // where they are.
    std::vector<std::unique_ptr<ScriptedServer>> hops;
    std::unique_ptr<ScriptedServer> final;
    std::string start;
};

TEST(RedirectTest, FetchesFollowUpToFiveRedirectsEachOnAFreshConnection) {
    for (const char* status : {"301 Moved Permanently", "302 Found", "303 See Other", "307 Temporary Redirect",
                               "308 Permanent Redirect"}) {
        SCOPED_TRACE(status);
        RedirectChain chain(1, status);
        StringList list;
        FetchStatus fetched;
        EXPECT_TRUE(FetchUrlText(chain.start, list, &fetched));
        EXPECT_EQ(list.Lines(), std::vector<std::string>{"arrived"});
        EXPECT_EQ(fetched.ResultCode, 200);
    }
    // Exactly as many redirects as are allowed; the test with one more is the other side of this
    // limit.
    RedirectChain chain(kMaxRedirects);
    MemoryStream stream;
    FetchStatus fetched;
    EXPECT_TRUE(FetchUrlData(chain.start, stream, &fetched));
    EXPECT_EQ(stream.View(), "arrived");
    EXPECT_TRUE(fetched.Succeeded());
    // Every hop is a new HTTP/1.0 request for the place it was sent to.
    EXPECT_EQ(chain.hops[1]->Received(), ExpectedRequest("127.0.0.1:" + chain.hops[1]->Port(), "/hop2"));
    // The last request has the same form as a direct one: nothing from the earlier hops is carried
    // along.
    EXPECT_EQ(chain.final->Received(), ExpectedRequest("127.0.0.1:" + chain.final->Port(), "/end"));
}

TEST(RedirectTest, ASunkFetchSeesTheFinalBodyOnly) {
    // A redirect's body is not the download: neither hashed nor counted.
    RedirectChain chain(2);
    RecordingSink sink;
    BodyWatch watch;
    // Exactly the length of "arrived". If the bodies of the two redirects counted as well, the
    // fetch would go over the bound and fail.
    watch.MaxBytes = 7;
    EXPECT_TRUE(FetchUrlToSink(chain.start, sink, nullptr, {}, watch));
    // Begin is called once, for the final response, so a sink need not be able to start over.
    EXPECT_EQ(sink.begun, 1);
    EXPECT_EQ(sink.bytes, "arrived");
}

TEST(RedirectTest, ASixthRedirectFailsTheFetch) {
    RedirectChain chain(kMaxRedirects + 1);
    MemoryStream stream;
    AppendTextToStream(stream, "old");
    FetchStatus fetched;
    EXPECT_FALSE(FetchUrlData(chain.start, stream, &fetched));
    EXPECT_EQ(fetched.Failure, FailureKind::RedirectRefused);
    // The caller's stream is untouched, although redirect responses were received in full on the
    // way.
    EXPECT_EQ(stream.View(), "old");
    // The sixth was asked for; the server it names, which would answer, is not.
    EXPECT_TRUE(chain.hops.back()->Accepted());
}

TEST(RedirectTest, ARedirectWithoutLocationIsTheFinalResponse) {
    ScriptedServer server("127.0.0.1", Reply("HTTP/1.0 302 Found\r\n\r\nnowhere"));
    ASSERT_TRUE(server.Listening());
    StringList list;
    FetchStatus fetched;
    // With no place to go the exchange is still complete, so its page is delivered and the fetch
    // returns true; just Succeeded reports that no file came.
    EXPECT_TRUE(FetchUrlText(ServeOnce(server), list, &fetched));
    EXPECT_EQ(list.Lines(), std::vector<std::string>{"nowhere"});
    EXPECT_EQ(fetched.ResultCode, 302);
    EXPECT_FALSE(fetched.Succeeded());
}

// A connection opened ahead carries the request a fetch would send on its
// own, and only the fetch of its URL; one left unused is closed unasked.
TEST(OpenedAheadTest, TheFetchOfItsUrlSendsItsOwnRequestOverIt) {
    ScriptedServer server("127.0.0.1", {step::ReadRequest(), step::Send("HTTP/1.0 200 OK\r\n\r\nahead"), step::Close()});
    const std::string url = "http://127.0.0.1:" + server.Port() + "/a?f=x.dat";
    // Connects now and sends nothing; the request is written when the fetch takes the connection
    // over.
    std::unique_ptr<OpenedConnection> opened = HttpTransaction::OpenAhead(url, {});
    RecordingSink sink;
    FetchStatus status;
    // Ownership passes to the fetch. The Range header is given here and not to OpenAhead, so the
    // request must be composed at this point for it to be included.
    EXPECT_TRUE(FetchUrlToSink(url, sink, &status, {}, {}, "Range: bytes=3-", {}, std::move(opened)));
    EXPECT_TRUE(status.Succeeded());
    EXPECT_EQ(sink.bytes, "ahead");
    std::string request = ExpectedRequest("127.0.0.1:" + server.Port(), "/a?f=x.dat");
    request.insert(request.find("Content-Length: 0"), "Range: bytes=3-\r\n");
    EXPECT_EQ(server.Received(), request);
}

TEST(OpenedAheadTest, OneNotUsedIsClosedWithNothingSent) {
    ScriptedServer other("127.0.0.1", {step::ReadRequest(), step::Send("HTTP/1.0 200 OK\r\n\r\nother"), step::Close()});
    // Covers both ways of leaving a connection unused: dropping it, and handing it to a fetch of a
    // different URL.
    for (const bool handedToAnotherUrl : {false, true}) {
        SCOPED_TRACE(handedToAnotherUrl);
        // Reads until the client closes, so whatever was sent on the unused connection would show
        // up in Received.
        ScriptedServer server("127.0.0.1", {step::ReadToClose()});
        const std::string url = "http://127.0.0.1:" + server.Port() + "/a";
        std::unique_ptr<OpenedConnection> opened = HttpTransaction::OpenAhead(url, {});
        ASSERT_NE(opened, nullptr);
        if (handedToAnotherUrl) {
            // The fetch goes over a connection of its own to its own host.
            RecordingSink sink;
            EXPECT_TRUE(FetchUrlToSink("http://127.0.0.1:" + other.Port() + "/b", sink, nullptr, {}, {}, {}, {},
                                       std::move(opened)));
            EXPECT_EQ(sink.bytes, "other");
            EXPECT_EQ(other.Received(), ExpectedRequest("127.0.0.1:" + other.Port(), "/b"));
        } else {
            opened.reset();
        }
        // Shows that the connection was really made. Without this, the empty request below would
        // also fit a connection that was never opened.
        EXPECT_TRUE(server.Accepted());
        EXPECT_EQ(server.Received(), "");
    }
}

// A server with room for one connection notices a close only a while after
// it comes: one opened ahead and left unused has been let go there once its
// close returns, so the fetch that follows at once is not turned away.
TEST(OpenedAheadTest, OneLeftUnusedIsLetGoBeforeTheNextFetchConnects) {
    // The delay is how late this server notices a close. A fetch that connected within those 200
    // ms would be reset.
    OneAtATimeServer server("HTTP/1.0 200 OK\r\n\r\nalone", std::chrono::milliseconds(200));
    ASSERT_TRUE(server.Listening());
    const std::string url = "http://127.0.0.1:" + server.Port() + "/a";
    std::unique_ptr<OpenedConnection> opened = HttpTransaction::OpenAhead(url, {});
    ASSERT_NE(opened, nullptr);
    // Must not return before the server has let the connection go; the fetch below starts right
    // after it.
    opened.reset();
    RecordingSink sink;
    FetchStatus status;
    EXPECT_TRUE(FetchUrlToSink(url, sink, &status));
    EXPECT_TRUE(status.Succeeded());
    EXPECT_EQ(sink.bytes, "alone");
    // Checked besides the result, because a fetch that was turned away and then tried again would
    // succeed too.
    EXPECT_EQ(server.Resets(), 0);
}

// A server that keeps its end open is waited for no longer than the bound.
TEST(OpenedAheadTest, ClosingOneWaitsForAServerThatKeepsItOpenOnlySoLong) {
    // The server neither reads nor closes until its gate opens, so only the client's own limit can
    // end the wait.
    ScriptedServer server("127.0.0.1", {step::Gate()});
    std::unique_ptr<OpenedConnection> opened =
        HttpTransaction::OpenAhead("http://127.0.0.1:" + server.Port() + "/a", {});
    ASSERT_NE(opened, nullptr);
    const auto began = std::chrono::steady_clock::now();
    // Just this call is timed: destroying the unused connection is what waits.
    opened.reset();
    const auto took = std::chrono::steady_clock::now() - began;
    // Comes after the timing, as it lets the server go on and end the connection.
    server.OpenGate();
    // The lower limit shows that the close does wait for the server. The upper one is wide, so a
    // busy machine does not fail the test.
    EXPECT_GE(took, kOpenedConnectionLetGo / 2);
    EXPECT_LT(took, 5 * kOpenedConnectionLetGo);
    EXPECT_EQ(server.Received(), "");
}

// (That it is not tried again, one more connect wait, the deadlines' end-to-end
// run shows with a host that drops every SYN.)
TEST(OpenedAheadTest, OneThatFailedGivesTheFetchItsFailure) {
    RefusingPort port;
    ASSERT_FALSE(port.Port().empty());
    const std::string url = "http://127.0.0.1:" + port.Port() + "/";
    // The refusal happens here but is not reported yet; the object carries it to the fetch that
    // receives it.
    std::unique_ptr<OpenedConnection> opened = HttpTransaction::OpenAhead(url, {});
    RecordingSink sink;
    FetchStatus status;
    EXPECT_FALSE(FetchUrlToSink(url, sink, &status, {}, {}, {}, {}, std::move(opened)));
    EXPECT_EQ(status.Failure, FailureKind::Refused);
    // The original error code comes through to the status as well, so the caller cannot tell this
    // from a connect made by the fetch itself.
    EXPECT_EQ(status.LastErrorCode, port.RefusedError());
    EXPECT_FALSE(status.Answered);
}

}  // namespace
}  // namespace quenlit
