#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "console.h"
#include "download_pool.h"
#include "file_download.h"
#include "file_names.h"
#include "http_client.h"
#include "text_util.h"

namespace quenlit {

// The update run: banner, list, one download per line, prompt. Returns the
// exit code of a normal run; an error it does not handle escapes.
// `inFlight` is how many downloads may be in flight at once (the build
// setting); with 1 they run one after the other on the run's own thread.
int RunUpdate(Console& console, const std::string& updateServerHost, std::size_t inFlight = 1);

// The pieces of the run that a verified build's run shares.

// The built-in URL of the update list.
std::string UpdateListUrl(const std::string& updateServerHost);
// Fetches the URL into the sink, with progress on a console; true only for a
// complete 2xx response. `seen`, when given, gets what the fetch saw.
bool Download(Console& console, const std::string& url, BodySink& sink, const BodyWatch& watch = {},
              const std::string& extraHeader = {}, FetchStatus* seen = nullptr);
// The path a line's file is saved at; empty for a name the save refuses.
std::string SaveTarget(const std::string& folder, const std::string& name);
// The folder of a save's target, where its temporary file goes.
std::string TargetFolderOf(const std::string& target);
// The folders whose leftovers of killed runs this run has cleared: each
// folder once, before its first save, so that many files in one folder do
// not make it read over and over.
// Downloads that run ahead of their turn begin their files on other
// threads, hence the lock; it is held through the sweep, so that no file of
// this run is made in a folder while that folder is being swept.
class StaleFileSweep {
public:
    void Before(const std::string& folder);
    // The executable's own folder, before the list is fetched: what earlier
    // runs set aside there while it was in use (the updater itself, above
    // all) is free once they have ended, even when nothing is saved now.
    void AtStart(const std::string& executableFolder);

private:
    std::mutex lock_;
    std::set<std::string> swept_;
};
// Puts a finished download in its target's place; writes "OK", "ERROR" and
// "Cannot be deleted!" as the save goes.
void SaveDownload(Console& console, FileDownload& download);
// Each line's step followed by its closing step (two line ends), also when
// an error escapes the step.
void RunLineSteps(Console& console, std::size_t count, const std::function<void(std::size_t)>& step);
// The end of a run: the final empty line, the prompt and the wait for
// Enter. Gives the exit code of a normal run.
int FinishRun(Console& console);

// Downloads at once: a line's fetch may run ahead of its turn, while what
// the console and the disk see still comes one line at a time.

// How many lines after the current one a run prepares, so that the places
// in flight stay busy while a slow line holds the turn, yet the finished
// downloads that wait for their turn (each an open temporary file) stay few.
inline std::size_t LinesAhead(std::size_t inFlight) { return 4 * inFlight; }

// A line's fetch of its URL into a sink, run by the pool ahead of the turn.
class PooledFetch {
public:
    PooledFetch(std::string url, BodySink& sink, BodyWatch watch = {}, std::string extraHeader = {});
    PooledFetch(const PooledFetch&) = delete;
    PooledFetch& operator=(const PooledFetch&) = delete;

    DownloadPool::Job& Job() { return job_; }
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
    BodySink& sink_;
    BodyWatch watch_;
    std::string extraHeader_;
    FetchStatus status_;
    DownloadPool::Job job_;
};

// At a line's turn: waits for its fetch, with progress on a console; whether
// it brought a complete 2xx response.
bool AwaitDownload(Console& console, DownloadPool& pool, PooledFetch& fetch);

// Each line's step in list order, with its closing step as RunLineSteps;
// `ahead` is called on this thread, in list order, for a line before its
// step and for up to `window` lines after the current one.
void RunLineStepsAhead(Console& console, std::size_t count, std::size_t window,
                       const std::function<void(std::size_t)>& ahead, const std::function<void(std::size_t)>& step);

// The executable's folder: its path cut after the last separator.
std::string ExecutableFolder(const std::string& executablePath, std::string_view separators);

}  // namespace quenlit
