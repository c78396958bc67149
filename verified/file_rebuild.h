#pragma once
// A listed file rebuilt from the version on disk: its block index fetched
// (bounded by its listed size, checked by its listed SHA-256), the pieces
// the old file holds found in it, and the new file built in order in its
// temporary file from those pieces and the missing ranges, asked for several
// at once. The result is hashed as it is written and counts, as every try,
// only with the listed size and SHA-256.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "background_hash.h"
#include "console.h"
#include "download_pool.h"
#include "file_download.h"
#include "listed_line.h"
#include "piece_finder.h"
#include "stale_file_sweep.h"
#include "transfer_rules.h"

namespace quenlit {

// What a run learns of its server's byte ranges, for the lines after; the
// rebuilds that run ahead on the pool learn and read it at once.
struct RangeSupport {
    // A request for several ranges was answered with the whole file: one
    // range a request from then on.
    std::atomic<bool> OneEach{false};
    // A request for one range was answered with the whole file: no more
    // rebuilds in this run.
    std::atomic<bool> None{false};
};

// Where a line's file is fetched from in ranges, and its index: the file
// as it is, also for a line that names its gzip twin.
std::string RangesUrl(const ListedLine& line);
std::string IndexUrl(const ListedLine& line);

// Whether a line's file is rebuilt rather than fetched whole: an index
// listed that a file of the listed size can have, a regular file at the
// target (nothing else is read), no partial file with bytes of a cut
// download to continue instead, and a server not known to ignore ranges.
bool RebuildApplies(const ListedLine& line, const RangeSupport& ranges);

// The block index in `bytes` when they are the line's listed one: its
// listed size and SHA-256, and an index of a file of the listed size.
std::optional<BlockIndex> ListedBlockIndex(const ListedFile& listed, std::string_view bytes);

// How far an old file is read for the pieces of a new file of `newSize`:
// twice that and 64 MiB more. A far larger old file seldom holds the new
// one's blocks past it, and reading it through can take minutes.
std::int64_t OldFileReadBound(std::int64_t newSize);

// The pieces of the new file `index` tells of that the old file at `path`
// holds: read in order, no further than OldFileReadBound, and no further
// once every block was found; `read` is told the bytes read so far. Nothing
// when the file cannot be read, or once `stopping` is set.
std::optional<std::vector<FilePiece>> FindOldPieces(const std::string& path, const BlockIndex& index,
                                                    const std::function<void(std::int64_t read)>& read,
                                                    const std::atomic<bool>* stopping = nullptr);

// How far a rebuild has come: `done` bytes of the new file's `total`, or,
// with a label, the old file's bytes read.
using RebuildProgress = std::function<void(std::int64_t done, std::int64_t total, std::string_view label)>;

class FileRebuild {
public:
    // Every transfer goes by the run's `rules`, which outlive the rebuild,
    // and draws on the line's `budget`: the index, the ranges and a range
    // answered with the whole file alike.
    FileRebuild(const ListedLine& line, StaleFileSweep& sweep, const TransferRules& rules, LineBudget& budget);

    // True when the file built has the listed size and SHA-256: File() is
    // then ready to save. Otherwise nothing of it stays, except the new
    // file's first bytes as its partial file when a transfer was cut.
    // Its one progress is drawn on a console.
    bool Run(Console& console, RangeSupport& ranges);
    // The same, drawing nothing: its progress goes to `progress`, and it
    // gives up once `stopping` is set (the pool it runs on stops).
    bool Run(const RebuildProgress& progress, RangeSupport& ranges, const std::atomic<bool>& stopping);
    FileDownload& File() { return download_; }
    // After a Run that failed: whether a transfer ran out of the floor rate
    // or the line's budget, so that the line has no time for more tries.
    bool OutOfTime() const { return outOfTime_; }

private:
    bool Fetch(const std::string& url, BodySink& sink, const BodyWatch& watch, const std::string& extraHeader,
               FetchStatus& status);

    const ListedLine& line_;
    const TransferRules& rules_;
    LineBudget& budget_;
    bool outOfTime_ = false;
    FileDownload download_;
    std::optional<BackgroundHash> sha256_;
    const std::atomic<bool>* stopping_ = nullptr;
};

// A line's rebuild run by the pool ahead of its turn: it draws nothing and
// writes nothing on the console, its progress goes through its job's
// counters, and on the turn it is awaited with the line's one progress.
class PooledRebuild {
public:
    // All of these outlive the rebuild.
    PooledRebuild(const ListedLine& line, StaleFileSweep& sweep, const TransferRules& rules, LineBudget& budget,
                  RangeSupport& ranges);
    PooledRebuild(const PooledRebuild&) = delete;
    PooledRebuild& operator=(const PooledRebuild&) = delete;

    DownloadPool::Job& Job() { return job_; }
    // At the turn: waits for the rebuild, drawing its progress on a
    // console; whether it built the listed file (see FileRebuild::Run).
    bool Await(Console& console, DownloadPool& pool);
    // After the wait: whether it ran. One that was to begin once the run had
    // learned that its server ignores ranges never does, as in list order.
    bool Ran() const { return ran_; }
    FileRebuild& Rebuild() { return rebuild_; }

private:
    std::int64_t size_;
    RangeSupport& ranges_;
    FileRebuild rebuild_;
    bool ran_ = false;
    bool built_ = false;
    // What it last told of its progress.
    std::int64_t last_ = 0;
    DownloadPool::Job job_;
};

}  // namespace quenlit
