#include "verified_run.h"

#include <optional>
#include <set>
#include <utility>
#include <stdexcept>

#include "crypto.h"
#include "file_names.h"
#include "file_reading.h"
#include "hex.h"
#include "http_client.h"
#include "inflating_sink.h"
#include "listed_file.h"
#include "platform.h"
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
    HashingSink(FileDownload& next, std::optional<crypto::Hash>& hash) : next_(next), hash_(hash) {}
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
    std::optional<crypto::Hash>& hash_;
};

bool NamesStateFile(const std::string& name) {
    return NamesFileInFolder(name, kStateFileName, platform::FolderSeparators(), platform::FileNamesIgnoreCase());
}

// A name the save would write to, not one it refuses.
bool WouldBeWritten(const std::string& folder, const std::string& name) {
    return !folder.empty() && !NameHasParentPart(name, platform::FolderSeparators()) &&
           !platform::IsReservedFileName(name) && !NamesStateFile(name);
}

bool IsCurrent(const std::string& path, const ListedFile& listed) {
    crypto::Hash sha256(crypto::HashKind::Sha256);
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

}  // namespace

void ProcessVerifiedLine(Console& console, const VerifiedList& list, std::size_t index, const std::string& folder,
                         StaleFileSweep& sweep) {
    const std::string& line = list.Lines()[index];
    const std::string name = TextAfter(line, "f=");
    const std::optional<ListedFile> listed = ParseListedFile(line);
    if (!listed) {
        console.Write("Downloading: " + ShownName(name) + " .. ");
        console.WriteLine("ERROR");
        return;
    }
    const bool written = WouldBeWritten(folder, name);
    if (written && IsCurrent(folder + name, *listed)) {
        console.Write("Up to date: " + ShownName(name));
        return;
    }

    console.Write("Downloading: " + ShownName(name) + " .. ");
    // The state file is refused like a name outside the folder.
    const std::string target = written ? SaveTarget(folder, name) : std::string();
    const std::string targetFolder = TargetFolderOf(target);
    // Only a file that would be written has a partial: what it holds is
    // trusted no more than the listed size and hash say at the end.
    const std::string partialName = target.empty() ? std::string() : platform::PartialFileName(PartialKey(*listed));
    // A compressed file travels as gzip= bytes, which inflate to its size.
    const bool compressed = listed->GzipSize.has_value();
    const std::int64_t wireSize = listed->GzipSize.value_or(listed->Size);
    int continuations = 0;
    bool fetchedAgain = false;
    for (;;) {
        std::optional<crypto::Hash> sha256(std::in_place, crypto::HashKind::Sha256);
        std::int64_t have = 0;
        if (!partialName.empty()) {
            // The partial's bytes are hashed again as they are read back (a
            // compressed one's are inflated again once the body continues it).
            have = ReadRegularFile(targetFolder + partialName, wireSize, [&](std::string_view piece) {
                if (!compressed) sha256->Update(piece);
            });
            if (have >= wireSize) {
                // Nothing left to ask for: not a partial of this file.
                platform::DeleteRegularFile(targetFolder + partialName);
                sha256.emplace(crypto::HashKind::Sha256);
            }
            if (have < 0 || have >= wireSize) have = 0;
        }
        // The bytes as they travel: the file itself, or its compressed
        // stream, which then inflates into a file of its own.
        FileDownload download(targetFolder, target, sweep);
        if (!partialName.empty()) download.ContinuePartial(partialName, have, wireSize);
        std::optional<FileDownload> inflatedFile;
        if (compressed) inflatedFile.emplace(targetFolder, target, sweep);
        FileDownload& file = compressed ? *inflatedFile : download;
        HashingSink hashing(file, sha256);
        std::optional<InflatingSink> inflating;
        if (compressed) inflating.emplace(download, hashing, wireSize, listed->Size);
        BodySink& body = compressed ? static_cast<BodySink&>(*inflating) : hashing;
        BodyWatch watch;
        watch.MaxBytes = wireSize;
        const std::string range = have > 0 ? "Range: bytes=" + std::to_string(have) + "-" : std::string();
        FetchStatus status;
        const bool fetched = Download(console, line, body, watch, range, &status);
        const std::int64_t total = download.Offset() + download.Size();
        if (fetched && !status.BodyOverLimit && download.Accepted()) {
            // A compressed file's inflated bytes, all of them inflated in this try.
            const std::int64_t fileSize = compressed ? file.Size() : total;
            if (total == wireSize && (!compressed || inflating->Ended()) && fileSize == listed->Size &&
                fileSize >= kSmallestAcceptedDownload && sha256->Finish() == listed->Sha256) {
                console.WriteLine("OK");
                console.Write("Updating: " + ShownName(name) + " .. ");
                SaveDownload(console, file);
                // The compressed bytes have served.
                if (compressed) download.Discard();
                return;
            }
            // Whole, and not the listed file: a continued one may owe that to
            // its partial, so it is fetched once more from its start.
            download.Discard();
            if (download.Continued() && !fetchedAgain) {
                fetchedAgain = true;
                continue;
            }
        } else if (compressed && download.Accepted() && inflating->Failed()) {
            // Not a stream that inflates to the file: a continued one may owe
            // that to its partial, which goes, and it is fetched from its start.
            download.Discard();
            if (download.Continued() && !fetchedAgain) {
                fetchedAgain = true;
                continue;
            }
        } else if (!partialName.empty() && download.Accepted() && status.BodyCut && download.Kept() && total > 0) {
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
        return;
    }
}

int RunVerifiedUpdate(Console& console, const std::string& updateServerHost, std::string_view publicKeys) {
    if (!crypto::StartCryptoLibrary()) throw std::runtime_error("the cryptography library cannot be started");
    const std::optional<std::vector<minisign::PublicKey>> keys = minisign::ParsePublicKeys(publicKeys);
    if (!keys) throw std::runtime_error("the built-in public key is not a minisign public key");

    console.WriteLine("Quenlit updater v1.1b");
    const std::string folder = ExecutableFolder(platform::ExecutablePath(), platform::FolderCutCharacters());
    StaleFileSweep sweep;
    sweep.AtStart(folder);
    console.Write("Getting update list .. ");
    const std::string listUrl = UpdateListUrl(updateServerHost);
    std::optional<VerifiedList> list;
    bool listOverLimit = false;
    std::optional<MemoryStream> body = FetchBounded(listUrl, kMaxListBytes, listOverLimit);
    if (body || listOverLimit) {
        bool signatureOverLimit = false;
        const std::optional<MemoryStream> signature =
            body ? FetchBounded(listUrl + ".minisig", kMaxSignatureBytes, signatureOverLimit) : std::nullopt;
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

    if (list) {
        RemoveUnlistedPartials(*list, folder);
        RunLineSteps(console, list->Lines().Count(),
                     [&](std::size_t index) { ProcessVerifiedLine(console, *list, index, folder, sweep); });
    }
    list.reset();
    return FinishRun(console);
}

}  // namespace quenlit
