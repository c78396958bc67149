#pragma once
// One HTTP/1.0 GET transaction per call, on a fresh connection (which may
// have been opened ahead of the call, for that call alone).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "blocking_socket.h"
#include "byte_ranges.h"
#include "http_head.h"
#include "proxy_rules.h"
#include "text_util.h"
#include "url.h"

namespace quenlit {

// The connection settings of a network client.
class NetClient {
public:
    virtual ~NetClient() = default;

    std::string TargetHost = "127.0.0.1";
    std::string TargetPort = "0";
    std::string IPInterface = "0.0.0.0";
    std::int32_t Timeout = 5000;
    std::string UserName;
    std::string Password;
};

// Why an exchange fell short, as told by where and how its connection ended.
enum class FailureKind {
    None,
    // A URL this client does not fetch (another scheme, a loose numeric
    // host): nothing was tried.
    NotFetchable,
    // The host's name did not resolve.
    NameNotFound,
    // The process could not have the socket it asked for (too many open,
    // no socket library).
    NoSocket,
    // The connection was not accepted.
    Refused,
    // No TLS session came up (refused, failed or not verified).
    TlsRefused,
    // The proxy could not be used: its setting does not parse, or it did not
    // open the tunnel (a 407, any answer but 2xx, or none).
    ProxyRefused,
    // The connection was reset, or its TLS session broke.
    Reset,
    // The peer closed the connection before the exchange's end.
    Closed,
    // One wait for data ran out, a connect got no answer before the OS gave
    // up on it, or the fetch's deadline ended it.
    TimedOut,
    // The response broke its own rules: a head too long, a body framed two
    // ways or in a way not understood, a chunk not framed by its size.
    BadResponse,
    // The body was given up for its bound, or its sink refused it.
    BodyRefused,
    // A redirect the fetch did not follow: one too many, or refused.
    RedirectRefused,
};

class HttpTransaction;

// The most of a body a transaction holds at once: it reads a body in pieces
// of at most this many bytes and hands each to its sink.
inline constexpr std::size_t kBodyPiece = 256 * 1024;

// Where a response's body goes as it arrives, in order (the shape of curl's
// write callback): to memory, to a file, through a hash or an inflater. The
// transaction never holds more of a body than one piece; what a sink keeps
// is its own affair.
//
// Use: give one to FetchUrlToSink (or set HttpTransaction::Sink). Begin is
// called once for the response whose body is read, after its header and
// before its first byte; a redirect that the fetch follows never reaches the
// sink, and neither does a body that is not read (204, 304, an announced
// length past the fetch's bound). Write is then called for every piece,
// also those of a body that breaks off later: the fetch's result tells
// whether the body was complete. Returning false from either refuses the
// body: reading stops and the fetch fails. A sink that merely cannot keep
// the bytes (a full disk) goes on taking them and remembers its failure
// itself, so that the transfer's outcome is still told apart from the save's.
class BodySink {
public:
    virtual ~BodySink() = default;
    // The response's status and header lines are readable on `response`.
    virtual bool Begin(const HttpTransaction& response) {
        (void)response;
        return true;
    }
    virtual bool Write(std::string_view piece) = 0;
};

// Told how far a body has come: the bytes so far, and the announced total
// (-1 when the response did not announce one).
using ProgressCallback = std::function<void(std::int64_t received, std::int64_t total)>;

// What a caller that knows how large a body may be asks of one fetch: a
// bound past which the body is abandoned at once (an announced length above
// it is refused before the body is read). Under a bound the header, and the
// framing of a chunked body, are bounded as well.
struct BodyWatch {
    std::int64_t MaxBytes = -1;  // -1: no bound
    // How long the whole fetch may take from its start, its connections,
    // heads and redirects included; a wait past that fails as one that ran
    // out. None: each wait is limited only by the transaction's Timeout.
    std::optional<std::chrono::milliseconds> TimeAllowed;
    // A pace the fetch must keep, in bytes per second (0: none): once it has
    // run longer than FloorGrace, a body of fewer bytes than FloorRate times
    // the time past FloorGrace ends it as its deadline would, so a trickle
    // ends soon after FloorGrace whatever the body's bound.
    std::int64_t FloorRate = 0;
    std::chrono::milliseconds FloorGrace{0};
};

// How long `bytes` take at `rate` bytes per second (rate above 0), in whole
// milliseconds; at most some years, so that any clock can add it.
std::chrono::milliseconds TimeAtRate(std::int64_t bytes, std::int64_t rate);

class HttpTransaction;

// A connection opened for one URL before its request is sent, so that the
// fetch that takes it waits for its answer only: opened the way that fetch
// would open it (the proxy the rules choose, every address of the host, the
// tunnel and TLS). It carries no request; closed when it goes unused, once
// its server has closed its end too (see kOpenedConnectionLetGo). One
// that could not be opened carries its failure to the fetch, which fails
// as it would have failed opening it itself.
class OpenedConnection {
public:
    ~OpenedConnection();
    OpenedConnection(const OpenedConnection&) = delete;
    OpenedConnection& operator=(const OpenedConnection&) = delete;

private:
    friend class HttpTransaction;
    OpenedConnection(std::string url, std::unique_ptr<TcpSocket> socket, FailureKind failure,
                     std::int32_t letGoWait);
    std::string url_;
    std::unique_ptr<TcpSocket> socket_;
    FailureKind failure_;
    std::int32_t letGoWait_;
    std::chrono::steady_clock::time_point opened_;
};

// How long a connection opened ahead may wait for its request: a server
// gives up on a silent connection after some time, so one older than this
// is closed unused and the fetch opens its own.
inline constexpr std::chrono::seconds kOpenedConnectionFresh{10};
// How long closing one unused waits for its server to close its end (or
// the client's Timeout, when shorter): a server that counts connections
// has let it go by then, and one that does not close is not waited out.
inline constexpr std::chrono::milliseconds kOpenedConnectionLetGo{1000};

class HttpTransaction : public NetClient {
public:
    HttpTransaction();
    ~HttpTransaction() override;
    HttpTransaction(const HttpTransaction&) = delete;
    HttpTransaction& operator=(const HttpTransaction&) = delete;

