#include "file_rebuild.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "block_index.h"
#include "byte_ranges.h"
#include "crypto.h"
#include "delta_assembly.h"
#include "file_reading.h"
#include "file_stamp.h"
#include "line_fetch.h"
#include "listed_try.h"
#include "multipart_ranges.h"
#include "piece_finder.h"
#include "platform.h"

namespace quenlit {

namespace {

// What a part of a multipart answer may add to its bytes: its delimiter and
// head. Far above what servers send (about 100 bytes).
constexpr std::int64_t kPartOverhead = 1024;

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The index's bytes; while they come, none of the new file stands yet.
class StringSink : public BodySink {
public:
    StringSink(const RebuildProgress& progress, std::int64_t fileSize) : progress_(progress), fileSize_(fileSize) {}
    bool Write(std::string_view piece) override {
        bytes.append(piece);
        progress_(0, fileSize_, {});
        return true;
    }
    std::string bytes;

private:
    const RebuildProgress& progress_;
    std::int64_t fileSize_;
};

// Every byte of the new file passes here on its way into the file: the
// line's progress counts them, pieces copied from the old file and fetched
// bytes alike, out of the listed size.
class PlacedBytes : public BodySink {
public:
    PlacedBytes(BodySink& file, const RebuildProgress& progress, std::int64_t fileSize)
        : file_(file), progress_(progress), fileSize_(fileSize) {}
    bool Write(std::string_view bytes) override {
        if (!file_.Write(bytes)) return false;
        placed_ += static_cast<std::int64_t>(bytes.size());
        progress_(placed_, fileSize_, {});
        return true;
    }
    // The file begins again (a range answered with the whole file).
    void Restart() { placed_ = 0; }

private:
    BodySink& file_;
    const RebuildProgress& progress_;
    std::int64_t fileSize_;
    std::int64_t placed_ = 0;
};

// Reading the old file through takes a while for a large one (a minute for
// several GiB): its bytes read are shown meanwhile, under a label of their
// own, since they count toward no size the line knows.
constexpr std::string_view kOldFileLabel = "old file read:";

// On the pool a rebuild's progress is the one counter of its job: the bytes
// of the new file in place, or, below 0, the old file's bytes read.
std::int64_t JobCount(std::int64_t done, std::string_view label) { return label.empty() ? done : -1 - done; }

void ShowJobCount(LineProgress& progress, std::int64_t count, std::int64_t fileSize) {
    if (count >= 0) {
        progress.Show(count, fileSize);
    } else {
        progress.Show(-1 - count, 0, kOldFileLabel);
    }
}

bool Succeeded(const HttpTransaction& response) {
    return response.HeaderComplete && response.ResultCode >= 200 && response.ResultCode <= 299;
}

// The answer to one request for ranges: a multipart/byteranges body, or
// for one range a 206 of that range alone, whose parts go to the assembly
// only when they are exactly the pieces asked for, in their order. A 200
// to one range is the whole file, taken as a whole download: `restart`
// empties the file and its hash, and the body goes to `whole`.
class RangesAnswer : public BodySink {
public:
    RangesAnswer(DeltaAssembly& assembly, const std::vector<FilePiece>& asked, std::int64_t fileSize,
                 std::function<bool()> restart, BodySink& whole)
        : assembly_(assembly), asked_(asked), fileSize_(fileSize), restart_(std::move(restart)), whole_(whole) {}

