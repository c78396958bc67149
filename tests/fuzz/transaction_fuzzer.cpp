// Whole GET transactions against a socket library that lives in memory: the
// fuzz input is what the server sends, cut into packets of its own choosing,
// so every way of reading a response meets hostile bytes and odd splits.
//
// Input layout: a control byte (URL, how the stream ends, short sends and
// receives), a failure byte (a failing lookup, socket, connect or send, or a
// line longer than the line limit in front of the data), a count of packet
// sizes and those sizes (cycled), then the server's bytes.

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocking_socket.h"
#include "fuzz_check.h"
#include "http_client.h"
#include "redirects.h"
#include "socket_api.h"
#include "text_util.h"
#include "url.h"

namespace {

using namespace quenlit;

constexpr const char* kUrls[] = {
    "http://update.example/quenlit/files.txt",
    "http://127.0.0.1:8080/a?b=c",
    "http://[::1]:81/x",
    "http://user:pass@host.example/f",
    "https://secure.example/x",
    "ftp://beef/x",  // a scheme other than http: never connected to
    "",
    "http://0.0.0.0/",
};

enum class StreamEnd { Close, Silence, Reset };

enum class Failure { None, FirstLookup, EveryLookup, Socket, Connect, Send, LongLine };

struct Script {
    std::string url;
    std::string bytes;                // everything the server sends
    std::vector<std::size_t> packets;  // sizes of its packets, cycled
    StreamEnd end = StreamEnd::Close;
    Failure failure = Failure::None;
    bool shortSends = false;
    bool shortReceives = false;
};

// What the fake library sees of one transaction.
struct Connection {
    const Script* script = nullptr;
    std::int32_t expectedTimeout = 0;
    std::size_t arrived = 0;  // bytes the OS holds or has handed out
    std::size_t taken = 0;    // bytes handed out by recv
    std::size_t nextPacket = 0;
    bool resetDelivered = false;
    int lastError = 0;
    int lookups = 0;
    int lookupsOpen = 0;
    int socketsMade = 0;
    bool open = false;
    bool connected = false;
    int family = AF_UNSPEC;
    std::string sent;
};

Connection current;

constexpr int kFakeHandle = 9;

void ExpectOpenHandle(int fd) {
    QUENLIT_FUZZ_CHECK(fd == kFakeHandle);
    QUENLIT_FUZZ_CHECK(current.open);
}

bool NextPacketArrives() {
    const std::string& bytes = current.script->bytes;
    if (current.arrived >= bytes.size()) return false;
    const std::vector<std::size_t>& packets = current.script->packets;
    const std::size_t size =
        packets.empty() ? bytes.size() : packets[current.nextPacket++ % packets.size()];
    current.arrived = std::min(bytes.size(), current.arrived + size);
    return true;
}

// A reset is reported once every byte before it has been read.
bool ResetPending() {
    return current.script->end == StreamEnd::Reset && !current.resetDelivered &&
           current.taken == current.script->bytes.size();
}

int FakeGetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) noexcept {
    QUENLIT_FUZZ_CHECK(service != nullptr && hints != nullptr && result != nullptr);
    QUENLIT_FUZZ_CHECK(node == nullptr || node[0] != '\0');
    QUENLIT_FUZZ_CHECK(hints->ai_family == AF_INET || hints->ai_family == AF_INET6 || hints->ai_family == AF_UNSPEC);
    QUENLIT_FUZZ_CHECK(hints->ai_socktype == SOCK_STREAM && hints->ai_protocol == IPPROTO_TCP);
    QUENLIT_FUZZ_CHECK(!current.open);
    ++current.lookups;
    const Failure failure = current.script->failure;
    if (failure == Failure::EveryLookup || (failure == Failure::FirstLookup && current.lookups == 1))
        return EAI_NONAME;

    // A lookup of one family gets two entries, as a real resolver often
    // gives, of which only the first may be used. A lookup of every family
    // gets one IPv4 entry: the race between several addresses, with sockets
    // of their own, is beyond this one-connection library.
    const int family = hints->ai_family == AF_UNSPEC ? AF_INET : hints->ai_family;
    const int entries = hints->ai_family == AF_UNSPEC ? 1 : 2;
    addrinfo* first = nullptr;
    for (int i = 0; i < entries; ++i) {
        auto* entry = new addrinfo{};
        entry->ai_family = family;
        entry->ai_socktype = SOCK_STREAM;
        entry->ai_protocol = IPPROTO_TCP;
        if (family == AF_INET6) {
            auto* address = new sockaddr_in6{};
            address->sin6_family = AF_INET6;
            address->sin6_port = htons(static_cast<std::uint16_t>(8000 + i));
            address->sin6_addr = in6addr_loopback;
            entry->ai_addr = reinterpret_cast<sockaddr*>(address);
            entry->ai_addrlen = sizeof(sockaddr_in6);
        } else {
            auto* address = new sockaddr_in{};
            address->sin_family = AF_INET;
            address->sin_port = htons(static_cast<std::uint16_t>(8000 + i));
            address->sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(i));
            entry->ai_addr = reinterpret_cast<sockaddr*>(address);
            entry->ai_addrlen = sizeof(sockaddr_in);
        }
        entry->ai_next = first;
        first = entry;
    }
    ++current.lookupsOpen;
    *result = first;
    return 0;
}

