#include "download_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace quenlit {

DownloadPool::DownloadPool(std::size_t workers, std::size_t opensAhead) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            workers_.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // No room for one more thread (a process limit on its address
            // space, say): fewer downloads at once, down to none beside the
            // run, whose own thread then fetches each job at its wait.
            break;
        }
    }
    // Without a worker the run fetches each job itself, and nothing waits
    // long enough to be opened ahead.
    if (workers_.empty()) return;
    openers_.reserve(opensAhead);
    for (std::size_t i = 0; i < opensAhead; ++i) {
        try {
            openers_.emplace_back([this] { OpenAhead(); });
        } catch (const std::system_error&) {
            break;
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    opensAhead_ = openers_.size();
}

DownloadPool::~DownloadPool() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        waiting_.clear();
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    for (std::thread& opener : openers_) opener.join();
}

void DownloadPool::Start(Job& job, bool first) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (first) {
            waiting_.push_front(&job);
        } else {
            waiting_.push_back(&job);
        }
    }
    changed_.notify_all();
}

void DownloadPool::Wait(Job& job, const ProgressCallback& progress) {
    std::unique_lock<std::mutex> guard(lock_);
    if (workers_.empty() && job.state_ == Job::State::Waiting) {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &job));
        guard.unlock();
        job.completed_ = job.fetch_(progress, stopping_);
        job.state_ = Job::State::Done;
        return;
    }
    std::int64_t shown = -1;
    while (job.state_ != Job::State::Done) {
        changed_.wait_for(guard, std::chrono::milliseconds(100));
        const std::int64_t received = job.received_.load();
        if (progress && job.state_ == Job::State::Running && received != shown) {
            shown = received;
            const std::int64_t total = job.total_.load();
            // Drawn without the lock: the console may be slow.
            guard.unlock();
            try {
                progress(received, total);
            } catch (...) {
                // What the drawing raised ends the run; the job must not
                // outlive its owner, who goes with it, so every fetch is
                // told to stop and this one is awaited first.
                StopAndAwait(job);
                throw;
            }
            guard.lock();
        }
    }
    if (job.error_) std::rethrow_exception(job.error_);
}

void DownloadPool::StopAndAwait(Job& job) {
    std::unique_lock<std::mutex> guard(lock_);
    stopping_ = true;
    waiting_.clear();
    changed_.notify_all();
    changed_.wait(guard, [&job] { return job.state_ != Job::State::Running; });
}

void DownloadPool::Quiet() {
    std::vector<Job*> opened;
    {
        std::unique_lock<std::mutex> guard(lock_);
        quiet_ = true;
        // A connection still being opened ahead would reach the server
        // after all, maybe just when the caller's own does; its connect is
        // bounded as any fetch's.
        changed_.wait(guard, [this] {
            return running_.empty() && std::none_of(waiting_.begin(), waiting_.end(), [](const Job* job) {
                       return job->state_ == Job::State::Opening;
                   });
        });
        for (Job* job : waiting_) {
            if (job->state_ != Job::State::Opened) continue;
            job->state_ = Job::State::Waiting;
            opened.push_back(job);
        }
    }
    // A connection opened ahead would hold a place at a server that may
    // only have room for the caller's. Each drop waits, bounded, for its
    // server to let it go, so it runs without the lock; while the pool is
    // quiet no other thread touches a waiting job.
    for (Job* job : opened) {
        if (job->ahead_.drop) job->ahead_.drop();
    }
}

void DownloadPool::Resume() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        quiet_ = false;
    }
    changed_.notify_all();
}

DownloadPool::Job* DownloadPool::NextToRun() const {
    // One whose connection is being opened is soon ready; another goes first.
    const auto next = std::find_if(waiting_.begin(), waiting_.end(),
                                   [](const Job* job) { return job->state_ != Job::State::Opening; });
    return next == waiting_.end() ? nullptr : *next;
}

DownloadPool::Job* DownloadPool::NextToOpen() const {
    std::size_t ahead = 0;
    Job* next = nullptr;
    for (Job* job : waiting_) {
        if (job->state_ == Job::State::Opening || job->state_ == Job::State::Opened) {
            ++ahead;
        } else if (next == nullptr && job->ahead_.open) {
            next = job;
        }
    }
    return ahead < opensAhead_ ? next : nullptr;
}

void DownloadPool::OpenAhead() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        Job* job = nullptr;
        changed_.wait(guard, [this, &job] { return stopping_ || (!quiet_ && (job = NextToOpen()) != nullptr); });
        if (stopping_) return;
        job->state_ = Job::State::Opening;
        guard.unlock();
        try {
            job->ahead_.open();
        } catch (...) {
            // Nothing was opened; the fetch opens its own and meets what
            // failed here itself.
        }
        guard.lock();
        job->state_ = Job::State::Opened;
        changed_.notify_all();
    }
}

void DownloadPool::Work() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        Job* next = nullptr;
        changed_.wait(guard, [this, &next] { return stopping_ || (!quiet_ && (next = NextToRun()) != nullptr); });
        if (stopping_) return;
        Job& job = *next;
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), next));
        job.state_ = Job::State::Running;
        if (!running_.empty()) {
            job.crowded_ = true;
            for (Job* other : running_) other->crowded_ = true;
        }
        running_.push_back(&job);
        guard.unlock();

        bool completed = false;
        std::exception_ptr error;
        try {
            completed = job.fetch_(
                [&job](std::int64_t received, std::int64_t total) {
                    job.total_.store(total);
                    job.received_.store(received);
                },
                stopping_);
        } catch (...) {
            // Raised on the run's thread at the job's turn, as it would
            // have been without the pool.
            error = std::current_exception();
        }

        guard.lock();
        running_.erase(std::find(running_.begin(), running_.end(), &job));
        job.completed_ = completed;
        job.error_ = error;
        job.state_ = Job::State::Done;
        changed_.notify_all();
    }
}

}  // namespace quenlit
