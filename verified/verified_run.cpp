#include "verified_run.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <stdexcept>

#include "background_hash.h"
#include "crypto.h"
#include "file_names.h"
#include "file_reading.h"
#include "hex.h"
#include "http_client.h"
#include "inflating_sink.h"
#include "listed_file.h"
#include "platform.h"
#include "run_keys.h"
#include "state_lock.h"
#include "update_run.h"
#include "update_state.h"

namespace quenlit {

namespace {

constexpr std::int64_t kSmallestAcceptedDownload = 6;

// A cut download is continued at once this many times in a run.
constexpr int kContinuations = 3;

// Hashes the body on its way to the file, while the bytes are fresh in the
// cache; starts the hash again when the file takes the body from its start.
class HashingSink : public BodySink {
public:
    HashingSink(FileDownload& next, std::optional<BackgroundHash>& hash) : next_(next), hash_(hash) {}
    bool Begin(const HttpTransaction& response) override {
        if (!next_.Begin(response)) return false;
        if (next_.Restarted()) hash_.emplace(crypto::HashKind::Sha256);
        return true;
    }
    bool Write(std::string_view piece) override {
        hash_->Update(piece);
        return next_.Write(piece);
    }

private:
    FileDownload& next_;
    std::optional<BackgroundHash>& hash_;
};

bool NamesStateFile(const std::string& name) {
    const auto names = [&name](std::string_view file) {
        return NamesFileInFolder(name, file, platform::FolderSeparators(), platform::FileNamesIgnoreCase());
    };
    return names(kStateFileName) || names(kStateLockFileName);
}

// A name the save would write to, not one it refuses.
bool WouldBeWritten(const std::string& folder, const std::string& name) {
    return !folder.empty() && !NameHasParentPart(name, platform::FolderSeparators()) &&
           !platform::IsReservedFileName(name) && !NamesStateFile(name);
}

bool IsCurrent(const std::string& path, const ListedFile& listed) {
    BackgroundHash sha256(crypto::HashKind::Sha256);
    const std::int64_t size =
        ReadRegularFile(path, listed.Size, [&sha256](std::string_view piece) { sha256.Update(piece); });
    return size == listed.Size && sha256.Finish() == listed.Sha256;
}

// The body of a complete 2xx response no larger than `maxBytes`; nothing
// otherwise. `overLimit` tells a 2xx response given up for its size.
std::optional<MemoryStream> FetchBounded(const std::string& url, std::int64_t maxBytes, bool& overLimit) {
    MemoryStream body;
    FetchStatus status;
    BodyWatch watch;
    watch.MaxBytes = maxBytes;
    const bool fetched = FetchUrlData(url, body, &status, {}, watch);
    overLimit = status.Succeeded() && status.BodyOverLimit;
    if (!fetched || !status.Succeeded()) return std::nullopt;
    return body;
}

// What a line's partial file is named by: the listed SHA-256 of a file sent
// as it is. The partial of a compressed file holds compressed bytes, so its
// key is a hash of that and of the compressed size: the two never meet.
std::string PartialKey(const ListedFile& listed) {
    if (!listed.GzipSize) return HexEncode(listed.Sha256);
    crypto::Hash key(crypto::HashKind::Sha256);
    key.Update(listed.Sha256);
    key.Update("gzip=" + std::to_string(*listed.GzipSize));
    return HexEncode(key.Finish());
}

// Partial files that the trusted list no longer names go: beside the
// executable and beside every file it lists.
void RemoveUnlistedPartials(const VerifiedList& list, const std::string& folder) {
    if (folder.empty()) return;
    std::set<std::string> listed;
    std::set<std::string> folders{folder};
    for (const std::string& line : list.Lines().Lines()) {
        const std::optional<ListedFile> file = ParseListedFile(line);
        if (!file) continue;
        listed.insert(PartialKey(*file));
        const std::string name = TextAfter(line, "f=");
        if (WouldBeWritten(folder, name)) folders.insert(TargetFolderOf(folder + name));
    }
    const auto keep = [](std::string_view sha256Hex, const void* context) {
        const auto& hashes = *static_cast<const std::set<std::string>*>(context);
        return hashes.count(std::string(sha256Hex)) > 0;
    };
    for (const std::string& each : folders) platform::RemovePartialFiles(each, keep, &listed);
}

// What a line of the trusted list is about, as its steps see it.
struct ListedLine {
    ListedLine(const std::string& url, const std::string& folder)
        : line(url), name(TextAfter(url, "f=")), listed(ParseListedFile(url)) {
        if (!listed) return;
        written = WouldBeWritten(folder, name);
        // The state file is refused like a name outside the folder.
        target = written ? SaveTarget(folder, name) : std::string();
        targetFolder = TargetFolderOf(target);
        // Only a file that would be written has a partial: what it holds is
        // trusted no more than the listed size and hash say at the end.
        partialName = target.empty() ? std::string() : platform::PartialFileName(PartialKey(*listed));
        // A compressed file travels as gzip= bytes, which inflate to its size.
        compressed = listed->GzipSize.has_value();
        wireSize = listed->GzipSize.value_or(listed->Size);
    }

