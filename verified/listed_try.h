#pragma once
// The tries at a listed file: each reads back and hashes again what its
// partial file holds, fetches the rest (or all of it), and is saved only
// with exactly the listed size and SHA-256.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "background_hash.h"
#include "console.h"
#include "crypto.h"
#include "download_pool.h"
#include "file_download.h"
#include "http_client.h"
#include "inflating_sink.h"
#include "line_fetch.h"
#include "listed_line.h"
#include "source_choice.h"
#include "stale_file_sweep.h"
#include "transfer_rules.h"

namespace quenlit {

// Hashes the body on its way to the file, while the bytes are fresh in the
// cache; starts the hash again when the file takes the body from its start.
class HashingSink : public BodySink {
public:
    HashingSink(FileDownload& next, std::optional<BackgroundHash>& hash) : next_(next), hash_(hash) {}
    bool Begin(const HttpTransaction& response) override;
    bool Write(std::string_view piece) override;

private:
    FileDownload& next_;
    std::optional<BackgroundHash>& hash_;
};

// One try at a listed file: its partial read back and hashed again (a
// compressed one's is inflated again once the body continues it), then the
// rest of the bytes as they travel (or all of them) into the partial: the
// file itself, hashed as it comes, or its compressed stream, which inflates
// into a file of its own.
struct ListedTry {
    // The try's time comes out of the line's `budget`: what is left now, or,
    // for a try that waits on the pool (`queued`), from its own start while
    // the line's clock has not started.
    ListedTry(const ListedLine& line, StaleFileSweep& sweep, const TransferRules& rules, LineBudget& budget,
              bool queued = false);

    // The file that is saved, and the sink the body goes to.
    FileDownload& File() { return inflatedFile ? *inflatedFile : download; }
    BodySink& Body() { return inflating ? static_cast<BodySink&>(*inflating) : *hashing; }

    std::optional<BackgroundHash> sha256{std::in_place, crypto::HashKind::Sha256};
    FileDownload download;
    std::optional<FileDownload> inflatedFile;
    std::optional<HashingSink> hashing;
    std::optional<InflatingSink> inflating;
    BodyWatch watch;
    std::string range;
    FetchStatus status;
    bool fetched = false;
    // The copy of the file it fetched.
    std::string url;
};

// Makes a try and fetches it: on this thread, or on the pool.
using TryFetch = std::function<std::unique_ptr<ListedTry>(const ListedLine& line, LineBudget& budget)>;

// A try fetched on this thread.
std::unique_ptr<ListedTry> FetchHere(Console& console, const ListedLine& line, StaleFileSweep& sweep,
                                     const TransferRules& rules, LineBudget& budget);

// A try fetched on the pool, begun ahead (`fetch`, into `attempt`) or now;
// one turned away while others were in flight is made and fetched once
// more, alone: nothing of the first reached a file. The line's clock
// starts, at the latest, where the pool began the try.
std::unique_ptr<ListedTry> FetchOnPool(Console& console, DownloadPool& pool, const ListedLine& line,
                                       StaleFileSweep& sweep, const TransferRules& rules, LineBudget& budget,
                                       std::unique_ptr<ListedTry> attempt, std::unique_ptr<PooledFetch> fetch);

// The tries at a listed file that is not up to date, up to its save or its
// "ERROR": the first (which `first` holds when it was fetched already), then
// as NextTryAfter decides, all within the line's `budget`. Whether it came
// to the save.
// Each try goes to the copy `sources` choose: a try that failed or brought
// a wrong file moves the line to the next copy, and a cut one is continued
// from it (from the same once every copy had one).
bool FetchListedFile(Console& console, const ListedLine& line, const TryFetch& fetch, LineBudget& budget,
                     LineSources& sources, std::unique_ptr<ListedTry> first);

}  // namespace quenlit
