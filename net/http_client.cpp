#include "http_client.h"

#include <cstdint>
#include <limits>
#include <new>

#include "base64.h"
#include "redirects.h"

namespace quenlit {

namespace {

// The most a bounded fetch reads of a response's header.
constexpr std::uint64_t kBoundedHeaderBytes = kMaxLineBytes;

}  // namespace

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

std::string HttpTransaction::ComposeRequest(const std::string& method, const UrlParts& parts) {
    const std::string& user = parts.UserName.empty() ? UserName : parts.UserName;
    const std::string& password = parts.UserName.empty() ? Password : parts.Password;

    // The lines in their order, each built in place: this runs for every file.
    // Room for them, and for a usual response's header after them.
    Headers.Clear();
    Headers.Reserve(16);
    std::string line = UpperCase(method);
    line += ' ';
    line += parts.RequestTarget == "/*" ? std::string_view("*") : std::string_view(parts.RequestTarget);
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
    Headers.Add("User-Agent: " + UserAgent);
    Headers.Add("Content-Length: 0");
    Headers.Add("");

    TargetHost = parts.Host;
    TargetPort = parts.Port;
    return Headers.Text();
}

bool HttpTransaction::PerformRequest(const std::string& method, const std::string& url) {
    ResultCode = 500;
    HeaderComplete = false;
    const UrlParts parts = SplitUrl(url);
    const std::string request = ComposeRequest(method, parts);
    const bool secure = UpperCase(parts.Scheme) == "HTTPS";

    Sock->CloseConnection();
    Sock->BindTo(IPInterface, "0");
    if (Sock->LastErrorCode() != 0) return false;
    Sock->ConnectTo(TargetHost, TargetPort);
    if (Sock->LastErrorCode() != 0) return false;
    if (secure) {
        Sock->StartTls(TargetHost, Timeout);
        if (Sock->LastErrorCode() != 0) return false;
    }
    Sock->WriteText(request);
    if (Sock->LastErrorCode() != 0) return false;

    ResetResponse();
    BodyMode = quenlit::BodyMode::ToClose;
    announcedLength_ = -1;
    BodyOverLimit = false;
    watchedBytes_ = 0;

    // Under a bound the header is bounded too: a server that never ends it
    // would otherwise be read, and its lines kept, without end.
    std::uint64_t headerBytes = 0;
    const auto headerTooLong = [this, &headerBytes](const std::string& line) {
        headerBytes += line.size() + 2;
        return Watch.MaxBytes >= 0 && headerBytes > kBoundedHeaderBytes;
    };
    std::string first;
    do {
        first = Sock->ReadLine(Timeout);
        if (headerTooLong(first)) {
            Sock->CloseConnection();
            return false;
        }
    } while (first.empty() && Sock->LastErrorCode() == 0);

    // Header names are told apart without upper-casing copies of the lines.
    if (StartsWithUpperCase(first, "HTTP/")) {
        Headers.Add(first);
        ParseStatusLine(first);
        for (;;) {
            std::string line = Sock->ReadLine(Timeout);
            if (headerTooLong(line)) {
                Sock->CloseConnection();
                return false;
            }
            if (line.empty()) {
                Headers.Add(std::move(line));
                HeaderComplete = Sock->LastErrorCode() == 0;
                break;
            }
            if (StartsWithUpperCase(line, "CONTENT-LENGTH:")) {
                announcedLength_ = StrToIntDef(Trim(TextAfter(line, " ")), -1);
                if (announcedLength_ != -1) BodyMode = quenlit::BodyMode::ByLength;
            }
            if (StartsWithUpperCase(line, "TRANSFER-ENCODING:") &&
                Trim(TextAfter(UpperCase(line), " ")).find("CHUNKED") != std::string::npos)
                BodyMode = quenlit::BodyMode::Chunked;
            // Kept, not copied: the header lines are the response's record.
            Headers.Add(std::move(line));
            if (Sock->LastErrorCode() != 0) break;
        }
    } else {
        // No status line: what came is the start of the body.
        AppendTextToStream(Document, first + "\r\n");
        ResultCode = 0;
    }

    bool result = Sock->LastErrorCode() == 0;
    if (SkipRedirectBody && HeaderComplete && IsRedirectStatus(ResultCode) && !LocationHeader().empty()) {
        // The fetch goes on elsewhere: this body is nobody's.
    } else if (ResultCode != 204 && ResultCode != 304 && BodyMode == quenlit::BodyMode::ByLength &&
               !WithinLimit(announcedLength_)) {
        // Announced as larger than the caller takes: not one byte of it is read.
        BodyOverLimit = true;
        result = false;
    } else if (ResultCode != 204 && ResultCode != 304) {
        if (Watch.MaxBytes >= 0 && BodyMode != quenlit::BodyMode::ByLength &&
            static_cast<std::uint64_t>(Watch.MaxBytes) <= std::numeric_limits<std::size_t>::max()) {
            // Room for the largest body taken, at once: growing past it on
            // the way would hold more than the bound.
            try {
                Document.Reserve(static_cast<std::size_t>(Watch.MaxBytes));
            } catch (const std::bad_alloc&) {
            }
        }
        switch (BodyMode) {
            case quenlit::BodyMode::ToClose: result = ReadBodyToClose(); break;
            case quenlit::BodyMode::ByLength: result = ReadBodyOfLength(announcedLength_); break;
            case quenlit::BodyMode::Chunked: result = ReadBodyChunked(); break;
        }
    }
    if (result && !WatchBody()) result = false;
    Document.SeekToStart();
    Sock->CloseConnection();
    return result;
}

std::string HttpTransaction::LocationHeader() const {
    for (std::size_t i = 1; i < Headers.Count(); ++i) {
        const std::string& line = Headers[i];
        if (StartsWithUpperCase(line, "LOCATION:")) return Trim(std::string_view(line).substr(9));
    }
    return {};
}

void HttpTransaction::ParseStatusLine(const std::string& line) {
    const std::string rest = Trim(TextAfter(line, " "));
    ResultCode = StrToIntDef(Trim(TextBefore(rest, " ")), 0);
}

bool HttpTransaction::WithinLimit(std::int64_t size) { return Watch.MaxBytes < 0 || size <= Watch.MaxBytes; }

bool HttpTransaction::WatchBody() {
    if (!WithinLimit(static_cast<std::int64_t>(Document.Size()))) {
        BodyOverLimit = true;
        return false;
    }
    if (Watch.OnBytes && Document.Size() > watchedBytes_)
        Watch.OnBytes(std::string_view(Document.Data() + watchedBytes_, Document.Size() - watchedBytes_));
    watchedBytes_ = Document.Size();
    return true;
}

void HttpTransaction::ReportProgress() {
    if (OnProgress)
        OnProgress(static_cast<std::int64_t>(Document.Size()),
                   BodyMode == quenlit::BodyMode::ByLength ? announcedLength_ : -1);
}

bool HttpTransaction::ReadBodyToClose() {
    for (;;) {
        const std::string piece = Sock->ReadAvailable(Timeout);
        if (Sock->LastErrorCode() != 0) break;
        // A body beyond its bound is given up at once, so a server that
        // never stops sending costs no more than the bound and one piece.
        if (!WithinLimit(static_cast<std::int64_t>(Document.Size() + piece.size()))) {
            BodyOverLimit = true;
            return false;
        }
        AppendTextToStream(Document, piece);
        WatchBody();
        ReportProgress();
    }
    // Only the peer's orderly close ends such a body; a stalled or reset
    // connection leaves it incomplete.
    return Sock->LastErrorCode() == kErrorPeerClosed && !Sock->ReceiveFailed();
}

bool HttpTransaction::ReadBodyOfLength(std::int32_t size) {
    if (size <= 0) return true;
    if (!WithinLimit(static_cast<std::int64_t>(Document.Size()) + size)) {
        BodyOverLimit = true;
        return false;
    }
    if (Document.Size() == 0) {
        // The announced length at once, so the body is not moved while it
        // grows; an announcement too large to hold is left to the growth.
        try {
            Document.Reserve(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
        }
    }
    if (!OnProgress && !Watch.OnBytes) {
        Sock->ReadIntoStream(Document, Timeout, size);
    } else {
        // Slices of whole pieces, so the pieces received are the same as in
        // one call; only the progress is told, and the bytes watched while
        // they are fresh, in between.
        const std::int32_t slice = Sock->SendMaxChunk;
        std::int32_t remaining = size;
        while (remaining > 0) {
            const std::int32_t count = remaining < slice ? remaining : slice;
            Sock->ReadIntoStream(Document, Timeout, count);
            if (Sock->LastErrorCode() != 0) break;
            remaining -= count;
            WatchBody();
            ReportProgress();
        }
    }
    Document.SeekToEnd();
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
    // one piece besides: a server that sends only empty lines or long size
    // lines is given up like one that sends too many bytes.
    std::uint64_t framing = 0;
    for (;;) {
        std::string line;
        do {
            line = Sock->ReadLine(Timeout);
            framing += line.size() + 2;
            if (Watch.MaxBytes >= 0 && framing > Document.Size() + kChunkFramingAllowance) {
                BodyOverLimit = true;
                return false;
            }
        } while (line.empty() && Sock->LastErrorCode() == 0);
        if (Sock->LastErrorCode() != 0) break;
        // A size that is no size breaks the framing: what came so far is not
        // the whole body, so it must not pass for one.
        const std::int32_t size = ChunkSize(Trim(TextBefore(Trim(TextBefore(line, " ")), ";")));
        if (size < 0) return false;
        if (size == 0) break;
        if (!ReadBodyOfLength(size)) break;
    }
    return Sock->LastErrorCode() == 0 && !BodyOverLimit;
}

namespace {

void TakeStatus(const HttpTransaction& transaction, FetchStatus* status) {
    if (status == nullptr) return;
    status->ResultCode = transaction.ResultCode;
    status->HeaderComplete = transaction.HeaderComplete;
    status->BodyOverLimit = transaction.BodyOverLimit;
}

// One GET of the URL, and of each place its redirects name: every hop is a
// transaction of its own on a fresh connection. Gives the transaction of the
// final response, with whether its exchange completed in `ok`; a refused or
// one too many redirect fails the fetch.
std::unique_ptr<HttpTransaction> FetchFollowingRedirects(const std::string& url, const ProgressCallback& progress,
                                                         const BodyWatch& watch, bool& ok) {
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        auto transaction = std::make_unique<HttpTransaction>();
        transaction->OnProgress = progress;
        transaction->Watch = watch;
        transaction->SkipRedirectBody = true;
        ok = transaction->PerformRequest("GET", current);
        const std::string location = transaction->LocationHeader();
        if (!transaction->HeaderComplete || !IsRedirectStatus(transaction->ResultCode) || location.empty())
            return transaction;
        const std::string next = ResolveLocation(current, location);
        if (redirects == kMaxRedirects || !RedirectAllowed(current, next)) {
            ok = false;
            return transaction;
        }
        current = next;
    }
}

}  // namespace

std::string BuiltInUrl(const std::string& host, const std::string& path) {
    return std::string(QUENLIT_BUILT_IN_SCHEME) + "://" + host + path;
}

bool FetchUrlText(const std::string& url, StringList& lines, FetchStatus* status) {
    bool ok = false;
    const auto transaction = FetchFollowingRedirects(url, {}, {}, ok);
    TakeStatus(*transaction, status);
    if (ok) lines.SetText(transaction->Document.View());
    return ok;
}

bool FetchUrlData(const std::string& url, MemoryStream& stream, FetchStatus* status, const ProgressCallback& progress,
                  const BodyWatch& watch) {
    bool ok = false;
    const auto transaction = FetchFollowingRedirects(url, progress, watch, ok);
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

}  // namespace quenlit