void FakeFreeAddrInfo(addrinfo* list) noexcept {
    QUENLIT_FUZZ_CHECK(list != nullptr && current.lookupsOpen > 0);
    --current.lookupsOpen;
    while (list != nullptr) {
        addrinfo* next = list->ai_next;
        if (list->ai_family == AF_INET6)
            delete reinterpret_cast<sockaddr_in6*>(list->ai_addr);
        else
            delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
        delete list;
        list = next;
    }
}

int FakeSocket(int domain, int type, int protocol) noexcept {
    QUENLIT_FUZZ_CHECK(domain == AF_INET || domain == AF_INET6);
    QUENLIT_FUZZ_CHECK(type == SOCK_STREAM && protocol == IPPROTO_TCP);
    // One connection per transaction: a second socket would leak the first.
    QUENLIT_FUZZ_CHECK(!current.open && current.socketsMade == 0);
    if (current.script->failure == Failure::Socket) {
        current.lastError = EMFILE;
        return -1;
    }
    ++current.socketsMade;
    current.open = true;
    current.family = domain;
    return kFakeHandle;
}

int FakeConnect(int fd, const sockaddr* address, socklen_t length) noexcept {
    if (fd == -1) {
        QUENLIT_FUZZ_CHECK(current.script->failure == Failure::Socket);
        current.lastError = EBADF;
        return -1;
    }
    ExpectOpenHandle(fd);
    QUENLIT_FUZZ_CHECK(!current.connected && address != nullptr);
    QUENLIT_FUZZ_CHECK(address->sa_family == current.family);
    QUENLIT_FUZZ_CHECK(length == (current.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)));
    if (current.script->failure == Failure::Connect) {
        current.lastError = ECONNREFUSED;
        return -1;
    }
    current.connected = true;
    return 0;
}

ssize_t FakeSend(int fd, const void* buffer, std::size_t length, int flags) noexcept {
    ExpectOpenHandle(fd);
    QUENLIT_FUZZ_CHECK(current.connected && flags == 0 && length > 0 && length <= 65535);
    if (current.script->failure == Failure::Send) {
        current.lastError = EPIPE;
        return -1;
    }
    const std::size_t accepted = current.script->shortSends ? std::min<std::size_t>(length, 7) : length;
    current.sent.append(static_cast<const char*>(buffer), accepted);
    return static_cast<ssize_t>(accepted);
}

