#pragma once
// One HTTP/1.0 GET transaction per call, on a fresh connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "blocking_socket.h"
#include "text_util.h"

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

enum class BodyMode { ToClose, ByLength, Chunked };

// Told how far a body has come: the bytes so far, and the announced total
// (-1 when the response did not announce one).
using ProgressCallback = std::function<void(std::int64_t received, std::int64_t total)>;

// What a caller that knows how large a body may be asks of one fetch: a
// bound past which the body is abandoned at once (an announced length above
// it is refused before the body is read), and a hook that sees every byte of
// the body once, in order, as it arrives. Under a bound the header, and the
// framing of a chunked body, are bounded as well.
struct BodyWatch {
    std::int64_t MaxBytes = -1;  // -1: no bound
    std::function<void(std::string_view bytes)> OnBytes;
};

class HttpTransaction : public NetClient {
public:
    HttpTransaction();
    ~HttpTransaction() override;
    HttpTransaction(const HttpTransaction&) = delete;
    HttpTransaction& operator=(const HttpTransaction&) = delete;

    bool PerformRequest(const std::string& method, const std::string& url);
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
    MemoryStream Document;
    std::string Protocol = "1.0";
    std::string UserAgent = "Mozilla/4.0 (compatible; Quenlit updater)";
    std::int32_t ResultCode = 0;
    quenlit::BodyMode BodyMode = quenlit::BodyMode::ToClose;
    // True once the response's header ended with a real empty line.
    bool HeaderComplete = false;
    // Optional; called as body bytes arrive.
    ProgressCallback OnProgress;
    // Optional; bounds the body and sees its bytes.
    BodyWatch Watch;
    // True when the body was abandoned for growing past Watch.MaxBytes.
    bool BodyOverLimit = false;
    // Set by the one-shot fetches: the body of a redirect they will follow
    // is not read, so the watch and its bound see the final response only.
    bool SkipRedirectBody = false;
    // The value of the response's first Location header; empty without one.
    std::string LocationHeader() const;

private:
    // ComposeRequest of a URL already split, so a transaction splits it once.
    std::string ComposeRequest(const std::string& method, const UrlParts& parts);
    void ReportProgress();
    // Hands the bytes not yet seen to Watch.OnBytes; false when the body has
    // grown past Watch.MaxBytes.
    bool WatchBody();
    bool WithinLimit(std::int64_t size);
    // Reads the line end after a chunk's data; false when it cannot be read
    // or something else is there.
    bool ReadChunkDataEnd();
    std::size_t watchedBytes_ = 0;
    std::int64_t announcedLength_ = -1;
};

// What a one-shot fetch saw of the response, for callers that must know
// whether the server reported success.
struct FetchStatus {
    std::int32_t ResultCode = 0;
    bool HeaderComplete = false;
    bool BodyOverLimit = false;
    bool Succeeded() const { return HeaderComplete && ResultCode >= 200 && ResultCode <= 299; }
};

// A URL built into the program, on its update host: https in a build that
// speaks TLS, http otherwise. Every built-in URL is made here.
std::string BuiltInUrl(const std::string& host, const std::string& path);

// GET of the URL into the list (replacing its lines) or into the stream. Both
// return whether the exchange completed; on false the caller's list or
// stream is untouched.
bool FetchUrlText(const std::string& url, StringList& lines, FetchStatus* status = nullptr);
bool FetchUrlData(const std::string& url, MemoryStream& stream, FetchStatus* status = nullptr,
                  const ProgressCallback& progress = {}, const BodyWatch& watch = {});

}  // namespace quenlit
