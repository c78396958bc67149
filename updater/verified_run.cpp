#include "verified_run.h"

#include <optional>
#include <stdexcept>

#include "crypto.h"
#include "file_names.h"
#include "file_reading.h"
#include "http_client.h"
#include "listed_file.h"
#include "platform.h"
#include "update_run.h"
#include "update_state.h"

namespace quenlit {

namespace {

constexpr std::int64_t kSmallestAcceptedDownload = 6;

// Hashes the body on its way to the file, while the bytes are fresh in the cache.
class HashingSink : public BodySink {
public:
    HashingSink(BodySink& next, crypto::Hash& hash) : next_(next), hash_(hash) {}
    bool Begin(const HttpTransaction& response) override { return next_.Begin(response); }
    bool Write(std::string_view piece) override {
        hash_.Update(piece);
        return next_.Write(piece);
    }

private:
    BodySink& next_;
    crypto::Hash& hash_;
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
    FileDownload download(TargetFolderOf(target), target, sweep);
    crypto::Hash sha256(crypto::HashKind::Sha256);
    HashingSink hashing(download, sha256);
    BodyWatch watch;
    watch.MaxBytes = listed->Size;
    const bool fetched = Download(console, line, hashing, watch);
    if (!fetched || download.Size() != listed->Size || download.Size() < kSmallestAcceptedDownload ||
        sha256.Finish() != listed->Sha256) {
        console.WriteLine("ERROR");
        return;
    }
    console.WriteLine("OK");
    console.Write("Updating: " + ShownName(name) + " .. ");
    SaveDownload(console, download);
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
        RunLineSteps(console, list->Lines().Count(),
                     [&](std::size_t index) { ProcessVerifiedLine(console, *list, index, folder, sweep); });
    }
    list.reset();
    return FinishRun(console);
}

}  // namespace quenlit
