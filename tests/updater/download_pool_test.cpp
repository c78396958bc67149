// The pool that runs fetches ahead of their turn: jobs begin in the order
// they were started, at most as many at once as it has workers, a job
// started first overtakes the waiting ones, Quiet lets nothing run beside
// its caller, and what a fetch raises comes out at its wait.

#include "download_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quenlit {
namespace {

// A gate the test opens; fetches wait at it, so that what runs at once is
// decided by the test, not by timing.
class Gate {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

struct Record {
    std::mutex lock;
    std::vector<int> begun;
    int running = 0;
    int most = 0;
};

std::unique_ptr<DownloadPool::Job> RecordedJob(Record& record, int number, Gate& gate, bool result = true) {
    return std::make_unique<DownloadPool::Job>([&record, number, &gate, result](const ProgressCallback& progress,
                                                                               const std::atomic<bool>&) {
        {
            std::lock_guard<std::mutex> guard(record.lock);
            record.begun.push_back(number);
            record.most = std::max(record.most, ++record.running);
        }
        progress(number, 100);
        gate.Pass();
        std::lock_guard<std::mutex> guard(record.lock);
        --record.running;
        return result;
    });
}

TEST(DownloadPoolTest, JobsBeginInOrderAtMostAsManyAsWorkers) {
    Record record;
    Gate gate;
    std::vector<std::unique_ptr<DownloadPool::Job>> jobs;
    for (int i = 0; i < 8; ++i) jobs.push_back(RecordedJob(record, i, gate, i % 2 == 0));
    DownloadPool pool(3);
    for (auto& job : jobs) pool.Start(*job);
    gate.Open();
    for (int i = 0; i < 8; ++i) {
        pool.Wait(*jobs[i], {});
        EXPECT_EQ(jobs[i]->Completed(), i % 2 == 0) << i;
    }
    EXPECT_LE(record.most, 3);
    // Three workers take from one queue: a job never begins before one
    // started more than two places ahead of it.
    for (std::size_t i = 0; i < record.begun.size(); ++i)
        EXPECT_LT(static_cast<std::size_t>(record.begun[i]), i + 3) << "place " << i;
}

TEST(DownloadPoolTest, ProgressReachesTheWaiterAndCrowdingIsTold) {
    Record record;
    Gate gate;
    auto a = RecordedJob(record, 7, gate);
    auto b = RecordedJob(record, 8, gate);
    DownloadPool pool(2);
    pool.Start(*a);
    pool.Start(*b);
    std::int64_t seen = -1;
    // Both are held at the gate until the waiter has seen a's progress.
    pool.Wait(*a, [&](std::int64_t received, std::int64_t total) {
        seen = received;
        EXPECT_EQ(total, 100);
        gate.Open();
    });
    pool.Wait(*b, {});
    EXPECT_EQ(seen, 7);
    EXPECT_TRUE(a->Crowded());
    EXPECT_TRUE(b->Crowded());

    auto alone = RecordedJob(record, 9, gate);
    pool.Start(*alone);
    pool.Wait(*alone, {});
    EXPECT_FALSE(alone->Crowded());
}

TEST(DownloadPoolTest, FirstOvertakesAndQuietRunsNothingBeside) {
    Record record;
    Gate held, free;
    free.Open();
    auto blocker = RecordedJob(record, 0, held);
    auto waiting = RecordedJob(record, 1, free);
    auto urgent = RecordedJob(record, 2, free);
    DownloadPool pool(1);
    pool.Start(*blocker);
    // The one worker holds the blocker before the others are queued.
    for (;;) {
        std::lock_guard<std::mutex> guard(record.lock);
        if (record.running == 1) break;
    }
    pool.Start(*waiting);
    pool.Start(*urgent, true);
    held.Open();
    pool.Wait(*waiting, {});
    pool.Wait(*urgent, {});
    ASSERT_EQ(record.begun.size(), 3u);
    EXPECT_EQ(record.begun[1], 2);
    EXPECT_EQ(record.begun[2], 1);

    auto later = RecordedJob(record, 3, free);
    {
        const DownloadPool::Alone alone(pool);
        pool.Start(*later);
        std::lock_guard<std::mutex> guard(record.lock);
        EXPECT_EQ(record.running, 0);
    }
    pool.Wait(*later, {});
    EXPECT_EQ(record.begun.back(), 3);
}

TEST(DownloadPoolTest, AnErrorOfAFetchIsRaisedAtItsWait) {
    DownloadPool::Job failing([](const ProgressCallback&, const std::atomic<bool>&) -> bool {
        throw std::bad_alloc();
    });
    DownloadPool pool(2);
    pool.Start(failing);
    EXPECT_THROW(pool.Wait(failing, {}), std::bad_alloc);
}

TEST(DownloadPoolTest, AnErrorOfTheProgressStopsTheFetchBeforeItIsRaised) {
    std::atomic<bool> sawStop{false};
    DownloadPool::Job running([&](const ProgressCallback& progress, const std::atomic<bool>& stopping) {
        for (std::int64_t received = 1; !stopping; ++received) {
            progress(received, -1);
            std::this_thread::yield();
        }
        sawStop = true;
        return false;
    });
    DownloadPool pool(1);
    pool.Start(running);
    EXPECT_THROW(pool.Wait(running, [](std::int64_t, std::int64_t) { throw std::runtime_error("console gone"); }),
                 std::runtime_error);
    // The job has ended by then: its owner may go.
    EXPECT_TRUE(sawStop);
}

TEST(DownloadPoolTest, APoolThatEndsDropsWhatHasNotBegunAndStopsWhatRuns) {
    std::atomic<bool> sawStop{false};
    std::atomic<bool> begun{false};
    std::atomic<int> ran{0};
    DownloadPool::Job running([&](const ProgressCallback&, const std::atomic<bool>& stopping) {
        begun = true;
        while (!stopping) std::this_thread::yield();
        sawStop = true;
        return false;
    });
    DownloadPool::Job never([&](const ProgressCallback&, const std::atomic<bool>&) {
        ++ran;
        return true;
    });
    {
        DownloadPool pool(1);
        pool.Start(running);
        pool.Start(never);
        while (!begun) std::this_thread::yield();
    }
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace quenlit