int FakeIoctl(int fd, unsigned long request, ...) noexcept {
    ExpectOpenHandle(fd);
    QUENLIT_FUZZ_CHECK(request == FIONREAD);
    va_list arguments;
    va_start(arguments, request);
    int* pending = va_arg(arguments, int*);
    va_end(arguments);
    QUENLIT_FUZZ_CHECK(pending != nullptr);
    if (!current.connected)
        *pending = 0;
    else
        *pending = ResetPending() ? 1 : static_cast<int>(current.arrived - current.taken);
    return 0;
}

int FakeSelect(int width, fd_set* readable, fd_set* writable, fd_set* failed, timeval* limit) noexcept {
    ExpectOpenHandle(kFakeHandle);
    QUENLIT_FUZZ_CHECK(width > kFakeHandle && readable != nullptr && FD_ISSET(kFakeHandle, readable));
    QUENLIT_FUZZ_CHECK(writable == nullptr && failed == nullptr && limit != nullptr);
    QUENLIT_FUZZ_CHECK(limit->tv_sec >= 0 && limit->tv_usec >= 0 && limit->tv_usec < 1000000);
    // Each wait gets the transaction's timeout; only the drain at the close polls.
    const long long waitMs = static_cast<long long>(limit->tv_sec) * 1000 + limit->tv_usec / 1000;
    QUENLIT_FUZZ_CHECK(waitMs == current.expectedTimeout || waitMs == 0);
    // A socket whose connect failed reads as readable, with nothing to read.
    if (!current.connected) return 1;
    if (current.arrived > current.taken || ResetPending() || NextPacketArrives()) return 1;
    // Nothing more will come: a closed or reset stream reads as readable,
    // a silent peer lets the wait run out.
    if (current.script->end != StreamEnd::Silence) return 1;
    FD_ZERO(readable);
    return 0;
}

ssize_t FakeRecv(int fd, void* buffer, std::size_t length, int flags) noexcept {
    ExpectOpenHandle(fd);
    // A peek is how a reset is told from an orderly close.
    QUENLIT_FUZZ_CHECK((flags == 0 || flags == MSG_PEEK) && length > 0 && buffer != nullptr);
    if (!current.connected) {
        current.lastError = ENOTCONN;
        return -1;
    }
    if (current.arrived == current.taken && !ResetPending()) {
        // A blocking receive waits for the next packet; with none to come
        // from a silent peer it would wait for ever.
        if (!NextPacketArrives()) {
            QUENLIT_FUZZ_CHECK(current.script->end != StreamEnd::Silence);
            if (current.script->end == StreamEnd::Close) return 0;
        }
    }
    if (ResetPending()) {
        current.resetDelivered = true;
        current.lastError = ECONNRESET;
        return -1;
    }
    if (current.resetDelivered) {
        current.lastError = ECONNRESET;
        return -1;
    }
    std::size_t count = std::min(length, current.arrived - current.taken);
    if (current.script->shortReceives && count > 1) count = (count + 1) / 2;
    std::memcpy(buffer, current.script->bytes.data() + current.taken, count);
    if (flags != MSG_PEEK) current.taken += count;
    return static_cast<ssize_t>(count);
}

int FakeShutdown(int fd, int how) noexcept {
    ExpectOpenHandle(fd);
    QUENLIT_FUZZ_CHECK(how == SHUT_WR);
    return 0;
}

int FakeClose(int fd) noexcept {
    ExpectOpenHandle(fd);
    current.open = false;
    current.connected = false;
    return 0;
}

int FakeLastError() noexcept { return current.lastError; }

void InstallFakeLibrary() {
    SocketOperations table;
    table.getaddrinfo = &FakeGetAddrInfo;
    table.freeaddrinfo = &FakeFreeAddrInfo;
    table.socket = &FakeSocket;
    table.connect = &FakeConnect;
    table.send = &FakeSend;
    table.recv = &FakeRecv;
    table.ioctlsocket = &FakeIoctl;
    table.select = &FakeSelect;
    table.shutdown = &FakeShutdown;
    table.closesocket = &FakeClose;
    table.WSAGetLastError = &FakeLastError;
    SocketApi = table;
    ModernResolverInLibrary = true;
}