    bool Begin(const HttpTransaction& response) override {
        // Not a 2xx: the fetch fails.
        if (!Succeeded(response)) return true;
        if (response.ResultCode == 200) {
            // Several ranges answered whole: refused, and asked again one by one.
            if (asked_.size() != 1) return false;
            takesWhole_ = true;
            return restart_();
        }
        if (response.ResultCode != 206) return false;
        if (const std::optional<std::string> boundary = ByteRangesBoundary(response.HeaderValue("CONTENT-TYPE:"))) {
            reader_.emplace(
                *boundary,
                [this](const ContentRange& range) {
                    return range.CompleteLength == fileSize_ && parts_++ < asked_.size() &&
                           assembly_.BeginPart(range.First, range.Last);
                },
                [this](std::string_view bytes) { return assembly_.PartBytes(bytes); });
            return true;
        }
        const FilePiece& piece = asked_.front();
        if (asked_.size() != 1 || !HoldsRange(response, {piece.Offset, piece.Offset + piece.Length - 1}, fileSize_))
            return false;
        parts_ = 1;
        return assembly_.BeginPart(piece.Offset, piece.Offset + piece.Length - 1);
    }

    bool Write(std::string_view piece) override {
        if (takesWhole_) return whole_.Write(piece);
        if (reader_) return reader_->Feed(piece);
        return assembly_.PartBytes(piece);
    }

