#include "ranged_download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "background_hash.h"
#include "block_index.h"
#include "byte_ranges.h"
#include "crypto.h"
#include "http_client.h"
#include "line_fetch.h"
#include "platform.h"
#include "text_util.h"

namespace quenlit {

namespace {

using Clock = std::chrono::steady_clock;

// Ranges of a file without an index are cut in whole pieces of this size.
constexpr std::int64_t kPlainBlock = 64 * 1024;
constexpr std::int64_t kShortestRange = 64 * 1024;
constexpr std::int64_t kLongestRange = std::int64_t{16} << 20;
// The file's complete start is read back for its hash in pieces of this size.
constexpr std::size_t kReadBackPiece = 256 * 1024;

struct Range {
    std::int64_t First = 0;
    std::int64_t Last = 0;
    // The bytes from First on that are in the file and checked.
    std::int64_t Good = 0;
    // The copies this range failed at.
    std::vector<bool> Tried;

    std::int64_t Length() const { return Last - First + 1; }
};

bool Succeeded(const HttpTransaction& response) {
    return response.HeaderComplete && response.ResultCode >= 200 && response.ResultCode <= 299;
}

}  // namespace

// What the connections of one file share; its lock guards every member
// below it but the atomics.
struct RangedDownload::State {
    State(const ListedLine& line, const TransferRules& rules, LineSources& sources, DownloadPool& pool)
        : line(line), rules(rules), sources(sources), pool(pool), size(line.listed->Size) {}

    const ListedLine& line;
    const TransferRules& rules;
    LineSources& sources;
    DownloadPool& pool;
    const std::int64_t size;
    platform::TemporaryFile* file = nullptr;
    std::optional<BlockIndex> index;
    std::optional<Clock::time_point> deadline;
    std::vector<std::unique_ptr<DownloadPool::Job>> jobs;

    std::mutex lock;
    std::vector<Range> ranges;
    std::deque<std::size_t> pending;
    // A range was answered with a 206: the other connections may start.
    bool answered = false;
    // The first range was answered with the whole file.
    bool whole = false;
    bool failed = false;
    bool outOfTime = false;
    std::size_t started = 0;
    std::exception_ptr error;

    // Set when the run gives up: every connection ends at its next piece.
    std::atomic<bool> stop{false};
    // The bytes in the file and checked, for the line's progress.
    std::atomic<std::int64_t> done{0};

    void Fail(bool timeUp = false) {
        const std::lock_guard<std::mutex> hold(lock);
        failed = true;
        outOfTime = outOfTime || timeUp;
        stop = true;
    }

    // The range's checked bytes now reach `end` of the file.
    void Advance(std::size_t at, std::int64_t end) {
        const std::lock_guard<std::mutex> hold(lock);
        Range& range = ranges[at];
        const std::int64_t good = end - range.First;
        done += good - range.Good;
        range.Good = good;
    }

    // The first range came whole: the file is one range from then on.
    void TakeWhole() {
        const std::lock_guard<std::mutex> hold(lock);
        whole = true;
        ranges.resize(1);
        ranges[0].Last = size - 1;
        pending.clear();
    }

    // A range was answered as asked: the other connections start, once.
    void Answered() {
        std::size_t from = 0;
        {
            const std::lock_guard<std::mutex> hold(lock);
            if (answered) return;
            answered = true;
            from = started;
            started = jobs.size();
        }
        for (std::size_t job = from; job < jobs.size(); ++job) pool.Start(*jobs[job], true);
    }
};

namespace {

using State = RangedDownload::State;

// One request's answer for a range from `from` to its end: a 206 of exactly
// those bytes, written in place and checked block by block; for the first
// request of all (`mayBeWhole`) a 200, which makes it the whole download.
class RangeAnswer : public BodySink {
public:
    RangeAnswer(State& state, std::size_t range, std::int64_t from, std::int64_t last, bool mayBeWhole)
        : state_(state), range_(range), at_(from), from_(from), last_(last), mayBeWhole_(mayBeWhole) {}

    bool Begin(const HttpTransaction& response) override {
        // No 2xx: its body is no byte of the file, and the fetch fails.
        if (!Succeeded(response)) return true;
        if (response.ResultCode == 200 && mayBeWhole_) {
            state_.TakeWhole();
            last_ = state_.size - 1;
        } else if (response.ResultCode != 206 || !HoldsRange(response, {from_, last_}, state_.size)) {
            return false;
        } else {
            state_.Answered();
        }
        accepted_ = true;
        return true;
    }