    std::string line;
    std::string name;
    std::optional<ListedFile> listed;
    bool written = false;
    std::string target;
    std::string targetFolder;
    std::string partialName;
    bool compressed = false;
    std::int64_t wireSize = 0;
};

// One try at a listed file: its partial read back and hashed again (a
// compressed one's is inflated again once the body continues it), then the
// rest of the bytes as they travel (or all of them) into the partial: the
// file itself, hashed as it comes, or its compressed stream, which inflates
// into a file of its own.
struct ListedTry {
    ListedTry(const ListedLine& line, StaleFileSweep& sweep) : download(line.targetFolder, line.target, sweep) {
        if (line.compressed) inflatedFile.emplace(line.targetFolder, line.target, sweep);
        hashing.emplace(File(), sha256);
        if (line.compressed) inflating.emplace(download, *hashing, line.wireSize, line.listed->Size);
        std::int64_t have = 0;
        if (!line.partialName.empty()) {
            const std::string partial = line.targetFolder + line.partialName;
            have = ReadRegularFile(partial, line.wireSize, [this, &line](std::string_view piece) {
                if (!line.compressed) sha256->Update(piece);
            });
            if (have >= line.wireSize) {
                // Nothing left to ask for: not a partial of this file.
                platform::DeleteRegularFile(partial);
                sha256.emplace(crypto::HashKind::Sha256);
            }
            if (have < 0 || have >= line.wireSize) have = 0;
            download.ContinuePartial(line.partialName, have, line.wireSize);
        }
        watch.MaxBytes = line.wireSize;
        if (have > 0) range = RangeRequestLine(ByteRange{have});
    }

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
};

// Makes a try and fetches it: on this thread, or on the pool.
using TryFetch = std::function<std::unique_ptr<ListedTry>(const ListedLine& line)>;

// A try fetched on this thread.
std::unique_ptr<ListedTry> FetchHere(Console& console, const ListedLine& line, StaleFileSweep& sweep) {
    auto attempt = std::make_unique<ListedTry>(line, sweep);
    attempt->fetched = Download(console, line.line, attempt->Body(), attempt->watch, attempt->range, &attempt->status);
    return attempt;
}

// A try fetched on the pool, begun ahead (`fetch`, into `attempt`) or now;
// one turned away while others were in flight is made and fetched once
// more, alone: nothing of the first reached a file.
std::unique_ptr<ListedTry> FetchOnPool(Console& console, DownloadPool& pool, const ListedLine& line,
                                       StaleFileSweep& sweep, std::unique_ptr<ListedTry> attempt,
                                       std::unique_ptr<PooledFetch> fetch) {
    if (!fetch) {
        attempt = std::make_unique<ListedTry>(line, sweep);
        fetch = std::make_unique<PooledFetch>(line.line, attempt->Body(), attempt->watch, attempt->range);
        // The line whose turn it is goes before those waiting behind it.
        pool.Start(fetch->Job(), true);
    }
    attempt->fetched = AwaitDownload(console, pool, *fetch);
    attempt->status = fetch->Status();
    if (!attempt->fetched && fetch->TurnedAway()) {
        const DownloadPool::Alone alone(pool);
        fetch.reset();
        return FetchHere(console, line, sweep);
    }
    attempt->File().TakeTurn();
    return attempt;
}

// The tries at a listed file that is not up to date, up to its save or its
// "ERROR": the first (which `first` holds when it was fetched already), then
// a cut one continued, or a continued one that does not match fetched from
// its start. Whether it came to the save.
bool FetchListedFile(Console& console, const ListedLine& line, const TryFetch& fetch,
                     std::unique_ptr<ListedTry> first) {
    const ListedFile& listed = *line.listed;
    int continuations = 0;
    bool fetchedAgain = false;
    std::unique_ptr<ListedTry> attempt = std::move(first);
    for (;; attempt.reset()) {
        if (!attempt) attempt = fetch(line);
        FileDownload& download = attempt->download;
        FileDownload& file = attempt->File();
        const FetchStatus& status = attempt->status;
        const bool compressed = line.compressed;
        const std::int64_t total = download.Offset() + download.Size();
        if (attempt->fetched && !status.BodyOverLimit && download.Accepted()) {
            // A compressed file's inflated bytes, all of them inflated in this try.
            const std::int64_t fileSize = compressed ? file.Size() : total;
            if (total == line.wireSize && (!compressed || attempt->inflating->Ended()) && fileSize == listed.Size &&
                fileSize >= kSmallestAcceptedDownload && attempt->sha256->Finish() == listed.Sha256) {
                console.WriteLine("OK");
                console.Write("Updating: " + ShownName(line.name) + " .. ");
                SaveDownload(console, file);
                // The compressed bytes have served.
                if (compressed) download.Discard();
                return true;
            }
            // Whole, and not the listed file: a continued one may owe that to
            // its partial, so it is fetched once more from its start.
            download.Discard();
            if (download.Continued() && !fetchedAgain) {
                fetchedAgain = true;
                continue;
            }
        } else if (compressed && download.Accepted() && attempt->inflating->Failed()) {
            // Not a stream that inflates to the file: a continued one may owe
            // that to its partial, which goes, and it is fetched from its start.
            download.Discard();
            if (download.Continued() && !fetchedAgain) {
                fetchedAgain = true;
                continue;
            }
        } else if (!line.partialName.empty() && download.Accepted() && status.BodyCut && download.Kept() &&
                   total > 0) {
            // Cut: what came is kept, and continued from there when this try
            // brought bytes.
            download.KeepPartial();
            if (download.Size() > 0 && continuations < kContinuations) {
                ++continuations;
                continue;
            }
        } else if (download.Accepted()) {
            download.Discard();
        }
        console.WriteLine("ERROR");
        return false;
    }
}

// A line's steps on its turn, with "Up to date" decided from the file on
// disk now, unless `knownCurrent` already tells it. Whether it came to the save.
bool ProcessListedLine(Console& console, const ListedLine& line, const std::string& folder,
                       const TryFetch& fetch, std::optional<bool> knownCurrent = std::nullopt) {
    if (!line.listed) {
        console.Write("Downloading: " + ShownName(line.name) + " .. ");
        console.WriteLine("ERROR");
        return false;
    }
    const bool current = knownCurrent ? *knownCurrent : line.written && IsCurrent(folder + line.name, *line.listed);
    if (current) {
        console.Write("Up to date: " + ShownName(line.name));
        return false;
    }
    console.Write("Downloading: " + ShownName(line.name) + " .. ");
    return FetchListedFile(console, line, fetch, nullptr);
}

// A line of the trusted list made before its turn. Its first try is fetched
// ahead when nothing before its turn can change what that try starts from:
// the file is not up to date now (only a line of the same hash could make it
// so), and no line waiting for its turn shares its hash, and so its partial
// file. Any other line takes all its steps on its turn, as one line after
// the other would.
class AheadListedLine {
public:
    AheadListedLine(const std::string& url, const std::string& folder, StaleFileSweep& sweep, std::uint64_t saves,
                    bool hashWaitsAlready)
        : line_(url, folder), folder_(folder), sweep_(sweep), savesAtCheck_(saves) {
        if (!line_.listed) return;
        currentAtCheck_ = line_.written && IsCurrent(folder + line_.name, *line_.listed);
        if (currentAtCheck_ || hashWaitsAlready) return;
        first_ = std::make_unique<ListedTry>(line_, sweep);
        fetch_ = std::make_unique<PooledFetch>(line_.line, first_->Body(), first_->watch, first_->range);
    }

