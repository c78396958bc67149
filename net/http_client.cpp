#include "http_client.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "base64.h"
#include "proxy_hop.h"
#include "redirects.h"

namespace quenlit {

namespace {

// The most of a response's header that is read: the status line and the
// header lines together, their line ends counted as two bytes each.
constexpr std::uint64_t kMaxHeaderBytes = kMaxLineBytes;

// What the socket's state tells of an exchange that a send or a receive
// ended before its time.
FailureKind ConnectionFailure(const TcpSocket& socket) {
    switch (socket.LastErrorCode()) {
        case kErrorTimedOut: return FailureKind::TimedOut;
        case kErrorNotInitialised: return FailureKind::NoSocket;
        case kErrorLineTooLong: return FailureKind::BadResponse;
        // A reset reads as a close afterwards; the failed receive tells them apart.
        case kErrorPeerClosed: return socket.ReceiveFailed() ? FailureKind::Reset : FailureKind::Closed;
        default: return FailureKind::Reset;
    }
}

// What a failed ConnectTo tells by the step it failed in.
FailureKind ConnectFailure(const TcpSocket& socket) {
    if (socket.LastErrorCode() == kErrorNotInitialised || socket.LastErrorCode() == kErrorTooManySockets)
        return FailureKind::NoSocket;
    switch (socket.LastConnectStep()) {
        case ConnectStep::Lookup: return FailureKind::NameNotFound;
        case ConnectStep::CreateSocket: return FailureKind::NoSocket;
        case ConnectStep::Connect: break;
    }
    // No answer at all (the host drops every SYN, or the deadline came
    // first) is no refusal: another try would only wait as long again.
    if (socket.LastErrorCode() == kErrorTimedOut || socket.LastErrorCode() == kConnectTimedOut)
        return FailureKind::TimedOut;
    return FailureKind::Refused;
}

}  // namespace

OpenedConnection::OpenedConnection(std::string url, std::unique_ptr<TcpSocket> socket, FailureKind failure,
                                   std::int32_t letGoWait)
    : url_(std::move(url)),
      socket_(std::move(socket)),
      failure_(failure),
      letGoWait_(letGoWait),
      opened_(std::chrono::steady_clock::now()) {}

OpenedConnection::~OpenedConnection() {
    // The fetch that comes next may go to a server with room for one
    // connection only; a plain close would leave this one counted there
    // until the server notices it, and the next one turned away.
    if (socket_) socket_->CloseAfterPeer(letGoWait_);
}

HttpTransaction::HttpTransaction() : Sock(std::make_unique<TcpSocket>()) {
    Sock->ConvertLineEnd = true;
    TargetPort = "80";
    Timeout = 90000;
    ResetResponse();
}

HttpTransaction::~HttpTransaction() {
    // The connection goes first; Document and Headers follow as members.
    Sock.reset();
}

void HttpTransaction::ResetResponse() {
    Document.Clear();
    Headers.Clear();
}

std::string HttpTransaction::ComposeRequest(const std::string& method, const std::string& url) {
    return ComposeRequest(method, SplitUrl(url));
}

std::string HttpTransaction::ComposeRequest(const std::string& method, const UrlParts& parts,
                                            const ProxyServer* proxy) {
    const std::string& user = parts.UserName.empty() ? UserName : parts.UserName;
    const std::string& password = parts.UserName.empty() ? Password : parts.Password;

    // The lines in their order, each built in place: this runs for every file.
    // Room for them, and for a usual response's header after them.
    Headers.Clear();
    Headers.Reserve(16);
    std::string line = UpperCase(method);
    line += ' ';
    if (proxy != nullptr)
        line += AbsoluteRequestTarget(parts);
    else
        line += parts.RequestTarget == "/*" ? std::string("*") : WireRequestTarget(parts.RequestTarget);
    line += " HTTP/";
    line += Protocol;
    Headers.Add(std::move(line));
    line = "Host: ";
    if (IsIPv6Host(parts.Host)) {
        line += '[';
        line += parts.Host;
        line += ']';
    } else {
        line += parts.Host;
    }
    if (parts.Port != "80") {
        line += ':';
        line += parts.Port;
    }
    Headers.Add(std::move(line));
    if (!user.empty()) Headers.Add("Authorization: Basic " + Base64Encode(user + ":" + password));
    if (proxy != nullptr && proxy->HasUser) Headers.Add(ProxyAuthorizationLine(*proxy));
    Headers.Add("User-Agent: " + UserAgent);
    if (!ExtraHeader.empty()) Headers.Add(ExtraHeader);
    Headers.Add("Content-Length: 0");
    Headers.Add("");

    TargetHost = parts.Host;
    TargetPort = parts.Port;
    return Headers.Text();
}

bool HttpTransaction::PerformRequest(const std::string& method, const std::string& url) {
    Answered = false;
    ExchangeError = 0;
    ResultCode = 500;
    HeaderComplete = false;
    Failure = FailureKind::None;
    if (!FetchBegan) FetchBegan = std::chrono::steady_clock::now();
    const UrlParts parts = SplitUrl(url);
    const ProxyDecision hop = DecideProxy(Proxies, url, parts.Scheme, parts.Host);
    // An https request goes inside the tunnel, as it would go to the origin.
    const bool secure = UpperCase(parts.Scheme) == "HTTPS";
    const std::string request =
        ComposeRequest(method, parts, hop.Route == ProxyRoute::Proxy && !secure ? &hop.Server : nullptr);
    const std::optional<bool> opened = TakeOpened(url);
    if (opened ? !*opened : !OpenConnection(parts, hop)) return false;
    if (!SendRequest(request)) return false;

    std::string bodyStart;
    if (!ReadResponseHead(bodyStart)) {
        Sock->CloseConnection();
        return false;
    }
    const BodyFraming framing = DecideFraming(ResultCode, Headers, StartsWithUpperCase(ExtraHeader, "RANGE:"));
    BodyMode = framing.Mode;
    announcedLength_ = framing.Length;
    const bool result = ReadResponseBody(framing, bodyStart);
    Document.SeekToStart();
    ExchangeError = Sock->LastErrorCode();
    // A body refused, or one whose framing failed, has said so already; a
    // first line that never came is told even of an exchange that counts as
    // complete.
    if (Failure == FailureKind::None && (!result || !Answered))
        Failure = ExchangeError != 0 ? ConnectionFailure(*Sock) : FailureKind::BadResponse;
    Sock->CloseConnection();
    return result;
}

bool HttpTransaction::OpenConnection(const UrlParts& parts, const ProxyDecision& hop) {
    const std::string scheme = UpperCase(parts.Scheme);
    const bool secure = scheme == "HTTPS";
    // Only HTTP is spoken, with or without TLS: a URL of another scheme, or a
    // scheme with stray bytes, is no URL this client can fetch. A host of
    // digits and dots that is not plain dotted decimal would be read by the
    // resolver in ways the rest of the client does not read it.
    if ((scheme != "HTTP" && !secure) || IsLooseNumericHost(parts.Host)) {
        Failure = FailureKind::NotFetchable;
        return false;
    }
    // A proxy setting that cannot be followed fails the download: going
    // direct instead would leave the way the user chose.
    if (hop.Route == ProxyRoute::Invalid) {
        Failure = FailureKind::ProxyRefused;
        return false;
    }
    const bool proxied = hop.Route == ProxyRoute::Proxy;
    Sock->CloseConnection();
    if (secure && !Sock->TlsAvailable()) {
        // Without TLS in the build an https URL ends here, before anything
        // is opened for it: not the origin, not a proxy that would get its
        // CONNECT and credentials. Refused as on a socket with no connection.
        Sock->StartTls(TargetHost, Timeout);
        Failure = FailureKind::TlsRefused;
        return false;
    }
    Sock->SetDeadline(TimeLimit());
    Sock->BindTo(IPInterface, "0");
    if (Sock->LastErrorCode() != 0) {
        Failure = FailureKind::NoSocket;
        return false;
    }
    Sock->ConnectTo(proxied ? hop.Server.Host : TargetHost, proxied ? hop.Server.Port : TargetPort);
    if (Sock->LastErrorCode() != 0) {
        Failure = ConnectFailure(*Sock);
        return false;
    }
    if (secure) {
        std::int32_t tunnelStatus = 0;
        if (proxied && !OpenProxyTunnel(*Sock, TargetHost, TargetPort, hop.Server, Timeout, tunnelStatus)) {
            Failure = FailureKind::ProxyRefused;
            return false;
        }
        Sock->StartTls(TargetHost, Timeout);
        if (Sock->LastErrorCode() != 0) {
            Failure = FailureKind::TlsRefused;
            return false;
        }
    }
    return true;
}

std::unique_ptr<OpenedConnection> HttpTransaction::OpenAhead(const std::string& url, const ProxySettings& proxies,
                                                             const BodyWatch& watch) {
    HttpTransaction transaction;
    transaction.Proxies = proxies;
    // Its connect is bounded as the fetch's own would be: by the fetch's
    // time and by its floor, both counted from now.
    transaction.Watch = watch;
    transaction.FetchBegan = std::chrono::steady_clock::now();
    if (watch.TimeAllowed) transaction.Deadline = *transaction.FetchBegan + *watch.TimeAllowed;
    const UrlParts parts = SplitUrl(url);
    transaction.TargetHost = parts.Host;
    transaction.TargetPort = parts.Port;
    transaction.OpenConnection(parts, DecideProxy(proxies, url, parts.Scheme, parts.Host));
    return std::unique_ptr<OpenedConnection>(new OpenedConnection(
        url, std::move(transaction.Sock), transaction.Failure,
        std::min(static_cast<std::int32_t>(kOpenedConnectionLetGo.count()), transaction.Timeout)));
}

std::optional<bool> HttpTransaction::TakeOpened(const std::string& url) {
    // Taken or not, it is this transaction's only chance to use it.
    const std::unique_ptr<OpenedConnection> opened = std::move(Opened);
    if (!opened || opened->url_ != url || std::chrono::steady_clock::now() - opened->opened_ > kOpenedConnectionFresh)
        return std::nullopt;
    Sock = std::move(opened->socket_);
    Failure = opened->failure_;
    if (Failure != FailureKind::None) return false;
    Sock->SetDeadline(TimeLimit());
    return true;
}

bool HttpTransaction::SendRequest(const std::string& request) {
    Sock->WriteText(request);
    if (Sock->LastErrorCode() == 0) return true;
    Failure = ConnectionFailure(*Sock);
    return false;
}

bool HttpTransaction::ReadResponseHead(std::string& bodyStart) {
    ResetResponse();
    BodyMode = quenlit::BodyMode::ToClose;
    announcedLength_ = -1;
    BodyOverLimit = false;
    BodyCut = false;
    bodyBytes_ = 0;
    sinkRefused_ = false;

    // The head is bounded: a server that never ends it would otherwise be
    // read, and its lines kept, without end.
    std::uint64_t headBytes = 0;
    const auto tooLong = [this, &headBytes](const std::string& line) {
        headBytes += line.size() + 2;
        if (headBytes <= kMaxHeaderBytes) return false;
        Failure = FailureKind::BadResponse;
        return true;
    };
    std::string first;
    do {
        first = Sock->ReadLine(Timeout);
        if (tooLong(first)) return false;
    } while (first.empty() && Sock->LastErrorCode() == 0);
    Answered = !first.empty();

    if (!StartsWithUpperCase(first, "HTTP/")) {
        // No status line: what came is the start of the body.
        ResultCode = 0;
        bodyStart = std::move(first);
        return true;
    }
    Headers.Add(first);
    ParseStatusLine(first);
    for (;;) {
        std::string line = Sock->ReadLine(Timeout);
        if (tooLong(line)) return false;
        const bool end = line.empty();
        // Kept, not copied: the header lines are the response's record.
        Headers.Add(std::move(line));
        if (end) {
            HeaderComplete = Sock->LastErrorCode() == 0;
            return true;
        }
        if (Sock->LastErrorCode() != 0) return true;
    }
}

bool HttpTransaction::BeginBody(const std::string& bodyStart) {
    if (Sink != nullptr && !Sink->Begin(*this)) return false;
    // Without a status line Headers stays empty, and the line read first,
    // even an empty one of a failed read, starts the body.
    if (!Headers.Lines().empty()) return true;
    const std::string start = bodyStart + "\r\n";
    return Deliver(start.data(), start.size());
}

bool HttpTransaction::ReadResponseBody(const BodyFraming& framing, const std::string& bodyStart) {
    const bool headRead = Sock->LastErrorCode() == 0;
    // The fetch goes on elsewhere: this body is nobody's.
    if (SkipRedirectBody && HeaderComplete && IsRedirectStatus(ResultCode) && !LocationHeader().empty())
        return headRead;
    if (framing.Fault != FramingFault::None) {
        Failure = FailureKind::BadResponse;
        return false;
    }
    if (!framing.HasBody) return headRead;
    if (BodyMode == quenlit::BodyMode::ByLength && !WithinLimit(announcedLength_)) {
        // Announced as larger than the caller takes: not one byte of it is read.
        BodyOverLimit = true;
        Failure = FailureKind::BodyRefused;
        return false;
    }
    if (!BeginBody(bodyStart)) {
        Failure = FailureKind::BodyRefused;
        return false;
    }
    bool result = false;
    switch (BodyMode) {
        case quenlit::BodyMode::ToClose: result = ReadBodyToClose(); break;
        case quenlit::BodyMode::ByLength: result = ReadBodyOfLength(announcedLength_); break;
        case quenlit::BodyMode::Chunked: result = ReadBodyChunked(); break;
    }
    // Cut by the connection (a close, a reset, a wait that ran out), not
    // refused for what came.
    BodyCut = !result && !sinkRefused_ && !BodyOverLimit && Sock->LastErrorCode() != 0;
    if (sinkRefused_ || BodyOverLimit) {
        Failure = FailureKind::BodyRefused;
        return false;
    }
    return result;
}

std::string HttpTransaction::LocationHeader() const { return HeaderValue("LOCATION:"); }

std::string HttpTransaction::HeaderValue(std::string_view upperName) const {
    for (std::size_t i = 1; i < Headers.Count(); ++i) {
        const std::string& line = Headers[i];
        if (StartsWithUpperCase(line, upperName)) return std::string(FieldValue(line));
    }
    return {};
}

void HttpTransaction::ParseStatusLine(const std::string& line) {
    const std::string rest = Trim(TextAfter(line, " "));
    ResultCode = StrToIntDef(Trim(TextBefore(rest, " ")), 0);
}

std::chrono::milliseconds TimeAtRate(std::int64_t bytes, std::int64_t rate) {
    if (bytes <= 0 || rate <= 0) return std::chrono::milliseconds(0);
    // Whole seconds first, so that no size overflows the product.
    constexpr std::int64_t kMostSeconds = 100LL * 366 * 24 * 3600;
    const std::int64_t seconds = bytes / rate;
    if (seconds >= kMostSeconds) return std::chrono::seconds(kMostSeconds);
    return std::chrono::milliseconds(seconds * 1000 + (bytes % rate) * 1000 / rate);
}

std::optional<std::chrono::steady_clock::time_point> HttpTransaction::TimeLimit() const {
    std::optional<std::chrono::steady_clock::time_point> limit = Deadline;
    if (Watch.FloorRate > 0 && FetchBegan) {
        const auto floor = *FetchBegan + Watch.FloorGrace + TimeAtRate(bodyBytes_, Watch.FloorRate);
        if (!limit || floor < *limit) limit = floor;
    }
    return limit;
}

bool HttpTransaction::OutOfTime() const {
    const auto limit = TimeLimit();
    // A wait cut to the limit in whole milliseconds may end a little before it.
    constexpr std::chrono::milliseconds kSlack{50};
    return Failure == FailureKind::TimedOut && limit && std::chrono::steady_clock::now() + kSlack >= *limit;
}

bool HttpTransaction::WithinLimit(std::int64_t size) { return Watch.MaxBytes < 0 || size <= Watch.MaxBytes; }

bool HttpTransaction::Deliver(const char* bytes, std::size_t count) {
    if (count == 0) return !sinkRefused_;
    // A body beyond its bound is given up at once, so a server that never
    // stops sending costs no more than the bound.
    if (!WithinLimit(bodyBytes_ + static_cast<std::int64_t>(count))) {
        BodyOverLimit = true;
        return false;
    }
    bodyBytes_ += static_cast<std::int64_t>(count);
    // Every byte moves the floor's end further out.
    if (Watch.FloorRate > 0) Sock->SetDeadline(TimeLimit());
    if (Sink != nullptr) {
        if (!Sink->Write(std::string_view(bytes, count))) sinkRefused_ = true;
    } else {
        Document.Write(bytes, count);
    }
    ReportProgress();
    return !sinkRefused_;
}

void HttpTransaction::ReportProgress() {
    if (OnProgress) OnProgress(bodyBytes_, BodyMode == quenlit::BodyMode::ByLength ? announcedLength_ : -1);
}

bool HttpTransaction::ReadBodyToClose() {
    if (!piece_) piece_ = std::make_unique<char[]>(kBodyPiece);
    for (;;) {
        const std::int32_t got = Sock->ReadSome(piece_.get(), static_cast<std::int32_t>(kBodyPiece), Timeout);
        if (Sock->LastErrorCode() != 0) break;
        if (!Deliver(piece_.get(), static_cast<std::size_t>(got))) return false;
    }
    // Only the peer's orderly close ends such a body; a stalled or reset
    // connection leaves it incomplete.
    return Sock->LastErrorCode() == kErrorPeerClosed && !Sock->ReceiveFailed();
}

bool HttpTransaction::ReadBodyOfLength(std::int64_t size) {
    if (size <= 0) return true;
    if (Watch.MaxBytes >= 0 && size > Watch.MaxBytes - bodyBytes_) {
        BodyOverLimit = true;
        return false;
    }
    // Pieces of a fixed size whatever the length: nothing is reserved ahead.
    if (!piece_) piece_ = std::make_unique<char[]>(kBodyPiece);
    std::int64_t remaining = size;
    while (remaining > 0) {
        const std::int32_t count =
            static_cast<std::int32_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(kBodyPiece)));
        const std::int32_t got = Sock->ReadSome(piece_.get(), count, Timeout);
        if (Sock->LastErrorCode() != 0) break;
        // Each piece counts as it comes: a verified download keeps what came
        // before a break.
        if (!Deliver(piece_.get(), static_cast<std::size_t>(got))) return false;
        remaining -= got;
    }
    return Sock->LastErrorCode() == 0;
}