    bool Write(std::string_view piece) override {
        if (!accepted_) return true;
        if (state_.stop || static_cast<std::int64_t>(piece.size()) > last_ + 1 - at_) return false;
        if (!state_.file->WriteAt(at_, piece.data(), piece.size())) {
            // A full disk: nothing more of the file can be kept.
            state_.Fail();
            return false;
        }
        if (!state_.index) {
            at_ += static_cast<std::int64_t>(piece.size());
            state_.Advance(range_, at_);
            return true;
        }
        return CheckBlocks(piece);
    }

    // Whether bytes came that their block's sum refutes.
    bool Wrong() const { return wrong_; }

private:
    bool CheckBlocks(std::string_view piece) {
        const BlockIndex& index = *state_.index;
        while (!piece.empty()) {
            const auto block = static_cast<std::size_t>(at_ / index.BlockSize);
            const std::int64_t end = index.BlockOffset(block) + index.BlockLength(block);
            const auto take = static_cast<std::size_t>(std::min<std::int64_t>(end - at_, piece.size()));
            if (!sum_) sum_.emplace(crypto::HashKind::Sha256);
            sum_->Update(piece.substr(0, take));
            piece.remove_prefix(take);
            at_ += static_cast<std::int64_t>(take);
            if (at_ < end) continue;
            const std::string digest = sum_->Finish();
            sum_.reset();
            if (std::memcmp(digest.data(), index.Blocks[block].Strong.data(), kStrongSumBytes) != 0) {
                wrong_ = true;
                return false;
            }
            state_.Advance(range_, at_);
        }
        return true;
    }

