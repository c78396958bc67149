// The pool that runs fetches ahead of their turn: jobs begin in the order
// they were started, at most as many at once as it has workers, a job
// started first overtakes the waiting ones, Quiet lets nothing run beside
// its caller, and what a fetch raises comes out at its wait. While the
// workers are busy, the jobs next in line are opened ahead, no more than the
// pool's number at once, and Quiet waits for what is being opened and drops
// it unused with what was opened.

#include "download_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Jobs whose `open` and `drop` are recorded, and whose fetch tells whether
// its job was open (opened and not dropped) when it began.
struct AheadRecord {
    std::mutex lock;
    std::vector<int> opened;
    std::vector<int> dropped;
    std::vector<bool> openAtFetch;
    std::vector<bool> fetched;
    std::vector<int> open;  // per job: 1 while opened and not dropped
    std::size_t Opened() {
        std::lock_guard<std::mutex> guard(lock);
        return opened.size();
    }
};

std::vector<std::unique_ptr<DownloadPool::Job>> AheadJobs(AheadRecord& record, int count) {
    record.open.assign(static_cast<std::size_t>(count), 0);
    record.openAtFetch.assign(static_cast<std::size_t>(count), false);
    record.fetched.assign(static_cast<std::size_t>(count), false);
    std::vector<std::unique_ptr<DownloadPool::Job>> jobs;
    for (int i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        jobs.push_back(std::make_unique<DownloadPool::Job>(
            [&record, at](const ProgressCallback&, const std::atomic<bool>&) {
                std::lock_guard<std::mutex> guard(record.lock);
                record.openAtFetch[at] = record.open[at] == 1;
                record.fetched[at] = true;
                return true;
            },
            DownloadPool::Job::Ahead{[&record, i, at] {
                                         std::lock_guard<std::mutex> guard(record.lock);
                                         record.opened.push_back(i);
                                         ++record.open[at];
                                     },
                                     [&record, i, at] {
                                         std::lock_guard<std::mutex> guard(record.lock);
                                         record.dropped.push_back(i);
                                         --record.open[at];
                                     }}));
    }
    return jobs;
}

// Until `ready` holds, for as long as a loaded machine may need.
template <typename Ready>
bool Eventually(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A pool of one worker, held at `gate` by its first job, that opens two
// ahead of `count` recorded jobs started behind it.
struct HeldPoolOpeningAhead {
    explicit HeldPoolOpeningAhead(int count)
        : blocker(RecordedJob(held, 0, gate)), jobs(AheadJobs(record, count)) {
        pool.Start(*blocker);
        for (auto& job : jobs) pool.Start(*job);
    }
    // A test that stopped early does not leave the worker held.
    ~HeldPoolOpeningAhead() { gate.Open(); }
    HeldPoolOpeningAhead(const HeldPoolOpeningAhead&) = delete;
    HeldPoolOpeningAhead& operator=(const HeldPoolOpeningAhead&) = delete;
    // Lets the worker go and waits for every job, each of which completes.
    void Finish() {
        gate.Open();
        pool.Wait(*blocker, {});
        for (auto& job : jobs) {
            pool.Wait(*job, {});
            EXPECT_TRUE(job->Completed());
        }
    }
    Record held;
    Gate gate;
    std::unique_ptr<DownloadPool::Job> blocker;
    AheadRecord record;
    std::vector<std::unique_ptr<DownloadPool::Job>> jobs;
    DownloadPool pool{1, 2};
};

TEST(DownloadPoolTest, TheNextJobsAreOpenedAheadNoMoreThanItsNumber) {
    HeldPoolOpeningAhead run(5);
    AheadRecord& record = run.record;
    ASSERT_TRUE(Eventually([&] { return record.Opened() >= 2; }));
    // The worker is held: the two first are opened, none more.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> guard(record.lock);
        EXPECT_EQ(record.opened, (std::vector<int>{0, 1}));
    }
    run.Finish();
    std::lock_guard<std::mutex> guard(record.lock);
    // Each opened at most once, before its fetch, and none dropped.
    EXPECT_TRUE(record.openAtFetch[0]);
    EXPECT_TRUE(record.openAtFetch[1]);
    EXPECT_TRUE(record.dropped.empty());
    for (std::size_t i = 0; i < record.opened.size(); ++i)
        EXPECT_EQ(std::count(record.opened.begin(), record.opened.end(), record.opened[i]), 1);
}

TEST(DownloadPoolTest, QuietDropsWhatWasOpenedAheadAndOpensNothing) {
    HeldPoolOpeningAhead run(3);
    AheadRecord& record = run.record;
    ASSERT_TRUE(Eventually([&] { return record.Opened() >= 2; }));
    int waitingOpenAtQuiet = -1;
    std::size_t droppedAtQuiet = 0;
    std::thread quiet([&] {
        const DownloadPool::Alone alone(run.pool);
        std::lock_guard<std::mutex> guard(record.lock);
        waitingOpenAtQuiet = 0;
        for (std::size_t i = 0; i < record.open.size(); ++i)
            if (record.open[i] != 0 && !record.fetched[i]) ++waitingOpenAtQuiet;
        droppedAtQuiet = record.dropped.size();
    });
    // Whether the worker took one more job before the pool went quiet or
    // not, what waits opened when Quiet returns is dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run.gate.Open();
    quiet.join();
    EXPECT_EQ(waitingOpenAtQuiet, 0);
    EXPECT_GE(droppedAtQuiet, 1u);
    run.Finish();
}

// A connection still being opened when the caller goes alone would reach
// the server beside the caller's: Quiet waits for its open to end and has
// dropped it when it returns.
TEST(DownloadPoolTest, QuietWaitsForAnOpenStillRunningAndDropsIt) {
    Gate opening;
    std::atomic<bool> openBegan{false};
    std::atomic<int> drops{0};
    DownloadPool::Job job([](const ProgressCallback&, const std::atomic<bool>&) { return true; },
                          DownloadPool::Job::Ahead{[&] {
                                                       openBegan = true;
                                                       opening.Pass();
                                                   },
                                                   [&] { ++drops; }});
    Record held;
    Gate gate;
    auto blocker = RecordedJob(held, 0, gate);
    DownloadPool pool(1, 1);
    // A test that stops early leaves neither the worker nor the open held.
    struct OpenAtEnd {
        Gate& worker;
        Gate& open;
        ~OpenAtEnd() {
            worker.Open();
            open.Open();
        }
    } openAtEnd{gate, opening};
    pool.Start(*blocker);
    pool.Start(job);
    ASSERT_TRUE(Eventually([&] { return openBegan.load(); }));
    gate.Open();
    pool.Wait(*blocker, {});
    std::atomic<bool> quiet{false};
    int dropsAtQuiet = -1;
    std::thread alone([&] {
        const DownloadPool::Alone a(pool);
        dropsAtQuiet = drops.load();
        quiet = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool quietWhileOpening = quiet.load();
    opening.Open();
    alone.join();
    EXPECT_FALSE(quietWhileOpening);
    EXPECT_EQ(dropsAtQuiet, 1);
    pool.Wait(job, {});
    EXPECT_TRUE(job.Completed());
}

}  // namespace
}  // namespace quenlit