    const ListedLine& Line() const { return line_; }
    // The fetch to start ahead; none for a line that takes its steps on its turn.
    PooledFetch* Fetch() { return fetch_.get(); }

    // `saves` counts the lines that came to a save, the only step of a line
    // that changes what a later line's check reads.
    void Turn(Console& console, DownloadPool& pool, std::uint64_t& saves) {
        const TryFetch onPool = [&](const ListedLine& line) {
            return FetchOnPool(console, pool, line, sweep_, nullptr, nullptr);
        };
        bool saved = false;
        if (!fetch_) {
            std::optional<bool> known;
            if (line_.listed && saves == savesAtCheck_) known = currentAtCheck_;
            saved = ProcessListedLine(console, line_, folder_, onPool, known);
        } else {
            console.Write("Downloading: " + ShownName(line_.name) + " .. ");
            std::unique_ptr<ListedTry> first =
                FetchOnPool(console, pool, line_, sweep_, std::move(first_), std::move(fetch_));
            saved = FetchListedFile(console, line_, onPool, std::move(first));
        }
        if (saved) ++saves;
    }

private:
    ListedLine line_;
    std::string folder_;
    StaleFileSweep& sweep_;
    std::uint64_t savesAtCheck_;
    bool currentAtCheck_ = false;
    std::unique_ptr<ListedTry> first_;
    std::unique_ptr<PooledFetch> fetch_;
};

}  // namespace

std::optional<KeySet> BuiltInKeySet(std::string_view publicKeys, std::size_t threshold) {
    std::optional<std::vector<minisign::PublicKey>> keys = minisign::ParsePublicKeys(publicKeys);
    if (!keys || keys->size() > kMaxKeysInSet || !KeysAreDistinct(*keys) || threshold < 1 || threshold > keys->size())
        return std::nullopt;
    return KeySet{1, threshold, std::move(*keys)};
}

void ProcessVerifiedLine(Console& console, const VerifiedList& list, std::size_t index, const std::string& folder,
                         StaleFileSweep& sweep) {
    const ListedLine line(list.Lines()[index], folder);
    (void)ProcessListedLine(console, line, folder,
                            [&](const ListedLine& listed) { return FetchHere(console, listed, sweep); });
}

int RunVerifiedUpdate(Console& console, const std::string& updateServerHost, std::string_view publicKeys,
                      std::size_t threshold, std::size_t inFlight) {
    if (!crypto::StartCryptoLibrary()) throw std::runtime_error("the cryptography library cannot be started");
    const std::optional<KeySet> builtIn = BuiltInKeySet(publicKeys, threshold);
    if (!builtIn) throw std::runtime_error("the built-in public keys are not a set of minisign public keys");

    console.WriteLine("Quenlit updater v1.1b");
    const std::string folder = ExecutableFolder(platform::ExecutablePath(), platform::FolderCutCharacters());
    StaleFileSweep sweep;
    sweep.AtStart(folder);
    console.Write("Getting update list .. ");
    const std::string listUrl = UpdateListUrl(updateServerHost);
    std::optional<VerifiedList> list;
    std::optional<platform::StateLock> lock;
    bool listOverLimit = false;
    const std::optional<KeySet> keys = KeysForThisRun(*builtIn, updateServerHost, folder, sweep);
    std::optional<MemoryStream> body;
    if (keys) body = FetchBounded(listUrl, kMaxListBytes, listOverLimit);
    if (!keys) {
        console.WriteLine("ERROR");
    } else if (body || listOverLimit) {
        bool signatureOverLimit = false;
        const std::optional<MemoryStream> signature =
            body ? FetchBounded(listUrl + std::string(kSignatureSuffix), ListSignatureBound(*keys), signatureOverLimit) : std::nullopt;
        // Another run in this folder reads, stores and installs first; this
        // one then sees the state and the files it left.
        if (signature) lock.emplace(folder);
        const std::optional<std::uint64_t> accepted = ReadAcceptedTimestamp(folder);
        if (signature) list = TrustList(body->View(), signature->View(), *keys, accepted, ClockSeconds());
        // The newest accepted list is on disk before anything of it is used,
        // or the list is not used: a rollback must stay refused next time.
        if (list && accepted != list->Timestamp()) {
            sweep.Before(folder);
            if (!StoreAcceptedTimestamp(folder, list->Timestamp())) list.reset();
        }
        console.WriteLine(list ? "OK" : "ERROR");
    }
    body.reset();
    console.WriteLine();

    if (list) RemoveUnlistedPartials(*list, folder);
    if (list && inFlight <= 1) {
        RunLineSteps(console, list->Lines().Count(),
                     [&](std::size_t index) { ProcessVerifiedLine(console, *list, index, folder, sweep); });
    } else if (list) {
        // The pool goes first, so no fetch still runs into a line that has gone.
        std::deque<std::unique_ptr<AheadListedLine>> lines;
        // The hashes of the lines waiting for their turn, and so their partials' names.
        std::multiset<std::string> waitingHashes;
        std::uint64_t saves = 0;
        DownloadPool pool(inFlight);
        RunLineStepsAhead(
            console, list->Lines().Count(), LinesAhead(inFlight),
            [&](std::size_t index) {
                const std::string& url = list->Lines()[index];
                const std::optional<ListedFile> listed = ParseListedFile(url);
                const bool hashWaits = listed && waitingHashes.count(listed->Sha256) > 0;
                lines.push_back(std::make_unique<AheadListedLine>(url, folder, sweep, saves, hashWaits));
                if (listed) waitingHashes.insert(listed->Sha256);
                if (PooledFetch* fetch = lines.back()->Fetch()) pool.Start(fetch->Job());
            },
            [&](std::size_t) {
                const std::unique_ptr<AheadListedLine> line = std::move(lines.front());
                lines.pop_front();
                line->Turn(console, pool, saves);
                if (line->Line().listed) waitingHashes.erase(waitingHashes.find(line->Line().listed->Sha256));
            });
    }
    list.reset();
    // Released before the prompt: a run waiting for Enter holds up no other.
    lock.reset();
    return FinishRun(console);
}

}  // namespace quenlit