    State& state_;
    std::size_t range_;
    std::int64_t at_;
    std::int64_t from_;
    std::int64_t last_;
    bool mayBeWhole_;
    bool accepted_ = false;
    bool wrong_ = false;
    std::optional<crypto::Hash> sum_;
};

// The copy a range's next request goes to: as a line's tries choose, but
// each connection starting at a copy of its own, so that the ranges spread
// over the host and its mirrors.
std::optional<std::size_t> ChooseCopy(State& state, std::size_t range, std::size_t job) {
    const std::vector<std::string>& copies = state.sources.Copies();
    std::vector<bool> tried;
    {
        const std::lock_guard<std::mutex> hold(state.lock);
        tried = state.ranges[range].Tried;
    }
    const std::size_t count = copies.size();
    const std::size_t start = job % count;
    std::vector<std::string> turned(count);
    std::vector<bool> turnedTried(count);
    for (std::size_t i = 0; i < count; ++i) {
        turned[i] = copies[(start + i) % count];
        turnedTried[i] = tried[(start + i) % count];
    }
    const std::optional<std::size_t> at = state.sources.Book().Choose(turned, turnedTried);
    if (!at) return std::nullopt;
    return (start + *at) % count;
}

std::optional<std::chrono::milliseconds> TimeLeft(const State& state) {
    if (!state.deadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*state.deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// One connection's work: ranges taken in order until none is left, each
// asked again elsewhere when its copy fails it.
bool Work(State& state, std::size_t job, const ProgressCallback& progress, const std::atomic<bool>& stopping) {
    const ProgressCallback shown = [&](std::int64_t, std::int64_t) {
        if (progress) progress(state.done.load(), state.size);
    };
    try {
        for (;;) {
            std::size_t range = 0;
            std::int64_t from = 0;
            std::int64_t last = 0;
            bool mayBeWhole = false;
            {
                const std::lock_guard<std::mutex> hold(state.lock);
                if (state.failed || state.stop || stopping || state.pending.empty()) return true;
                range = state.pending.front();
                state.pending.pop_front();
                const Range& taken = state.ranges[range];
                from = taken.First + taken.Good;
                last = taken.Last;
                mayBeWhole = !state.answered && from == 0;
            }
            const std::optional<std::size_t> copy = ChooseCopy(state, range, job);
            if (!copy) {
                state.Fail();
                return true;
            }
            const std::optional<std::chrono::milliseconds> left = TimeLeft(state);
            if (left && left->count() == 0) {
                state.Fail(true);
                return true;
            }
            const std::string& url = state.sources.Copies()[*copy];
            RangeAnswer answer(state, range, from, last, mayBeWhole);
            UntilStopped guarded(answer, stopping);
            FetchStatus status;
            const BodyWatch watch =
                state.rules.WatchWithin(mayBeWhole ? state.size : last - from + 1, left);
            const bool fetched = FetchUrlToSink(url, guarded, &status, shown, watch,
                                                RangeRequestLine(ByteRange{from, last}), state.rules.Proxies) &&
                                 status.Succeeded();
            bool complete = false;
            {
                const std::lock_guard<std::mutex> hold(state.lock);
                Range& asked = state.ranges[range];
                complete = fetched && asked.Good == asked.Length();
                if (!complete) {
                    asked.Tried[*copy] = true;
                    state.pending.push_front(range);
                }
            }
            if (complete) continue;
            if (answer.Wrong()) {
                state.sources.Book().SentWrong(url);
            } else if (status.OutOfTime) {
                state.Fail(true);
                return true;
            } else {
                state.sources.Book().Failed(url, status);
            }
        }
    } catch (...) {
        // Raised on the run's thread once every connection has ended.
        {
            const std::lock_guard<std::mutex> hold(state.lock);
            if (!state.error) state.error = std::current_exception();
        }
        state.Fail();
        return false;
    }
}

// Hashes the file's checked start as far as it reaches now, from `front`.
bool HashFront(State& state, BackgroundHash& hash, std::int64_t& front, std::vector<char>& buffer) {
    for (;;) {
        std::int64_t until = front;
        {
            const std::lock_guard<std::mutex> hold(state.lock);
            for (const Range& range : state.ranges) {
                if (range.First <= front && front <= range.Last) until = range.First + range.Good;
            }
        }
        if (until <= front) return true;
        while (front < until) {
            const auto size = static_cast<std::size_t>(std::min<std::int64_t>(until - front, buffer.size()));
            if (!state.file->ReadAt(front, buffer.data(), size)) return false;
            hash.Update(buffer.data(), size);
            front += static_cast<std::int64_t>(size);
        }
    }
}

// The listed block index of the line's file; nothing when it has none or
// the one fetched is not the listed one. `timeUp` tells a fetch out of time.
std::optional<BlockIndex> FetchIndex(const ListedLine& line, const TransferRules& rules, LineBudget& budget,
                                     bool& timeUp) {
    const ListedFile& listed = *line.listed;
    if (!listed.IndexSize || *listed.IndexSize > LargestBlockIndexFor(listed.Size)) return std::nullopt;
    MemoryStream body;
    FetchStatus status;
    const bool fetched = FetchUrlData(IndexUrl(line), body, &status, {},
                                      rules.WatchWithin(*listed.IndexSize, budget.TakeNow()), rules.Proxies);
    timeUp = status.OutOfTime;
    if (!fetched || !status.Succeeded()) return std::nullopt;
    return ListedBlockIndex(listed, body.View());
}

}  // namespace

std::int64_t RangeLength(std::int64_t size, std::int64_t blockSize) {
    std::int64_t length = std::clamp(size / 16, kShortestRange, kLongestRange);
    if (blockSize <= 0) blockSize = kPlainBlock;
    length = std::max(length, blockSize);
    return (length + blockSize - 1) / blockSize * blockSize;
}

bool RangedApplies(const ListedLine& line, const RangeSupport& ranges, const TransferRules& rules) {
    if (!line.listed || line.compressed || !line.written || line.target.empty() || ranges.None) return false;
    if (rules.InFlight < 2 || line.listed->Size < rules.RangedFrom) return false;
    return true;
}

RangedDownload::RangedDownload(const ListedLine& line, StaleFileSweep& sweep, const TransferRules& rules,
                               LineBudget& budget, LineSources& sources, DownloadPool& pool)
    : line_(line),
      rules_(rules),
      budget_(budget),
      sources_(sources),
      pool_(pool),
      download_(line.targetFolder, line.target, sweep) {}

RangedDownload::~RangedDownload() {
    if (!state_) return;
    // Only when the run left Run early: its connections end, and go first.
    state_->stop = true;
    std::size_t started = 0;
    {
        const std::lock_guard<std::mutex> hold(state_->lock);
        started = state_->started;
    }
    for (std::size_t job = 0; job < started; ++job) {
        try {
            pool_.Wait(*state_->jobs[job], {});
        } catch (...) {
            // The run is ending with what raised first.
        }
    }
}

bool RangedDownload::OutOfTime() const { return outOfTime_; }

bool RangedDownload::Run(Console& console, RangeSupport& ranges) {
    const ListedFile& listed = *line_.listed;
    // One progress for the whole line, erased before its outcome.
    LineProgress progress(console);
    progress.Show(0, listed.Size);
    auto state = std::make_unique<State>(line_, rules_, sources_, pool_);
    bool timeUp = false;
    state->index = FetchIndex(line_, rules_, budget_, timeUp);
    if (timeUp) {
        outOfTime_ = true;
        return false;
    }
    const std::int64_t length =
        RangeLength(listed.Size, state->index ? static_cast<std::int64_t>(state->index->BlockSize) : kPlainBlock);
    // The start a cut download left is read back and hashed, and only the
    // rest is asked for; one of the full size holds no start (a run killed
    // while its ranges were in flight left it, holes and all) and goes.
    std::optional<BackgroundHash> sha256(std::in_place, crypto::HashKind::Sha256);
    const std::int64_t have = download_.ContinuePartial(line_.partialName, listed.Size,
                                                        [&sha256](std::string_view piece) { sha256->Update(piece); });
    if (have == 0) {
        sha256.emplace(crypto::HashKind::Sha256);
        download_.StartPartial(line_.partialName, listed.Size);
    }
    // Its ranges are asked for from a block's start, so that every block is
    // checked whole: the bytes of the start's last block come again.
    const std::int64_t checked = have - have % (state->index ? state->index->BlockSize : kPlainBlock);
    for (std::int64_t first = 0; first < listed.Size; first += length) {
        Range range;
        range.First = first;
        range.Last = std::min(first + length, listed.Size) - 1;
        range.Good = std::clamp<std::int64_t>(checked - first, 0, range.Length());
        range.Tried.assign(sources_.Copies().size(), false);
        state->done += range.Good;
        if (range.Good < range.Length()) state->pending.push_back(state->ranges.size());
        state->ranges.push_back(std::move(range));
    }
    // Made at its full size: a run killed meanwhile leaves a partial that
    // holds all of it, which the next run does not take for a start.
    if (!(have > 0 ? download_.OpenContinued() : download_.Open()) || !download_.File().SetSize(listed.Size)) {
        download_.Discard();
        return false;
    }
    state->file = &download_.File();
    if (const std::optional<std::chrono::milliseconds> allowed = budget_.TakeNow())
        state->deadline = Clock::now() + *allowed;
    const std::size_t atOnce = std::min(kRangesAtOnce, rules_.InFlight);
    State& shared = *state;
    for (std::size_t job = 0; job < atOnce; ++job) {
        shared.jobs.push_back(std::make_unique<DownloadPool::Job>(
            [&shared, job](const ProgressCallback& shown, const std::atomic<bool>& stopping) {
                return Work(shared, job, shown, stopping);
            }));
    }
    state_ = std::move(state);
    // The first range alone: its answer tells whether ranges come at all.
    shared.started = 1;
    pool_.Start(*shared.jobs[0], true);

    std::int64_t front = have;
    std::vector<char> buffer(kReadBackPiece);
    bool readBack = true;
    std::exception_ptr drawing;
    // On this thread, while the connections run: what drawing raises ends
    // the run once they have ended.
    const ProgressCallback onProgress = [&](std::int64_t, std::int64_t) {
        if (drawing) return;
        try {
            if (readBack && !HashFront(shared, *sha256, front, buffer)) {
                readBack = false;
                shared.Fail();
            }
            progress.Show(shared.done.load(), listed.Size);
        } catch (...) {
            drawing = std::current_exception();
            shared.Fail();
        }
    };
    pool_.Wait(*shared.jobs[0], onProgress);
    std::size_t started = 0;
    {
        const std::lock_guard<std::mutex> hold(shared.lock);
        started = shared.started;
    }
    for (std::size_t job = 1; job < started; ++job) pool_.Wait(*shared.jobs[job], onProgress);
    // Every connection has ended: nothing touches the state any more.
    state = std::move(state_);
    if (drawing) std::rethrow_exception(drawing);
    if (state->error) std::rethrow_exception(state->error);
    // The count at its end, which the last wait may not have drawn.
    progress.Show(state->done.load(), listed.Size);
    if (state->whole) ranges.None = true;
    outOfTime_ = state->outOfTime;
    if (readBack && !HashFront(shared, *sha256, front, buffer)) readBack = false;
    if (readBack && !state->failed && front == listed.Size && sha256->Finish() == listed.Sha256) return true;
    // Only the file's complete start stays, for a whole try to continue.
    if (readBack && front > 0 && front < listed.Size && download_.File().SetSize(front)) {
        download_.KeepPartial();
    } else {
        download_.Discard();
    }
    return false;
}

}  // namespace quenlit
