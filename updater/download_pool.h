#pragma once
// Several downloads in flight at once while the run still reports and saves
// one line at a time, in list order. A line's fetch may run ahead of its
// turn on one of a few worker threads, into a sink of its own (a temporary
// file); when the turn comes, the run waits for it there. While the places
// in flight are busy, a few more threads open the connections of the jobs
// next in line, so that each of those waits for its answer only.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"

namespace quenlit {

class DownloadPool {
public:
    // One fetch handed to the pool. What the fetch touches is the worker's
    // while it runs and the run's again once Wait has returned; the pool's
    // lock hands it over between the two.
    class Job {
    public:
        // `fetch` runs once, on a worker thread; it tells whether the
        // exchange completed, and gets the progress to report and whether
        // the pool is stopping (a fetch may then give up at once).
        using Fetch = std::function<bool(const ProgressCallback& progress, const std::atomic<bool>& stopping)>;
        // What a job may make ready while it waits, on another thread than
        // its fetch's: `open` opens what the fetch will use (its connection;
        // one that fails leaves the fetch to open its own), `drop` closes it
        // again unused. Both run with the job's things the pool's, as the
        // fetch does.
        struct Ahead {
            std::function<void()> open;
            std::function<void()> drop;
        };
        explicit Job(Fetch fetch, Ahead ahead = {}) : fetch_(std::move(fetch)), ahead_(std::move(ahead)) {}
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;

        // After Wait: what the fetch returned.
        bool Completed() const { return completed_; }
        // After Wait: whether another download was in flight at some moment
        // while this one ran, so that a busy server may have turned it away.
        bool Crowded() const { return crowded_; }

    private:
        friend class DownloadPool;
        // Opening and Opened: still waiting, its `open` running or done.
        enum class State { Waiting, Opening, Opened, Running, Done };
        Fetch fetch_;
        Ahead ahead_;
        State state_ = State::Waiting;
        bool completed_ = false;
        bool crowded_ = false;
        std::exception_ptr error_;
        // Written by the worker, read by the run to draw its progress.
        std::atomic<std::int64_t> received_{0};
        std::atomic<std::int64_t> total_{-1};
    };

    // Starts `workers` threads, so that at most that many fetches are in
    // flight (fewer when the process has no room for more; with none, each
    // job is fetched on the waiting thread). `opensAhead` more threads run
    // the `open` of the first waiting jobs, so that at most that many are
    // opened (or opening) and not yet begun: the connections open at once
    // stay within workers plus opensAhead. A job must outlive the pool, or
    // be waited for, once started.
    explicit DownloadPool(std::size_t workers, std::size_t opensAhead = 0);
    // Jobs that have not begun are dropped; running ones are told to stop
    // and awaited (each wait for data is bounded by the client's timeout).
    ~DownloadPool();
    DownloadPool(const DownloadPool&) = delete;
    DownloadPool& operator=(const DownloadPool&) = delete;

    // Queues the job behind those started before it; `first` puts it ahead
    // of every job that has not begun (a line whose turn has come).
    void Start(Job& job, bool first = false);
    // Until the job is done; `progress` is called on this thread about every
    // 100 ms with the job's bytes so far. An error the fetch let escape
    // (memory exhausted) is raised here; one that `progress` raises stops
    // the pool, and is raised once the job has ended.
    void Wait(Job& job, const ProgressCallback& progress);
    // Until Resume: no job begins nor opens ahead, and Quiet returns once
    // none runs nor opens, and what was opened ahead is dropped, so that
    // the caller's own fetch goes alone.
    void Quiet();
    void Resume();

    // Quiet for as long as it lives.
    class Alone {
    public:
        explicit Alone(DownloadPool& pool) : pool_(pool) { pool_.Quiet(); }
        ~Alone() { pool_.Resume(); }
        Alone(const Alone&) = delete;
        Alone& operator=(const Alone&) = delete;

    private:
        DownloadPool& pool_;
    };

private:
    void Work();
    void OpenAhead();
    // The first waiting job a worker may take (none opening), or the first
    // one to open ahead while fewer than opensAhead_ are; null for none.
    Job* NextToRun() const;
    Job* NextToOpen() const;
    void StopAndAwait(Job& job);

    // Guards every member below and each job's state, result and error.
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Job*> waiting_;
    std::vector<Job*> running_;
    bool quiet_ = false;
    std::atomic<bool> stopping_{false};
    std::size_t opensAhead_ = 0;
    std::vector<std::thread> workers_;
    std::vector<std::thread> openers_;
};

// Passes a body on to `next` until the pool stops, then refuses the rest.
class UntilStopped : public BodySink {
public:
    UntilStopped(BodySink& next, const std::atomic<bool>& stopping) : next_(next), stopping_(stopping) {}
    bool Begin(const HttpTransaction& response) override { return !stopping_ && next_.Begin(response); }
    bool Write(std::string_view piece) override { return !stopping_ && next_.Write(piece); }

private:
    BodySink& next_;
    const std::atomic<bool>& stopping_;
};

}  // namespace quenlit