// Starts the server's side afresh; every entry point sees the same stream.
void BeginConnection(const Script& script, std::int32_t timeout) {
    current = Connection{};
    current.script = &script;
    current.expectedTimeout = timeout;
}

void EndConnection() {
    QUENLIT_FUZZ_CHECK(!current.open);
    QUENLIT_FUZZ_CHECK(current.lookupsOpen == 0);
}

Script ReadScript(std::string_view input) {
    auto take = [&input]() -> unsigned {
        if (input.empty()) return 0;
        const unsigned value = static_cast<unsigned char>(input.front());
        input.remove_prefix(1);
        return value;
    };
    Script script;
    const unsigned control = take();
    script.url = kUrls[control % 8];
    const unsigned end = (control >> 3) % 4;
    script.end = end == 2 ? StreamEnd::Silence : end == 3 ? StreamEnd::Reset : StreamEnd::Close;
    script.shortSends = (control & 0x20) != 0;
    script.shortReceives = (control & 0x40) != 0;

    // The long line costs a thousand times an ordinary input: keep it rare.
    const unsigned failure = take();
    if (failure % 16 <= 5)
        script.failure = static_cast<Failure>(failure % 16);
    else if (failure == 6)
        script.failure = Failure::LongLine;

    const unsigned packetCount = take() % 32;
    for (unsigned i = 0; i < packetCount; ++i) script.packets.push_back(take() + 1);

    if (script.failure == Failure::LongLine) {
        // One line just past the limit, in one packet of its own.
        script.bytes.assign(kMaxLineBytes + 17, 'A');
        if (!script.packets.empty()) script.packets.insert(script.packets.begin(), script.bytes.size());
    }
    script.bytes.append(input);
    return script;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool EndsWith(std::string_view text, std::string_view end) { return text.ends_with(end); }

bool FailsBeforeSending(const Script& script) {
    // Not HTTP: HTTPS needs TLS, which this build lacks; other schemes are refused.
    if (UpperCase(SplitUrl(script.url).Scheme) != "HTTP") return true;
    switch (script.failure) {
        // A host is looked up once: a name for every family at once, a
        // literal in its own; so a failed first lookup is the only one.
        case Failure::FirstLookup:
        case Failure::EveryLookup:
        case Failure::Socket:
        case Failure::Connect:
        case Failure::Send: return true;
        default: return false;
    }
}

// A header field's value as the client must read it (the model's own, apart
// from the client's): after the colon, without
// the spaces and tabs around it.
std::string_view ModelFieldValue(std::string_view line) {
    const std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

// How the header lines frame the body, read as the client must read them:
// the length all Content-Length lines agree on (-1 without one), and whether
// the framing is faulty (a length that is not digits alone or past 2^63-1,
// two different ones, Transfer-Encoding beside a length, or codings other
// than chunked alone).
struct Framing {
    std::int64_t length = -1;
    bool faulty = false;
};

Framing FramingOf(std::int32_t status, const StringList& headers) {
    Framing framing;
    bool lengthSeen = false;
    bool codingSeen = false;
    std::vector<std::string> codings;
    std::vector<std::string> contentCodings;
    // The items of a comma list, without the blanks around them; empty
    // items count for nothing.
    const auto itemsOf = [](std::string rest, std::vector<std::string>& items) {
        for (;;) {
            const std::size_t comma = rest.find(',');
            std::string item = rest.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(0, 1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
            if (!item.empty()) items.push_back(item);
            if (comma == std::string::npos) break;
            rest.erase(0, comma + 1);
        }
    };
    for (std::size_t i = 1; i < headers.Count(); ++i) {
        const std::string upper = UpperCase(headers[i]);
        if (StartsWith(upper, "CONTENT-LENGTH:")) {
            const std::optional<std::uint64_t> value = DecimalDigitsValue(ModelFieldValue(headers[i]));
            if (!value || *value > static_cast<std::uint64_t>(INT64_MAX) ||
                (lengthSeen && static_cast<std::int64_t>(*value) != framing.length))
                framing.faulty = true;
            if (value && *value <= static_cast<std::uint64_t>(INT64_MAX))
                framing.length = static_cast<std::int64_t>(*value);
            lengthSeen = true;
        }
        if (StartsWith(upper, "TRANSFER-ENCODING:")) {
            codingSeen = true;
            itemsOf(std::string(ModelFieldValue(upper)), codings);
        }
        if (StartsWith(upper, "CONTENT-ENCODING:")) itemsOf(std::string(ModelFieldValue(upper)), contentCodings);
    }
    if (codingSeen && (lengthSeen || codings != std::vector<std::string>{"CHUNKED"})) framing.faulty = true;
    // A body in a content coding is not the file that was sent, and these
    // requests ask for no part, so a 206 answers none of them.
    for (const std::string& coding : contentCodings)
        if (coding != "IDENTITY") framing.faulty = true;
    if (status == 206) framing.faulty = true;
    return framing;
}

void CheckTransaction(const Script& script, const HttpTransaction& t, bool ok) {
    const std::string_view document = t.Document.View();
    const std::string_view bytes = script.bytes;
    QUENLIT_FUZZ_CHECK(t.Document.Position() == 0);

    if (FailsBeforeSending(script)) {
        QUENLIT_FUZZ_CHECK(!ok && t.ResultCode == 500 && document.empty());
        QUENLIT_FUZZ_CHECK(current.taken == 0 && current.sent.empty());
        return;
    }
    // The request goes out whole and unchanged, whatever the sends accepted.
    HttpTransaction composer;
    QUENLIT_FUZZ_CHECK(current.sent == composer.ComposeRequest("GET", script.url));

    QUENLIT_FUZZ_CHECK(document.size() <= bytes.size() + 2);
    for (const std::string& line : t.Headers.Lines()) {
        QUENLIT_FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
        QUENLIT_FUZZ_CHECK(line.size() <= kMaxLineBytes);
    }

    const bool statusLine = t.Headers.Count() > 0;
    std::string_view body = document;
    if (statusLine) {
        QUENLIT_FUZZ_CHECK(StartsWith(UpperCase(t.Headers[0]), "HTTP/"));
    } else {
        // The first line, CR LF, then what followed it.
        QUENLIT_FUZZ_CHECK(t.ResultCode == 0);
        const std::size_t lineEnd = document.find_first_of("\r\n");
        QUENLIT_FUZZ_CHECK(lineEnd != std::string_view::npos && document.substr(lineEnd, 2) == "\r\n");
        QUENLIT_FUZZ_CHECK(lineEnd <= kMaxLineBytes);
        QUENLIT_FUZZ_CHECK(Contains(bytes, document.substr(0, lineEnd)));
        body.remove_prefix(lineEnd + 2);
    }
    if (t.ResultCode == 204 || t.ResultCode == 304) {
        QUENLIT_FUZZ_CHECK(document.empty());
        return;
    }
    const Framing framing = FramingOf(t.ResultCode, t.Headers);
    if (statusLine && framing.faulty) {
        // Not a byte of a body framed two ways, or in a way not understood.
        QUENLIT_FUZZ_CHECK(!ok && document.empty());
        return;
    }

    switch (t.BodyMode) {
        case BodyMode::ToClose:
            // Only the peer's close ends such a body; then all that was left
            // of the stream is in it.
            QUENLIT_FUZZ_CHECK(ok == (script.end == StreamEnd::Close));
            if (ok) QUENLIT_FUZZ_CHECK(EndsWith(bytes, body) && current.taken == bytes.size());
            break;
        case BodyMode::ByLength: {
            const std::int64_t announced = framing.length;
            if (announced <= 0) {
                QUENLIT_FUZZ_CHECK(ok && body.empty());
            } else if (ok) {
                QUENLIT_FUZZ_CHECK(body.size() == static_cast<std::size_t>(announced));
                QUENLIT_FUZZ_CHECK(Contains(bytes, body));
            } else {
                // What came before the break stays, and no more than came.
                QUENLIT_FUZZ_CHECK(body.size() < static_cast<std::uint64_t>(announced));
                QUENLIT_FUZZ_CHECK(Contains(bytes, body));
            }
            break;
        }
        case BodyMode::Chunked:
            QUENLIT_FUZZ_CHECK(body.size() <= bytes.size());
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InstallFakeLibrary();
    const Script script = ReadScript(std::string_view(reinterpret_cast<const char*>(data), size));

    // The transaction itself, with a small timeout: the fake never waits.
    constexpr std::int32_t kShortTimeout = 1;
    bool ok = false;
    bool redirected = false;
    std::string document;
    {
        BeginConnection(script, kShortTimeout);
        HttpTransaction t;
        t.Timeout = kShortTimeout;
        ok = t.PerformRequest("GET", script.url);
        CheckTransaction(script, t, ok);
        document.assign(t.Document.View());
        for (std::size_t i = 1; i < t.Headers.Count() && t.HeaderComplete && IsRedirectStatus(t.ResultCode); ++i)
            if (StartsWith(UpperCase(t.Headers[i]), "LOCATION:") && !ModelFieldValue(t.Headers[i]).empty())
                redirected = true;
    }
    EndConnection();
    // A redirect sends the fetches on to connections this fake does not
    // script; following them is tested against real servers.
    if (redirected) return 0;

    // The one-shot fetches run the same exchange with their own defaults and
    // must deliver exactly what the transaction got, or leave things alone.
    const std::int32_t fetchTimeout = HttpTransaction().Timeout;
    {
        BeginConnection(script, fetchTimeout);
        StringList lines;
        lines.Add("kept on failure");
        const bool fetched = FetchUrlText(script.url, lines);
        EndConnection();
        QUENLIT_FUZZ_CHECK(fetched == ok);
        StringList expected;
        if (ok)
            expected.SetText(WithoutByteOrderMark(document));
        else
            expected.Add("kept on failure");
        QUENLIT_FUZZ_CHECK(lines.Lines() == expected.Lines());
    }
    {
        BeginConnection(script, fetchTimeout);
        MemoryStream stream;
        const bool fetched = FetchUrlData(script.url, stream);
        EndConnection();
        QUENLIT_FUZZ_CHECK(fetched == ok);
        QUENLIT_FUZZ_CHECK(stream.View() == (ok ? std::string_view(document) : std::string_view()));
    }
    {
        // Into a stream that holds bytes already, telling progress: the body
        // is then read in slices and must come out the same.
        BeginConnection(script, fetchTimeout);
        const std::string old = "0123456789";
        MemoryStream stream;
        AppendTextToStream(stream, old);
        std::int64_t lastReceived = 0;
        std::int64_t firstTotal = -2;
        const ProgressCallback progress = [&](std::int64_t received, std::int64_t total) {
            QUENLIT_FUZZ_CHECK(received >= lastReceived);
            QUENLIT_FUZZ_CHECK(total < 0 || received <= total);
            QUENLIT_FUZZ_CHECK(firstTotal == -2 || total == firstTotal);
            lastReceived = received;
            firstTotal = total;
        };
        const bool fetched = FetchUrlData(script.url, stream, nullptr, progress);
        EndConnection();
        QUENLIT_FUZZ_CHECK(fetched == ok);
        if (ok) {
            QUENLIT_FUZZ_CHECK(stream.Position() == document.size());
            QUENLIT_FUZZ_CHECK(stream.View().substr(0, document.size()) == document);
            QUENLIT_FUZZ_CHECK(stream.View().substr(document.size()) ==
                               std::string_view(old).substr(std::min(old.size(), document.size())));
        } else {
            QUENLIT_FUZZ_CHECK(stream.View() == old && stream.Position() == old.size());
        }
    }
    return 0;
}