namespace {

// What the size lines and empty lines of a bounded chunked body may take
// beyond the bytes they frame.
constexpr std::uint64_t kChunkFramingAllowance = 64 * 1024;

// A chunk size: one or more hexadecimal digits whose value fits a signed
// 32-bit count; -1 for anything else.
std::int32_t ChunkSize(const std::string& text) {
    if (text.empty()) return -1;
    std::int64_t value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return -1;
        value = value * 16 + digit;
        if (value > INT32_MAX) return -1;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

bool HttpTransaction::ReadBodyChunked() {
    // Under a bound the framing may cost no more than the data it frames and
    // one piece besides: a server that sends only long size lines is given
    // up like one that sends too many bytes.
    std::uint64_t framing = 0;
    for (;;) {
        const std::string line = Sock->ReadLine(Timeout);
        framing += line.size() + 2;
        if (Watch.MaxBytes >= 0 && framing > static_cast<std::uint64_t>(bodyBytes_) + kChunkFramingAllowance) {
            BodyOverLimit = true;
            return false;
        }
        if (Sock->LastErrorCode() != 0) break;
        // A size that is no size breaks the framing: what came so far is not
        // the whole body, so it must not pass for one.
        const std::int32_t size = ChunkSize(Trim(TextBefore(Trim(TextBefore(line, " ")), ";")));
        if (size < 0) return false;
        if (size == 0) break;
        if (!ReadBodyOfLength(size)) break;
        if (!ReadChunkDataEnd()) return false;
    }
    return Sock->LastErrorCode() == 0 && !BodyOverLimit && !sinkRefused_;
}

bool HttpTransaction::ReadChunkDataEnd() {
    // A chunk's data ends in CR LF or a lone LF. Anything else means the size
    // did not frame the data: bytes that merely look like the next size line
    // must not be taken for one.
    std::string end = Sock->ReadExactText(1, Timeout);
    if (end == "\r") end += Sock->ReadExactText(1, Timeout);
    return Sock->LastErrorCode() == 0 && (end == "\n" || end == "\r\n");
}

namespace {

void TakeStatus(const HttpTransaction& transaction, FetchStatus* status) {
    if (status == nullptr) return;
    status->ResultCode = transaction.ResultCode;
    status->HeaderComplete = transaction.HeaderComplete;
    status->BodyOverLimit = transaction.BodyOverLimit;
    status->BodyCut = transaction.BodyCut;
    status->BodyBytes = transaction.BodyBytes();
    status->Answered = transaction.Answered;
    status->LastErrorCode = transaction.ExchangeError != 0 ? transaction.ExchangeError : transaction.Sock->LastErrorCode();
    status->Failure = transaction.Failure;
    status->OutOfTime = transaction.OutOfTime();
    status->Began = transaction.FetchBegan;
}

// One GET of the URL, and of each place its redirects name: every hop is a
// transaction of its own on a fresh connection. Gives the transaction of the
// final response, with whether its exchange completed in `ok`; a refused or
// one too many redirect fails the fetch.
std::unique_ptr<HttpTransaction> FetchFollowingRedirects(const std::string& url, const ProgressCallback& progress,
                                                         const BodyWatch& watch, const ProxySettings& proxies,
                                                         bool& ok, BodySink* sink = nullptr,
                                                         const std::string& extraHeader = {},
                                                         std::unique_ptr<OpenedConnection> opened = nullptr) {
    std::string current = url;
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (watch.TimeAllowed) deadline = began + *watch.TimeAllowed;
    for (int redirects = 0;; ++redirects) {
        auto transaction = std::make_unique<HttpTransaction>();
        transaction->OnProgress = progress;
        transaction->Watch = watch;
        transaction->Sink = sink;
        transaction->ExtraHeader = extraHeader;
        transaction->SkipRedirectBody = true;
        transaction->Proxies = proxies;
        transaction->Deadline = deadline;
        transaction->FetchBegan = began;
        // A redirect's hop goes elsewhere: only the first may use it.
        transaction->Opened = std::move(opened);
        ok = transaction->PerformRequest("GET", current);
        const std::string location = transaction->LocationHeader();
        if (!transaction->HeaderComplete || !IsRedirectStatus(transaction->ResultCode) || location.empty())
            return transaction;
        const std::string next = ResolveLocation(current, location);
        if (redirects == kMaxRedirects || !RedirectAllowed(current, next)) {
            ok = false;
            transaction->Failure = FailureKind::RedirectRefused;
            return transaction;
        }
        current = next;
    }
}

}  // namespace

std::string BuiltInUrl(const std::string& host, const std::string& path) {
    return std::string(QUENLIT_BUILT_IN_SCHEME) + "://" + host + path;
}

bool FetchUrlText(const std::string& url, StringList& lines, FetchStatus* status, const ProxySettings& proxies,
                  const BodyWatch& watch) {
    bool ok = false;
    const auto transaction = FetchFollowingRedirects(url, {}, watch, proxies, ok);
    TakeStatus(*transaction, status);
    // A byte-order mark in front, as editors write one, is no part of the first line.
    if (ok) lines.SetText(WithoutByteOrderMark(transaction->Document.View()));
    return ok;
}

bool FetchUrlData(const std::string& url, MemoryStream& stream, FetchStatus* status, const ProgressCallback& progress,
                  const BodyWatch& watch, const ProxySettings& proxies) {
    bool ok = false;
    const auto transaction = FetchFollowingRedirects(url, progress, watch, proxies, ok);
    TakeStatus(*transaction, status);
    if (!ok) return false;
    if (stream.Size() == 0) {
        // Hand the body over instead of holding it twice.
        stream.Swap(transaction->Document);
        stream.SeekToEnd();
    } else {
        stream.SeekToStart();
        stream.Write(transaction->Document.Data(), transaction->Document.Size());
    }
    return true;
}

bool FetchUrlToSink(const std::string& url, BodySink& sink, FetchStatus* status, const ProgressCallback& progress,
                    const BodyWatch& watch, const std::string& extraHeader, const ProxySettings& proxies,
                    std::unique_ptr<OpenedConnection> opened) {
    bool ok = false;
    const auto transaction =
        FetchFollowingRedirects(url, progress, watch, proxies, ok, &sink, extraHeader, std::move(opened));
    TakeStatus(*transaction, status);
    return ok;
}

}  // namespace quenlit
