#include "verified_run.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "background_hash.h"
#include "built_in_keys.h"
#include "crypto.h"
#include "file_names.h"
#include "file_rebuild.h"
#include "file_stamp.h"
#include "files.h"
#include "http_client.h"
#include "key_file.h"
#include "listed_file.h"
#include "listed_line.h"
#include "listed_try.h"
#include "partial_files.h"
#include "platform.h"
#include "ranged_download.h"
#include "run_frame.h"
#include "save_rules.h"
#include "run_keys.h"
#include "state_lock.h"
#include "transfer_rules.h"
#include "update_state.h"
#include "verified_list.h"

namespace quenlit {

namespace {

// The body of a complete 2xx response no larger than `maxBytes`; nothing
// otherwise. `overLimit` tells a 2xx response given up for its size.
std::optional<MemoryStream> FetchBounded(const std::string& url, std::int64_t maxBytes, const TransferRules& rules,
                                         bool& overLimit, FetchStatus* seen = nullptr) {
    MemoryStream body;
    FetchStatus local;
    FetchStatus& status = seen != nullptr ? *seen : local;
    const bool fetched = FetchUrlData(url, body, &status, {}, rules.WatchFor(maxBytes, maxBytes), rules.Proxies);
    overLimit = status.Succeeded() && status.BodyOverLimit;
    if (!fetched || !status.Succeeded()) return std::nullopt;
    return body;
}

// A run held up by another says so, or it would look hung.
void SayLockWait(const std::string& lockPath) {
    platform::WriteStandardError("quenlit-updater: waiting for the lock file " + lockPath +
                                 ", which another run of the updater in this folder, or another program, holds\r\n");
}

// Why the run cannot hold the lock, after the lock file's name.
std::string LockFailure(const platform::StateLock& lock) {
    if (lock.GaveUp()) return " was held by another for too long; nothing is updated";
    return " cannot be made or opened as a regular file of this user only; nothing is updated";
}

// What a line's file built in steps (rebuilt from its old file, or in
// ranges at once) leaves it at, once that has ended: its file saved (true),
// "ERROR" for a line out of time (false), or nothing: whole tries follow.
std::optional<bool> AfterBuild(Console& console, const ListedLine& line, FileDownload& file, bool built,
                               bool outOfTime, const LineBudget& budget) {
    if (built) {
        console.WriteLine("OK");
        console.Write("Updating: " + ShownName(line.name) + " .. ");
        SaveDownload(console, file);
        return true;
    }
    // Out of time: what it built waits for the next run as a partial.
    if (outOfTime || budget.Spent()) {
        console.WriteLine("ERROR");
        return false;
    }
    return std::nullopt;
}

// A line's steps on its turn, with "Up to date" decided from the file on
// disk now, unless `knownCurrent` already tells it; all its transfers within
// its `budget`. Whether it came to the save. With a `pool`, a large file
// comes in ranges over several connections at once.
bool ProcessListedLine(Console& console, const ListedLine& line, const std::string& folder, const TryFetch& fetch,
                       StaleFileSweep& sweep, const TransferRules& rules, RangeSupport& ranges, LineBudget& budget,
                       LineSources& sources, std::optional<bool> knownCurrent = std::nullopt,
                       DownloadPool* pool = nullptr) {
    if (!line.listed) {
        console.Write("Downloading: " + ShownName(line.name) + " .. ");
        console.WriteLine("ERROR");
        return false;
    }
    const bool current = knownCurrent ? *knownCurrent
                                      : line.written && IsCurrent(folder + platform::PathName(line.name), *line.listed);
    if (current) {
        console.Write("Up to date: " + ShownName(line.name));
        return false;
    }
    console.Write("Downloading: " + ShownName(line.name) + " .. ");
    // Rebuilt from the old file where it can be; anything else of it, or a
    // result that is not the listed file, is followed by whole tries.
    if (RebuildApplies(line, ranges)) {
        std::optional<bool> ended;
        {
            FileRebuild rebuild(line, sweep, rules, budget);
            const bool built = rebuild.Run(console, ranges);
            ended = AfterBuild(console, line, rebuild.File(), built, rebuild.OutOfTime(), budget);
        }
        if (ended) return *ended;
    } else if (pool != nullptr && RangedApplies(line, ranges, rules)) {
        // What ranges leave of the file's start, a whole try continues.
        std::optional<bool> ended;
        {
            RangedDownload ranged(line, sweep, rules, budget, sources, *pool);
            const bool built = ranged.Run(console, ranges);
            ended = AfterBuild(console, line, ranged.File(), built, ranged.OutOfTime(), budget);
        }
        if (ended) return *ended;
    }
    return FetchListedFile(console, line, fetch, budget, sources, nullptr);
}

// The largest index of a rebuild run ahead (that of a file of about 680 MiB).
constexpr std::int64_t kLargestIndexAhead = std::int64_t{1} << 20;

// A line's target as the lines waiting for their turn are told apart by
// it: in capitals, so that two names of one file on Windows meet.
std::string TargetKey(const ListedLine& line) {
    std::string key = line.target;
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

// What lines fetched ahead share: how many came to a save, the only step of
// a line that changes what a later line's check reads, the hashes of the
// lines waiting for their turn, and so their partials' names, and their
// targets, the old files a rebuild reads.
struct AheadShared {
    std::uint64_t saves = 0;
    std::multiset<std::string> waitingHashes;
    std::multiset<std::string> waitingTargets;
    // What the run learned of its server's ranges (also one line at a time).
    RangeSupport ranges;
    // The update hosts and what the run learned of the hosts lines name.
    std::optional<HostBook> book;
    // The list, for its mirrors.
    const VerifiedList* list = nullptr;
};

// A line of the trusted list made before its turn. Its first try, or its
// rebuild from the old file, is run ahead when nothing before its turn can
// change what it starts from: the file is not up to date now (only a line of
// the same hash could make it so), no line waiting for its turn shares its
// hash, and so its partial file, and, for a rebuild, none names its target,
// whose save would change the old file. Any other line takes all its steps
// on its turn, as one line after the other would.
class AheadListedLine : public LineAhead {
public:
    AheadListedLine(const std::string& url, RunPlace& place, AheadShared& shared, const TransferRules& rules)
        : line_(url, place.folder),
          place_(place),
          shared_(shared),
          rules_(rules),
          budget_(line_.wireSize, rules),
          sources_(*shared.book, url, shared.list->MirrorCopies(url)),
          savesAtCheck_(shared.saves) {
        if (!line_.listed) return;
        const bool hashWaitsAlready = shared.waitingHashes.count(line_.listed->Sha256) > 0;
        shared.waitingHashes.insert(line_.listed->Sha256);
        const bool targetWaitsAlready = line_.written && shared.waitingTargets.count(TargetKey(line_)) > 0;
        if (line_.written) shared.waitingTargets.insert(TargetKey(line_));
        // Taken before the bytes are read: a change while they are read shows too.
        const std::string path = place.folder + platform::PathName(line_.name);
        if (line_.written) stampAtCheck_ = platform::RegularFileStamp(path);
        currentAtCheck_ = line_.written && IsCurrent(path, *line_.listed);
        if (currentAtCheck_ || hashWaitsAlready) return;
        if (RebuildApplies(line_, shared.ranges)) {
            // What a rebuild holds while it finds the pieces grows with its
            // index: a few of the largest at once would hold far more than a
            // run's goal, so those rebuild on their turn, one at a time.
            if (!targetWaitsAlready && *line_.listed->IndexSize <= kLargestIndexAhead)
                rebuild_ = std::make_unique<PooledRebuild>(line_, place.sweep, rules, budget_, shared.ranges);
            return;
        }
        // A large file comes in ranges on its turn, its connections on the pool.
        if (RangedApplies(line_, shared.ranges, rules)) return;
        first_ = std::make_unique<ListedTry>(line_, place.sweep, rules, budget_, true);
        fetch_ = std::make_unique<PooledFetch>(line_.line, rules.Proxies, first_->Body(), first_->watch,
                                               first_->range, &sources_);
    }

    DownloadPool::Job* Job() override {
        if (rebuild_) return &rebuild_->Job();
        return fetch_ ? &fetch_->Job() : nullptr;
    }

    void Turn(Console& console, DownloadPool& pool) override {
        const TryFetch onPool = [&](const ListedLine& line, LineBudget& budget) {
            return FetchOnPool(console, pool, line, place_.sweep, rules_, budget, nullptr, nullptr);
        };
        bool saved = false;
        if (rebuild_) {
            console.Write("Downloading: " + ShownName(line_.name) + " .. ");
            const bool built = rebuild_->Await(console, pool);
            FileRebuild& rebuild = rebuild_->Rebuild();
            const std::optional<bool> ended =
                rebuild_->Ran() ? AfterBuild(console, line_, rebuild.File(), built, rebuild.OutOfTime(), budget_)
                                : std::nullopt;
            rebuild_.reset();
            saved = ended ? *ended : FetchListedFile(console, line_, onPool, budget_, sources_, nullptr);
        } else if (!fetch_) {
            // The check made ahead holds while no save came in between and
            // the file is as it was then; another program may have changed it.
            std::optional<bool> known;
            const bool unchanged =
                !line_.written ||
                platform::RegularFileStamp(place_.folder + platform::PathName(line_.name)) == stampAtCheck_;
            if (line_.listed && shared_.saves == savesAtCheck_ && unchanged) known = currentAtCheck_;
            saved = ProcessListedLine(console, line_, place_.folder, onPool, place_.sweep, rules_, shared_.ranges,
                                      budget_, sources_, known, &pool);
        } else {
            console.Write("Downloading: " + ShownName(line_.name) + " .. ");
            std::unique_ptr<ListedTry> first = FetchOnPool(console, pool, line_, place_.sweep, rules_, budget_,
                                                           std::move(first_), std::move(fetch_));
            saved = FetchListedFile(console, line_, onPool, budget_, sources_, std::move(first));
        }
        if (saved) ++shared_.saves;
        if (line_.listed) shared_.waitingHashes.erase(shared_.waitingHashes.find(line_.listed->Sha256));
        if (line_.listed && line_.written) shared_.waitingTargets.erase(shared_.waitingTargets.find(TargetKey(line_)));
    }

private:
    ListedLine line_;
    RunPlace& place_;
    AheadShared& shared_;
    const TransferRules& rules_;
    // The line's time, started by its first transfer.
    LineBudget budget_;
    LineSources sources_;
    std::uint64_t savesAtCheck_;
    bool currentAtCheck_ = false;
    std::optional<platform::FileStamp> stampAtCheck_;
    std::unique_ptr<ListedTry> first_;
    std::unique_ptr<PooledFetch> fetch_;
    std::unique_ptr<PooledRebuild> rebuild_;
};

// The list counts only once trusted by the run's keys, and its newest
// timestamp is kept.
class VerifiedRun : public RunMode {
public:
    VerifiedRun(const KeySet& builtIn, const TransferRules& rules, std::chrono::milliseconds lockWaitLimit)
        : builtIn_(builtIn), rules_(rules), lockWaitLimit_(lockWaitLimit) {}

    std::size_t TakeList(Console& console, const std::vector<std::string>& hosts, RunPlace& place) override {
        // Before the state is first read (by the key rotation): another run
        // in this folder reads, stores and installs first, and this one then
        // goes on with the state and the files it left.
        lock_.emplace(place.folder, &SayLockWait, lockWaitLimit_);
        if (!lock_->Held()) {
            platform::WriteStandardError("quenlit-updater: the lock file " + place.folder +
                                         std::string(kStateLockFileName) + LockFailure(*lock_) + "\r\n");
            console.WriteLine("ERROR");
            return 0;
        }
        // A state that is not as an updater wrote it trusts nothing, and stays
        // as it is for its user to mend.
        if (const StateFile state = ReadStateFile(place.folder); !state.Fault.empty()) {
            platform::WriteStandardError("quenlit-updater: " + StateFaultReport(place.folder, state.Fault) + "\r\n");
            console.WriteLine("ERROR");
            return 0;
        }
        shared_.book.emplace(hosts);
        // The first list taken is the run's. Without one, "ERROR" when some
        // host sent something refused, else nothing, as one host shows it.
        ListOutcome outcome = ListOutcome::NotFetched;
        for (const std::string& host : hosts) {
            outcome = std::max(outcome, TakeListFrom(host, place));
            if (outcome == ListOutcome::Taken) break;
        }
        if (outcome != ListOutcome::NotFetched) console.WriteLine(outcome == ListOutcome::Taken ? "OK" : "ERROR");
        return list_ ? list_->Lines().Count() : 0;
    }

    void BeforeLines(RunPlace& place) override {
        if (list_) RemoveUnlistedPartials(*list_, place.folder);
        shared_.list = list_ ? &*list_ : nullptr;
    }

    void Step(Console& console, RunPlace& place, std::size_t index) override {
        const ListedLine line(list_->Lines()[index], place.folder);
        LineBudget budget(line.wireSize, rules_);
        LineSources sources(*shared_.book, line.line, list_->MirrorCopies(line.line));
        (void)ProcessListedLine(
            console, line, place.folder,
            [&](const ListedLine& listed, LineBudget& time) {
                return FetchHere(console, listed, place.sweep, rules_, time);
            },
            place.sweep, rules_, shared_.ranges, budget, sources);
    }

    std::unique_ptr<LineAhead> Prepare(RunPlace& place, std::size_t index) override {
        return std::make_unique<AheadListedLine>(list_->Lines()[index], place, shared_, rules_);
    }

    void DropList() override {
        list_.reset();
        // Released before the prompt: a run waiting for Enter holds up no other.
        lock_.reset();
    }

private:
    // Fetched from no host; refused (no keys, a list over its bound, or not
    // trusted); taken. In this order, the later wins.
    enum class ListOutcome { NotFetched, Refused, Taken };

    // The key walk, the list and its signature from one host.
    ListOutcome TakeListFrom(const std::string& host, RunPlace& place) {
        // A host that is not there is known so to the lines that name it.
        const std::string listUrl = UpdateListUrl(host);
        FetchStatus seen;
        const std::optional<KeySet> keys = KeysForThisRun(builtIn_, host, rules_, place.folder, place.sweep, &seen);
        if (!keys) {
            shared_.book->Failed(listUrl, seen);
            return ListOutcome::Refused;
        }
        bool listOverLimit = false;
        const std::optional<MemoryStream> body = FetchBounded(listUrl, kMaxListBytes, rules_, listOverLimit, &seen);
        if (!body) {
            shared_.book->Failed(listUrl, seen);
            return listOverLimit ? ListOutcome::Refused : ListOutcome::NotFetched;
        }
        bool signatureOverLimit = false;
        const std::optional<MemoryStream> signature = FetchBounded(
            listUrl + std::string(kSignatureSuffix), ListSignatureBound(*keys), rules_, signatureOverLimit);
        if (!signature) return ListOutcome::Refused;
        const std::optional<std::uint64_t> accepted = ReadAcceptedTimestamp(place.folder);
        list_ = TrustList(body->View(), signature->View(), *keys, accepted, files::ClockSeconds());
        // The newest accepted list is on disk before anything of it is used,
        // or the list is not used: a rollback must stay refused next time.
        if (list_ && accepted != list_->Timestamp()) {
            place.sweep.Before(place.folder);
            if (!StoreAcceptedTimestamp(place.folder, list_->Timestamp())) list_.reset();
        }
        return list_ ? ListOutcome::Taken : ListOutcome::Refused;
    }

    const KeySet& builtIn_;
    const TransferRules& rules_;
    std::chrono::milliseconds lockWaitLimit_;
    std::optional<VerifiedList> list_;
    std::optional<platform::StateLock> lock_;
    AheadShared shared_;
};

}  // namespace

int RunVerifiedUpdate(Console& console, const std::string& updateServerHosts, std::string_view publicKeys,
                      std::size_t threshold, std::uint64_t keySetVersion, const ProxySettings& proxies,
                      std::int64_t floorRate, std::chrono::milliseconds baseAllowance, std::size_t inFlight,
                      std::chrono::milliseconds lockWaitLimit, std::int64_t rangedFrom) {
    if (!crypto::StartCryptoLibrary()) throw std::runtime_error("the cryptography library cannot be started");
    const std::optional<KeySet> builtIn = BuiltInKeySet(publicKeys, threshold, keySetVersion);
    if (!builtIn) throw std::runtime_error("the built-in public keys are not a set of minisign public keys");
    const TransferRules rules{proxies, floorRate, baseAllowance, rangedFrom, inFlight};
    VerifiedRun mode(*builtIn, rules, lockWaitLimit);
    return RunInFrame(console, updateServerHosts, inFlight, mode);
}

}  // namespace quenlit
