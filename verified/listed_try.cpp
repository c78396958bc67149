#include "listed_try.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "retry_decision.h"
#include "save_rules.h"

namespace quenlit {

bool HashingSink::Begin(const HttpTransaction& response) {
    if (!next_.Begin(response)) return false;
    if (next_.Restarted()) hash_.emplace(crypto::HashKind::Sha256);
    return true;
}

bool HashingSink::Write(std::string_view piece) {
    hash_->Update(piece);
    return next_.Write(piece);
}

ListedTry::ListedTry(const ListedLine& line, StaleFileSweep& sweep, const TransferRules& rules, LineBudget& budget,
                     bool queued)
    : download(line.targetFolder, line.target, sweep) {
    if (line.compressed) inflatedFile.emplace(line.targetFolder, line.target, sweep);
    hashing.emplace(File(), sha256);
    if (line.compressed) inflating.emplace(download, *hashing, line.wireSize, line.listed->Size);
    std::int64_t have = 0;
    if (!line.partialName.empty()) {
        have = download.ContinuePartial(line.partialName, line.wireSize, [this, &line](std::string_view piece) {
            if (!line.compressed) sha256->Update(piece);
        });
        if (have == 0) sha256.emplace(crypto::HashKind::Sha256);
    }
    // Taken once the partial is read back, which may take a while.
    watch = rules.WatchWithin(line.wireSize, queued ? budget.Ahead() : budget.TakeNow());
    if (have > 0) range = RangeRequestLine(ByteRange{have});
}

std::unique_ptr<ListedTry> FetchHere(Console& console, const ListedLine& line, StaleFileSweep& sweep,
                                     const TransferRules& rules, LineBudget& budget) {
    auto attempt = std::make_unique<ListedTry>(line, sweep, rules, budget);
    attempt->fetched = Download(console, rules.Proxies, line.line, attempt->Body(), attempt->watch, attempt->range,
                                &attempt->status);
    attempt->url = line.line;
    return attempt;
}

std::unique_ptr<ListedTry> FetchOnPool(Console& console, DownloadPool& pool, const ListedLine& line,
                                       StaleFileSweep& sweep, const TransferRules& rules, LineBudget& budget,
                                       std::unique_ptr<ListedTry> attempt, std::unique_ptr<PooledFetch> fetch) {
    if (!fetch) {
        attempt = std::make_unique<ListedTry>(line, sweep, rules, budget, true);
        fetch = std::make_unique<PooledFetch>(line.line, rules.Proxies, attempt->Body(), attempt->watch,
                                              attempt->range);
        // The line whose turn it is goes before those waiting behind it.
        pool.Start(fetch->Job(), true);
    }
    attempt->fetched = AwaitDownload(console, pool, *fetch);
    attempt->status = fetch->Status();
    attempt->url = fetch->Url();
    budget.Began(attempt->status.Began);
    if (!attempt->fetched && fetch->TurnedAway()) {
        const DownloadPool::Alone alone(pool);
        ListedLine here = line;
        here.line = fetch->Url();
        fetch.reset();
        // It lets go of the partial it holds for the one made afresh.
        attempt.reset();
        return FetchHere(console, here, sweep, rules, budget);
    }
    attempt->File().TakeTurn();
    return attempt;
}

namespace {

// What the try brought, told from its download, its status and its hash.
TryResult ResultOf(const ListedLine& line, ListedTry& attempt) {
    const FileDownload& download = attempt.download;
    const FetchStatus& status = attempt.status;
    const std::int64_t total = download.Offset() + download.Size();
    if (attempt.fetched && !status.BodyOverLimit && download.Accepted()) {
        // A compressed file's inflated bytes, all of them inflated in this try.
        const std::int64_t fileSize = line.compressed ? attempt.File().Size() : total;
        const bool listed = total == line.wireSize && (!line.compressed || attempt.inflating->Ended()) &&
                            fileSize == line.listed->Size && fileSize >= kSmallestAcceptedDownload &&
                            attempt.sha256->Finish() == line.listed->Sha256;
        return listed ? TryResult::Listed : TryResult::NotListed;
    }
    // A 2xx that the partial it continues could not take.
    if (!attempt.range.empty() && status.Succeeded() && !download.Accepted()) return TryResult::Unfit;
    // Not a stream that inflates to the file.
    if (line.compressed && download.Accepted() && attempt.inflating->Failed()) return TryResult::NotListed;
    if (!line.partialName.empty() && download.Accepted() && status.BodyCut && download.Kept() && total > 0)
        return TryResult::Cut;
    return TryResult::Failed;
}

}  // namespace

bool FetchListedFile(Console& console, const ListedLine& line, const TryFetch& fetch, LineBudget& budget,
                     LineSources& sources, std::unique_ptr<ListedTry> first) {
    TriesSoFar tries;
    std::unique_ptr<ListedTry> attempt = std::move(first);
    // Whether the next try must come (a cut one continued, a file fetched
    // from its start again) even once every copy has had one.
    bool again = false;
    for (;; attempt.reset()) {
        if (!attempt) {
            const std::optional<std::string> url = again ? sources.NextOrAgain() : sources.Next();
            if (!url) {
                console.WriteLine("ERROR");
                return false;
            }
            ListedLine here = line;
            here.line = *url;
            attempt = fetch(here, budget);
        }
        FileDownload& download = attempt->download;
        const TryResult result = ResultOf(line, *attempt);
        const bool outOfTime = attempt->status.OutOfTime || budget.Spent();
        const NextTry next = NextTryAfter({result, download.Continued(), download.Size() > 0, outOfTime}, tries);
        if (next == NextTry::Save) {
            console.WriteLine("OK");
            console.Write("Updating: " + ShownName(line.name) + " .. ");
            SaveDownload(console, attempt->File());
            // The compressed bytes have served.
            if (line.compressed) download.Discard();
            return true;
        }
        // What a cut try brought is kept, to be continued now or by a later
        // run; anything else of it goes, and so does a partial whose
        // continuation its server does not answer in a way it can take.
        if (result == TryResult::Cut) {
            download.KeepPartial();
        } else if (download.Accepted() || result == TryResult::Unfit) {
            download.Discard();
        }
        // A whole file that is not the listed one, not owed to a partial.
        sources.Failed(attempt->url, attempt->status, result == TryResult::NotListed && !download.Continued());
        if (next == NextTry::GiveUp) {
            // The line's time is all its copies'.
            if (outOfTime || !sources.Next()) {
                console.WriteLine("ERROR");
                return false;
            }
            again = false;
            continue;
        }
        again = true;
        tries = Counted(tries, next);
    }
}

}  // namespace quenlit
