#pragma once
// A large listed file fetched in ranges over several connections at once,
// from its host and the other copies of it: each range is written in place
// in the partial file (made at its listed size), its blocks checked by the
// file's block index where the line names one, and the file hashed in order
// as its complete start grows. A range whose blocks do not match is fetched
// again from another copy, and the host that sent it is asked no more in
// the run. A server that answers the first range with the whole file gets
// that single download.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "console.h"
#include "download_pool.h"
#include "file_download.h"
#include "file_rebuild.h"
#include "listed_line.h"
#include "source_choice.h"
#include "stale_file_sweep.h"
#include "transfer_rules.h"

namespace quenlit {

// At most this many connections for one file's ranges at once.
inline constexpr std::size_t kRangesAtOnce = 4;

// How many bytes each range asks for of a file of `size`: a sixteenth of it,
// in whole blocks of `blockSize` (those of its index, or 64 KiB), between
// 64 KiB and 16 MiB: enough ranges that the last ones end close together,
// few enough that their requests cost little.
std::int64_t RangeLength(std::int64_t size, std::int64_t blockSize);

// Whether a line's file is fetched in ranges: a file sent as it is, of at
// least `rules.RangedFrom` bytes, with downloads at once allowed, a name
// the save takes, and a server not known to ignore ranges. The start a cut
// download left in its partial file is kept, and only the rest is asked for.
bool RangedApplies(const ListedLine& line, const RangeSupport& ranges, const TransferRules& rules);

class RangedDownload {
public:
    // The ranges run on `pool`, as many at once as the setting allows, up to
    // kRangesAtOnce, and each goes to a copy that `sources` name.
    RangedDownload(const ListedLine& line, StaleFileSweep& sweep, const TransferRules& rules, LineBudget& budget,
                   LineSources& sources, DownloadPool& pool);
    ~RangedDownload();
    RangedDownload(const RangedDownload&) = delete;
    RangedDownload& operator=(const RangedDownload&) = delete;

    // True when the file has the listed size and SHA-256: File() is then
    // ready to save. Otherwise what stays is the file's complete start as its
    // partial when a transfer was cut (to be continued by a whole try), or
    // nothing. `ranges` learns of a server that answered a range whole.
    bool Run(Console& console, RangeSupport& ranges);
    FileDownload& File() { return download_; }
    // After a Run that failed: whether a transfer ran out of the floor rate
    // or the line's budget.
    bool OutOfTime() const;

    struct State;

private:
    const ListedLine& line_;
    const TransferRules& rules_;
    LineBudget& budget_;
    LineSources& sources_;
    DownloadPool& pool_;
    bool outOfTime_ = false;
    FileDownload download_;
    // While the connections may run; the file goes after them.
    std::unique_ptr<State> state_;
};

}  // namespace quenlit