    bool PerformRequest(const std::string& method, const std::string& url);
    // Opens the connection a GET of `url` would go over, through `proxies`,
    // for a later transaction's Opened.
    static std::unique_ptr<OpenedConnection> OpenAhead(const std::string& url, const ProxySettings& proxies,
                                                       const BodyWatch& watch = {});
    void ResetResponse();
    void ParseStatusLine(const std::string& line);
    bool ReadBodyToClose();
    bool ReadBodyOfLength(std::int64_t size);
    bool ReadBodyChunked();

    // The request text composed from the URL into Headers (each line followed
    // by CR LF); also sets TargetHost and TargetPort.
    std::string ComposeRequest(const std::string& method, const std::string& url);

    std::unique_ptr<TcpSocket> Sock;
    StringList Headers;
    // Where the body goes when no Sink is set (the update list, say).
    MemoryStream Document;
    // Optional; takes the body instead of Document.
    BodySink* Sink = nullptr;
    std::string Protocol = "1.0";
    std::string UserAgent = "Mozilla/4.0 (compatible; Quenlit updater)";
    // One more request line after User-Agent ("Range: bytes=10-"); empty: none.
    std::string ExtraHeader;
    // Where the proxy for the URL comes from; by default none: direct.
    ProxySettings Proxies;
    // A connection opened ahead: PerformRequest sends over it when it was
    // opened for the same URL and is still fresh, and closes it otherwise.
    std::unique_ptr<OpenedConnection> Opened;
    // When the transaction must be over (see BodyWatch::TimeAllowed).
    std::optional<std::chrono::steady_clock::time_point> Deadline;
    // Where the time of Watch's floor counts from: the fetch's start, its
    // redirects included; unset, the start of PerformRequest.
    std::optional<std::chrono::steady_clock::time_point> FetchBegan;
    std::int32_t ResultCode = 0;
    quenlit::BodyMode BodyMode = quenlit::BodyMode::ToClose;
    // True once the response's header ended with a real empty line.
    bool HeaderComplete = false;
    // Optional; called as body bytes arrive.
    ProgressCallback OnProgress;
    // Optional; bounds the body.
    BodyWatch Watch;
    // True when the body was abandoned for growing past Watch.MaxBytes.
    bool BodyOverLimit = false;
    // True when the connection ended the body early (a close before its
    // end, a reset, a wait that ran out), not its framing or its size.
    bool BodyCut = false;
    // Set by the one-shot fetches: the body of a redirect they will follow
    // is not read, so the watch and its bound see the final response only.
    bool SkipRedirectBody = false;
    // The socket's error code when the exchange ended, before the close
    // clears it; 0 when it ended well.
    std::int32_t ExchangeError = 0;
    // True once a first line of the response came (blank lines aside).
    bool Answered = false;
    // How the exchange fell short; None when it came to its end in good
    // order. A peer that closed without any answer leaves Closed, although
    // such an exchange counts as complete (an empty response without status).
    FailureKind Failure = FailureKind::None;
    // The value of the response's first Location header; empty without one.
    std::string LocationHeader() const;
    // The value of the response's first header line whose name, upper-cased,
    // is `upperName` (given with its colon, "CONTENT-RANGE:"); empty without one.
    std::string HeaderValue(std::string_view upperName) const;
    // The body bytes read so far.
    std::int64_t BodyBytes() const { return bodyBytes_; }
    // The moment the exchange must end by now: its Deadline, or sooner what
    // the floor of Watch allows the bytes so far; none without either.
    std::optional<std::chrono::steady_clock::time_point> TimeLimit() const;
    // Whether the exchange ran out of its time (Deadline or floor), not of
    // one wait's Timeout.
    bool OutOfTime() const;

private:
    // ComposeRequest of a URL already split, so a transaction splits it once;
    // with `proxy`, as an http request goes to that proxy.
    std::string ComposeRequest(const std::string& method, const UrlParts& parts, const ProxyServer* proxy = nullptr);
    // The steps of PerformRequest; each false one has set Failure.
    // Opens the connection the request for `parts` goes over: to TargetHost
    // and TargetPort, or to the proxy `hop` names (through a tunnel for
    // https), with TLS for https. The one place that chooses where the
    // connection goes.
    bool OpenConnection(const UrlParts& parts, const ProxyDecision& hop);
    // Takes Opened as the connection for `url` when it fits, with whether
    // it was opened; none when there is none that fits.
    std::optional<bool> TakeOpened(const std::string& url);
    bool SendRequest(const std::string& request);
    // Reads the status line and the header lines into Headers; without a
    // status line, the first line read is the body's start, left in
    // `bodyStart`. False when the head grows past its bound.
    bool ReadResponseHead(std::string& bodyStart);
    // Reads the body as `framing` says, or gives it up; the exchange's result.
    bool ReadResponseBody(const BodyFraming& framing, const std::string& bodyStart);
    // Hands the body's start to the sink; false when it refused.
    bool BeginBody(const std::string& bodyStart);
    void ReportProgress();
    bool WithinLimit(std::int64_t size);
    // Reads the line end after a chunk's data; false when it cannot be read
    // or something else is there.
    bool ReadChunkDataEnd();
    // Hands a piece of the body to the sink (or Document); false when the
    // sink refused it or the body has grown past Watch.MaxBytes.
    bool Deliver(const char* bytes, std::size_t count);
    std::unique_ptr<char[]> piece_;
    std::int64_t bodyBytes_ = 0;
    std::int64_t announcedLength_ = -1;
    bool sinkRefused_ = false;
};

// What a one-shot fetch saw of the response, for callers that must know
// whether the server reported success.
struct FetchStatus {
    std::int32_t ResultCode = 0;
    bool HeaderComplete = false;
    bool BodyOverLimit = false;
    bool BodyCut = false;
    // The body bytes the final response brought, complete or not.
    std::int64_t BodyBytes = 0;
    // Whether any line of a response came, and the socket's error code
    // where the exchange ended (0: none).
    bool Answered = false;
    std::int32_t LastErrorCode = 0;
    // How the exchange fell short (see HttpTransaction::Failure).
    FailureKind Failure = FailureKind::None;
    // Whether the fetch's deadline or its floor ended it.
    bool OutOfTime = false;
    // When the fetch began; none when it never ran.
    std::optional<std::chrono::steady_clock::time_point> Began;
    bool Succeeded() const { return HeaderComplete && ResultCode >= 200 && ResultCode <= 299; }
};

// A URL built into the program, on its update host: https in a build that
// speaks TLS, http otherwise. Every built-in URL is made here.
std::string BuiltInUrl(const std::string& host, const std::string& path);

// GET of the URL into the list (replacing its lines) or into the stream. Both
// return whether the exchange completed; on false the caller's list or
// stream is untouched.
// `proxies` decides, for each URL the fetch requests (redirects too), the
// proxy it goes through.
bool FetchUrlText(const std::string& url, StringList& lines, FetchStatus* status = nullptr,
                  const ProxySettings& proxies = {}, const BodyWatch& watch = {});
bool FetchUrlData(const std::string& url, MemoryStream& stream, FetchStatus* status = nullptr,
                  const ProgressCallback& progress = {}, const BodyWatch& watch = {},
                  const ProxySettings& proxies = {});
// GET of the URL with the final response's body handed to `sink` as it
// arrives (see BodySink); whether the exchange completed. `extraHeader`, when
// not empty, is one more request line ("Range: bytes=10-").
// `opened`, a connection opened ahead for `url`, carries its first request.
bool FetchUrlToSink(const std::string& url, BodySink& sink, FetchStatus* status = nullptr,
                    const ProgressCallback& progress = {}, const BodyWatch& watch = {},
                    const std::string& extraHeader = {}, const ProxySettings& proxies = {},
                    std::unique_ptr<OpenedConnection> opened = nullptr);

}  // namespace quenlit
