#include "line_fetch.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "progress_text.h"

namespace quenlit {

namespace {

// Runs a fetch with its progress drawn on a console; with none otherwise.
void WithProgress(Console& console, const std::function<void(const ProgressCallback&)>& fetch) {
    if (!console.IsConsole()) {
        fetch({});
        return;
    }
    ProgressText progress(console);
    fetch([&progress](std::int64_t received, std::int64_t total) { progress.Show(received, total); });
    progress.Erase();
}

}  // namespace

bool Download(Console& console, const ProxySettings& proxies, const std::string& url, BodySink& sink,
              const BodyWatch& watch, const std::string& extraHeader, FetchStatus* seen) {
    FetchStatus status;
    bool fetched = false;
    WithProgress(console, [&](const ProgressCallback& progress) {
        fetched = FetchUrlToSink(url, sink, &status, progress, watch, extraHeader, proxies);
    });
    if (seen != nullptr) *seen = status;
    // A download only counts when the server said it succeeded: an error page
    // must never be written over a program file.
    return fetched && status.Succeeded();
}

bool Download(const ProxySettings& proxies, const std::string& url, BodySink& sink, const BodyWatch& watch,
              const std::string& extraHeader, FetchStatus* seen) {
    FetchStatus status;
    const bool fetched = FetchUrlToSink(url, sink, &status, {}, watch, extraHeader, proxies);
    if (seen != nullptr) *seen = status;
    return fetched && status.Succeeded();
}

LineProgress::LineProgress(Console& console) {
    if (console.IsConsole()) text_.emplace(console);
}

LineProgress::~LineProgress() {
    if (text_) text_->Erase();
}

void LineProgress::Show(std::int64_t done, std::int64_t total, std::string_view label) {
    if (text_) text_->Show(done, total, label);
}

PooledFetch::PooledFetch(std::string url, const ProxySettings& proxies, BodySink& sink, BodyWatch watch,
                         std::string extraHeader, const LineSources* sources)
    : url_(std::move(url)),
      proxies_(proxies),
      sink_(sink),
      watch_(watch),
      extraHeader_(std::move(extraHeader)),
      sources_(sources),
      job_([this](const ProgressCallback& progress, const std::atomic<bool>& stopping) {
          url_ = ChosenUrl();
          UntilStopped sink(sink_, stopping);
          // One opened ahead for another copy than the one chosen now is
          // closed unused.
          const bool completed = FetchUrlToSink(url_, sink, &status_, progress, watch_, extraHeader_, proxies_,
                                                std::move(opened_));
          // Only a wait that ran out: a refusal among downloads at once may
          // be a busy server's, told on the line's turn.
          if (sources_ != nullptr && status_.Failure == FailureKind::TimedOut) sources_->Book().Failed(url_, status_);
          return completed;
      },
           DownloadPool::Job::Ahead{[this] { opened_ = HttpTransaction::OpenAhead(ChosenUrl(), proxies_, watch_); },
                                    [this] { opened_.reset(); }}) {}

std::string PooledFetch::ChosenUrl() const {
    if (sources_ != nullptr) {
        if (std::optional<std::string> chosen = sources_->Next()) return *chosen;
    }
    return url_;
}

bool PooledFetch::TurnedAway() const {
    if (!job_.Crowded()) return false;
    if (status_.HeaderComplete) return status_.ResultCode == 503 || status_.ResultCode == 429;
    if (status_.Answered) return false;
    // What a server too busy for one more connection does: refuse it, reset
    // it or close it. A wait that timed out, a certificate or handshake
    // refused, a name not found or a socket the process could not have are
    // no such answer, and trying again would only repeat them.
    return status_.Failure == FailureKind::Refused || status_.Failure == FailureKind::Reset ||
           status_.Failure == FailureKind::Closed;
}

bool AwaitDownload(Console& console, DownloadPool& pool, PooledFetch& fetch) {
    WithProgress(console, [&](const ProgressCallback& progress) { pool.Wait(fetch.Job(), progress); });
    return fetch.Succeeded();
}

}  // namespace quenlit
