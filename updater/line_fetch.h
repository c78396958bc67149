#pragma once
// A line's fetch into its sink: on the run's thread, or on the pool ahead of
// the line's turn and awaited on it; with progress on a console either way.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console.h"
#include "download_pool.h"
#include "http_client.h"
#include "progress_text.h"
#include "source_choice.h"

namespace quenlit {

// Fetches the URL into the sink, with progress on a console; true only for a
// complete 2xx response. `seen`, when given, gets what the fetch saw.
// `proxies` are the run's.
bool Download(Console& console, const ProxySettings& proxies, const std::string& url, BodySink& sink,
              const BodyWatch& watch = {}, const std::string& extraHeader = {}, FetchStatus* seen = nullptr);

// The same fetch drawing nothing of its own: for a line whose file comes
// from several fetches and steps, drawn as one `LineProgress` by its caller.
bool Download(const ProxySettings& proxies, const std::string& url, BodySink& sink, const BodyWatch& watch = {},
              const std::string& extraHeader = {}, FetchStatus* seen = nullptr);

// One progress for a line whose file is made in several steps (rebuilt from
// the old file): drawn on a console only, by the same rules as a download's,
// and erased when it goes, before the line's outcome.
class LineProgress {
public:
    explicit LineProgress(Console& console);
    ~LineProgress();
    LineProgress(const LineProgress&) = delete;
    LineProgress& operator=(const LineProgress&) = delete;

    void Show(std::int64_t done, std::int64_t total, std::string_view label = {});

private:
    std::optional<ProgressText> text_;
};

// A line's fetch of its URL into a sink, run by the pool ahead of the turn;
// its connection may be opened ahead by the pool while it waits there.
class PooledFetch {
public:
    // `proxies`, the run's, outlive the fetch. With `sources`, the fetch
    // goes to the copy they choose when it starts, not to `url`, and a wait
    // there that ran out is known to the run's other lines at once.
    PooledFetch(std::string url, const ProxySettings& proxies, BodySink& sink, BodyWatch watch = {},
                std::string extraHeader = {}, const LineSources* sources = nullptr);
    PooledFetch(const PooledFetch&) = delete;
    PooledFetch& operator=(const PooledFetch&) = delete;

    DownloadPool::Job& Job() { return job_; }
    // After the wait: the URL fetched.
    const std::string& Url() const { return url_; }
    // After the wait: a complete 2xx response, and what the fetch saw.
    bool Succeeded() const { return job_.Completed() && status_.Succeeded(); }
    const FetchStatus& Status() const { return status_; }
    // After the wait: whether the server may only have been busy with the
    // other downloads in flight: the connection ended before any line of a
    // response came (refused, reset, closed; not a wait that timed out, nor
    // TLS refused), or the answer was 503 or 429. Such a line is fetched once
    // more on its turn, alone.
    bool TurnedAway() const;

private:
    std::string url_;
    const ProxySettings& proxies_;
    BodySink& sink_;
    BodyWatch watch_;
    std::string extraHeader_;
    const LineSources* sources_;
    FetchStatus status_;
    // The copy the fetch goes to when it starts now (a connection opened
    // ahead goes to the one chosen when it opens).
    std::string ChosenUrl() const;
    // Handed from the pool's opening to the fetch by the pool's lock.
    std::unique_ptr<OpenedConnection> opened_;
    DownloadPool::Job job_;
};

// At a line's turn: waits for its fetch, with progress on a console; whether
// it brought a complete 2xx response.
bool AwaitDownload(Console& console, DownloadPool& pool, PooledFetch& fetch);

}  // namespace quenlit