    // Whether every part asked for came whole.
    bool Complete() const {
        return parts_ == asked_.size() && assembly_.PartComplete() && (!reader_ || reader_->Ended());
    }
    bool TookWhole() const { return takesWhole_; }

private:
    DeltaAssembly& assembly_;
    const std::vector<FilePiece>& asked_;
    std::int64_t fileSize_;
    std::function<bool()> restart_;
    BodySink& whole_;
    std::optional<MultipartRangesReader> reader_;
    std::size_t parts_ = 0;
    bool takesWhole_ = false;
};

// The line's URL up to its query, and the query.
std::pair<std::string, std::string> SplitQuery(const std::string& url) {
    const std::size_t mark = url.find('?');
    return {url.substr(0, mark), mark == std::string::npos ? std::string() : url.substr(mark)};
}

// The path of the file as it is: a gzip twin's without its ".gz".
std::string PlainPath(const ListedLine& line) {
    std::string path = SplitQuery(line.line).first;
    if (line.compressed && path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) path.resize(path.size() - 3);
    return path;
}

}  // namespace

std::string RangesUrl(const ListedLine& line) { return PlainPath(line) + SplitQuery(line.line).second; }

std::string IndexUrl(const ListedLine& line) { return PlainPath(line) + std::string(kBlockIndexSuffix); }

bool RebuildApplies(const ListedLine& line, const RangeSupport& ranges) {
    if (!line.listed || !line.listed->IndexSize || ranges.None || !line.written || line.target.empty()) return false;
    // An index larger than any of a file of the listed size is not fetched.
    if (*line.listed->IndexSize > LargestBlockIndexFor(line.listed->Size)) return false;
    // A twin's URL that does not end in ".gz" names no file as it is.
    if (line.compressed && PlainPath(line) == SplitQuery(line.line).first) return false;
    // A partial of a cut download is continued instead; one without a byte
    // (a run killed before any came) counts as none.
    const std::optional<platform::FileStamp> partial = platform::RegularFileStamp(line.targetFolder + line.partialName);
    return platform::RegularFileExists(line.target) && !(partial && partial->Size > 0);
}

std::optional<BlockIndex> ListedBlockIndex(const ListedFile& listed, std::string_view bytes) {
    if (static_cast<std::int64_t>(bytes.size()) != *listed.IndexSize ||
        crypto::HashOf(crypto::HashKind::Sha256, bytes) != listed.IndexSha256)
        return std::nullopt;
    std::optional<BlockIndex> index = ParseBlockIndex(bytes);
    if (!index || index->FileSize != listed.Size) return std::nullopt;
    return index;
}

std::int64_t OldFileReadBound(std::int64_t newSize) {
    constexpr std::int64_t kBeyond = std::int64_t{64} << 20;
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    if (newSize < 0) newSize = 0;
    return newSize > (kMost - kBeyond) / 2 ? kMost : 2 * newSize + kBeyond;
}

std::optional<std::vector<FilePiece>> FindOldPieces(const std::string& path, const BlockIndex& index,
                                                    const std::function<void(std::int64_t read)>& read,
                                                    const std::atomic<bool>* stopping) {
    PieceFinder finder(index);
    std::int64_t done = 0;
    bool stopped = false;
    // At most the bound's bytes: the read takes one past its limit.
    if (ReadRegularFileWhile(path, OldFileReadBound(index.FileSize) - 1, [&](std::string_view piece) {
            finder.Update(piece);
            done += static_cast<std::int64_t>(piece.size());
            read(done);
            stopped = stopping != nullptr && *stopping;
            return !finder.Done() && !stopped;
        }) < 0 ||
        stopped)
        return std::nullopt;
    return finder.Finish();
}

FileRebuild::FileRebuild(const ListedLine& line, StaleFileSweep& sweep, const TransferRules& rules,
                         LineBudget& budget)
    : line_(line), rules_(rules), budget_(budget), download_(line.targetFolder, line.target, sweep) {}

bool FileRebuild::Run(Console& console, RangeSupport& ranges) {
    // One progress for the whole line, erased before any outcome and before
    // a fallback to a whole download draws its own.
    LineProgress progress(console);
    const std::atomic<bool> never{false};
    return Run([&progress](std::int64_t done, std::int64_t total,
                           std::string_view label) { progress.Show(done, total, label); },
               ranges, never);
}

bool FileRebuild::Fetch(const std::string& url, BodySink& sink, const BodyWatch& watch,
                        const std::string& extraHeader, FetchStatus& status) {
    UntilStopped untilStopped(sink, *stopping_);
    return Download(rules_.Proxies, url, untilStopped, watch, extraHeader, &status);
}

bool FileRebuild::Run(const RebuildProgress& progress, RangeSupport& ranges, const std::atomic<bool>& stopping) {
    const ListedFile& listed = *line_.listed;
    stopping_ = &stopping;
    progress(0, listed.Size, {});
    std::optional<BlockIndex> index;
    {
        StringSink body(progress, listed.Size);
        FetchStatus status;
        const bool fetched =
            Fetch(IndexUrl(line_), body, rules_.WatchWithin(*listed.IndexSize, budget_.TakeNow()), {}, status);
        outOfTime_ = status.OutOfTime;
        if (!fetched) return false;
        index = ListedBlockIndex(listed, body.bytes);
    }
    if (!index) return false;

    std::optional<std::vector<FilePiece>> found = FindOldPieces(
        line_.target, *index, [&progress](std::int64_t read) { progress(read, 0, kOldFileLabel); }, &stopping);
    index.reset();
    if (!found) return false;
    const std::vector<FilePiece> pieces = std::move(*found);
    // Nothing to reuse: a whole download costs less than ranges.
    if (std::none_of(pieces.begin(), pieces.end(), [](const FilePiece& piece) { return !piece.Fetched(); }))
        return false;

    const std::unique_ptr<std::FILE, CloseFile> old(platform::OpenRegularFileForReading(line_.target));
    if (!old) return false;
    // Built in the partial file of the file as it is: a transfer cut off
    // leaves its first bytes to be continued. A twin's partial holds its
    // compressed bytes, so that of a file that travels so is no partial.
    if (!line_.compressed) download_.StartPartial(line_.partialName, listed.Size);
    if (!download_.Open()) return false;
    sha256_.emplace(crypto::HashKind::Sha256);
    HashingSink hashing(download_, sha256_);
    PlacedBytes placed(hashing, progress, listed.Size);
    std::FILE* const oldFile = old.get();
    DeltaAssembly assembly(
        pieces,
        [oldFile](std::int64_t offset, std::size_t size, char* into) {
            return platform::SeekFile(oldFile, offset) && std::fread(into, 1, size, oldFile) == size;
        },
        [&placed](std::string_view bytes) { return placed.Write(bytes); });
    // What the file holds is its first bytes, built or the whole body a
    // range was answered with: kept when a transfer was cut, to be continued.
    // An answer refused for what it held (parts not asked for, no 2xx) leaves
    // nothing: the file is then fetched whole, never continued from a build
    // that its server broke off by its own rules.
    const auto giveUp = [this](bool cut) {
        if (cut && !line_.compressed && download_.Size() > 0 && download_.Kept())
            download_.KeepPartial();
        else
            download_.Discard();
        return false;
    };

    // A rebuild ahead of its turn may learn this later than its line would
    // in list order: what a line before it finds of the server's ranges
    // while this one already asks costs this one the same finding.
    std::vector<std::vector<FilePiece>> groups = GroupFetches(pieces, ranges.OneEach);
    bool whole = false;
    for (std::size_t at = 0; at < groups.size() && !whole; ++at) {
        const std::vector<FilePiece>& asked = groups[at];
        std::vector<ByteRange> byteRanges;
        std::int64_t bytes = 0;
        for (const FilePiece& piece : asked) {
            byteRanges.push_back({piece.Offset, piece.Offset + piece.Length - 1});
            bytes += piece.Length + kPartOverhead;
        }
        RangesAnswer answer(
            assembly, asked, listed.Size,
            [this, &placed] {
                sha256_.emplace(crypto::HashKind::Sha256);
                placed.Restart();
                return download_.Restart();
            },
            placed);
        // One range may be answered with the whole file, within the line's
        // budget as every request of it.
        const BodyWatch watch = rules_.WatchWithin(asked.size() == 1 ? listed.Size : bytes, budget_.TakeNow());
        FetchStatus status;
        const bool fetched = Fetch(RangesUrl(line_), answer, watch, RangeRequestLine(byteRanges), status);
        outOfTime_ = status.OutOfTime;
        if (status.HeaderComplete && status.ResultCode == 200 && asked.size() > 1) {
            // Several ranges are answered whole here: one a request from now on.
            ranges.OneEach = true;
            std::vector<FilePiece> rest;
            for (std::size_t later = at; later < groups.size(); ++later)
                rest.insert(rest.end(), groups[later].begin(), groups[later].end());
            groups.resize(at);
            for (std::vector<FilePiece>& each : GroupFetches(rest, true)) groups.push_back(std::move(each));
            --at;
            continue;
        }
        if (answer.TookWhole()) {
            ranges.None = true;
            whole = true;
        }
        if (!fetched || (!whole && !answer.Complete()))
            return giveUp(!status.HeaderComplete || status.BodyCut || status.OutOfTime);
    }
    if (!whole && !assembly.Finish()) return giveUp(false);
    const std::int64_t size = whole ? download_.Size() : assembly.Written();
    if (size == listed.Size && download_.Kept() && sha256_->Finish() == listed.Sha256) return true;
    download_.Discard();
    return false;
}

PooledRebuild::PooledRebuild(const ListedLine& line, StaleFileSweep& sweep, const TransferRules& rules,
                             LineBudget& budget, RangeSupport& ranges)
    : size_(line.listed->Size),
      ranges_(ranges),
      rebuild_(line, sweep, rules, budget),
      job_([this](const ProgressCallback& progress, const std::atomic<bool>& stopping) {
          // In list order a line after one that found its server ignoring
          // ranges is fetched whole: so is this one, when that came first.
          if (ranges_.None) return false;
          ran_ = true;
          built_ = rebuild_.Run(
              [this, &progress](std::int64_t done, std::int64_t total, std::string_view label) {
                  last_ = JobCount(done, label);
                  progress(last_, total);
              },
              ranges_, stopping);
          return built_;
      }) {}

bool PooledRebuild::Await(Console& console, DownloadPool& pool) {
    {
        LineProgress progress(console);
        pool.Wait(job_, console.IsConsole() ? ProgressCallback([&](std::int64_t count, std::int64_t) {
            ShowJobCount(progress, count, size_);
        })
                                            : ProgressCallback());
        // The last count too, which the wait may have missed: a file built
        // shows its whole size before its outcome, as on the run's thread.
        if (ran_) ShowJobCount(progress, last_, size_);
    }
    if (built_) rebuild_.File().TakeTurn();
    return built_;
}

}  // namespace quenlit
