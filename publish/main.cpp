// quenlit-publish: turns a folder into the signed list a verified updater
// installs from.

#include "crypto.h"
#include "files.h"
#include "gzip_twins.h"
#include "index_twins.h"
#include "base_url.h"
#include "key_file.h"
#include "key_rotation_files.h"
#include "list_signature.h"
#include "options.h"
#include "publish_platform.h"
#include "secret_key.h"
#include "signed_list.h"
#include "source_folder.h"
#include "timestamp_rule.h"

#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quenlit::publish;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Far above any key or signature file; a larger one is something else.
constexpr long long kSmallFileLimit = 64 << 10;
// How long a run waits for another one writing into the same folder.
constexpr int kLockWaitMilliseconds = 5000;
constexpr const char* kKeyDoesNotSign = "the key does not sign (its halves do not match)";

class Failure : public std::exception {
public:
    Failure(std::string message, int code = kExitFailed) : message_(std::move(message)), code_(code) {}
    const char* what() const noexcept override { return message_.c_str(); }
    int Code() const { return code_; }

private:
    std::string message_;
    int code_;
};

void Tell(const std::string& line) { system::WriteError("quenlit-publish: " + line + "\n"); }

std::string ReadSmallFile(const std::string& path, const char* what) {
    system::InputFile in(path);
    if (!in.IsOpen()) throw Failure(Shown(path) + ": cannot read the " + what + ": " + in.Error());
    const long long size = in.Size();
    if (size < 0) throw Failure(Shown(path) + ": cannot read the " + what + ": not a file");
    if (size > kSmallFileLimit) throw Failure(Shown(path) + ": too large for a " + what);
    std::string text(static_cast<std::size_t>(size), '\0');
    std::size_t at = 0;
    while (at < text.size()) {
        const long long got = in.Read(text.data() + at, text.size() - at);
        if (got <= 0) throw Failure(Shown(path) + ": cannot read the " + what);
        at += static_cast<std::size_t>(got);
    }
    return text;
}

// The clock, read once for the timestamp and the expiry; a clock that cannot
// be read, or was never set, signs nothing.
std::uint64_t Clock() {
    const std::uint64_t now = quenlit::files::ClockSeconds();
    if (now == 0) throw Failure("the clock cannot be read; nothing written");
    if (now < kEarliestClock)
        throw Failure("the clock reads " + UtcDate(now) + ", before 2000: it is not set; nothing written");
    return now;
}

// The timestamp the new list gets: greater than the one of a list already
// signed there, which installed updaters may have accepted.
std::uint64_t NewTimestamp(const std::string& oldSignature, std::uint64_t now) {
    std::optional<std::uint64_t> previous;
    if (system::KindOf(oldSignature) != system::EntryKind::Missing) {
        std::string found;
        previous = SignedTimestamp(ReadSmallFile(oldSignature, "signature file"), found);
        if (!previous)
            throw Failure(Shown(oldSignature) + ": the timestamp to follow cannot be read: " + found +
                          "; nothing written (mend the file, or move it away to start a new series of lists)");
    }
    const std::optional<std::uint64_t> next = NextTimestamp(now, previous);
    if (!next) throw Failure(Shown(oldSignature) + ": its timestamp cannot be followed by a greater one");
    return *next;
}

// Written beside its target first, so that a failure leaves the old file as
// it was.
class StagedFile {
public:
    StagedFile(const std::string& folder, std::string target, const std::string& bytes)
        : file_(folder), target_(std::move(target)) {
        if (!file_.IsOpen()) throw Failure(Shown(target_) + ": cannot create a file beside it");
        file_.TakePermissionsOf(target_);
        if (!file_.WriteAll(bytes.data(), bytes.size()) || !file_.Close())
            throw Failure(Shown(target_) + ": cannot be written");
    }
    void MoveIntoPlace() {
        if (!file_.MoveOnto(target_)) throw Failure(Shown(target_) + ": cannot be replaced");
    }

private:
    system::StagedFile file_;
    std::string target_;
};

// The output folder's lock, waited for; a run that cannot have it fails.
std::unique_ptr<system::FolderLock> LockFolder(const std::string& folder) {
    auto lock = std::make_unique<system::FolderLock>(folder, kLockWaitMilliseconds);
    if (lock->Held()) return lock;
    if (!lock->Error().empty()) throw Failure(Shown(folder) + ": cannot be locked: " + lock->Error());
    throw Failure(Shown(folder) + ": another quenlit-publish run is writing there (waited " +
                  std::to_string(kLockWaitMilliseconds / 1000) + " seconds); nothing written");
}

std::string KeyIdText(const std::string& keyId) {
    // As minisign shows it: the id's bytes as one little-endian number.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (auto byte = keyId.rbegin(); byte != keyId.rend(); ++byte) {
        text += kDigits[static_cast<unsigned char>(*byte) >> 4];
        text += kDigits[static_cast<unsigned char>(*byte) & 15];
    }
    return text;
}

// "key <id>", or "keys <id>, <id>" for several.
std::string KeyIdsText(const std::vector<SecretKey>& keys) {
    std::string text = keys.size() == 1 ? "key " : "keys ";
    for (std::size_t i = 0; i < keys.size(); ++i) text += (i ? ", " : "") + KeyIdText(keys[i].KeyId());
    return text;
}

// The secret keys of the files, each tried once before anything is written
// (a list is signed only under the output folder's lock, which may have to
// make the folder); none may be given twice, as it would count once.
std::vector<SecretKey> ReadSecretKeys(const std::vector<std::string>& files) {
    std::vector<SecretKey> keys;
    for (const std::string& file : files) {
        std::string keyError;
        std::optional<SecretKey> key = ParseSecretKey(ReadSmallFile(file, "secret key"), keyError);
        if (!key) throw Failure(Shown(file) + ": " + keyError);
        if (!SignList(*key, {}, 0)) throw Failure(Shown(file) + ": " + kKeyDoesNotSign);
        for (const SecretKey& earlier : keys)
            if (earlier.KeyId() == key->KeyId() || earlier.PublicKey() == key->PublicKey())
                throw Failure(Shown(file) + ": the key " + KeyIdText(key->KeyId()) + " is given twice");
        keys.push_back(std::move(*key));
    }
    return keys;
}

int Publish(const Options& options) {
    const BaseUrl base = CheckBaseUrl(options.baseUrl);
    if (!base.refusal.empty()) throw Failure("--base-url " + Shown(options.baseUrl) + ": " + base.refusal, kExitUsage);
    std::vector<std::string> mirrors;
    for (const std::string& given : options.mirrors) {
        const BaseUrl mirror = CheckBaseUrl(given);
        if (!mirror.refusal.empty()) throw Failure("--mirror " + Shown(given) + ": " + mirror.refusal, kExitUsage);
        mirrors.push_back(mirror.text);
    }
    const std::string& source = options.source;
    const std::string& output = options.output;
    if (system::KindOf(source) != system::EntryKind::Folder) throw Failure(Shown(source) + ": not a folder");
    const system::EntryKind outputKind = system::KindOf(output);
    if (outputKind != system::EntryKind::Missing && outputKind != system::EntryKind::Folder)
        throw Failure(Shown(output) + ": not a folder");

    const std::uint64_t now = Clock();
    if (!quenlit::crypto::StartCryptoLibrary()) throw Failure("the crypto library does not start");
    const std::vector<SecretKey> keys = ReadSecretKeys(options.secretKeys);

    // An output folder that is there is held from here on: it may be the
    // source, and what a killed run left in it goes first. One that is not
    // there is made, and held, only once the list is ready.
    std::unique_ptr<system::FolderLock> lock;
    if (outputKind == system::EntryKind::Folder) {
        lock = LockFolder(output);
        system::RemoveOwnLeftovers(output);
    }
    SourceFolder folder = ReadSourceFolder(source, output);
    UseGzipTwins(source, folder.files, folder.problems);
    TakeOutIndexTwins(folder.files, folder.problems);
    if (folder.problems.empty()) folder.problems = HashFiles(source, folder.files);
    IndexTwins indexTwins;
    if (folder.problems.empty()) folder.problems = indexTwins.Make(source, folder.files);
    if (!folder.problems.empty()) {
        for (const std::string& problem : folder.problems) Tell("refused " + problem);
        throw Failure("nothing written: " + std::to_string(folder.problems.size()) +
                      " file(s) or folder(s) cannot be published");
    }
    const std::size_t count = folder.files.size();
    const std::string list = BuildList(base.text, std::move(folder.files));
    if (list.size() > static_cast<std::size_t>(quenlit::kMaxListBytes))
        throw Failure("the list would take " + std::to_string(list.size()) + " bytes, more than the " +
                      std::to_string(quenlit::kMaxListBytes >> 20) + " MiB an updater accepts");

    for (const std::string& subfolder : folder.subfolders)
        Tell("note: the files in " + Shown(subfolder) + " install only where the folder " + Shown(subfolder) +
             " exists beside the updater");

    if (!lock) {
        std::string error;
        if (!system::MakeFolders(output, error)) throw Failure(Shown(output) + ": cannot be made: " + error);
        lock = LockFolder(output);
    }
    // Under the lock, so that of two runs the later one follows the list of
    // the earlier one.
    const std::string listPath = system::ChildPath(output, quenlit::kListFileName);
    const std::string signaturePath = system::ChildPath(output, quenlit::kSignatureFileName);
    const std::uint64_t timestamp = NewTimestamp(signaturePath, now);
    // The timestamp follows the list signed before, which may have been
    // signed by a clock far ahead; the expiry counts from the clock all the
    // same, or it would lie as far ahead and protect from nothing.
    constexpr std::uint64_t kSecondsPerDay = 86400;
    if (timestamp - now > kSecondsPerDay)
        Tell("note: the timestamp " + UtcDate(timestamp) + " follows the list signed before and is ahead of the clock " +
             UtcDate(now));
    std::optional<std::uint64_t> expires;
    if (options.expiresInDays) {
        expires = ExpiryAfter(now, *options.expiresInDays);
        if (!expires) throw Failure("the clock " + std::to_string(now) + " leaves no room for an expiry");
        if (*expires <= timestamp)
            throw Failure("the expiry " + UtcDate(*expires) + " would not come after the timestamp " +
                          UtcDate(timestamp) + "; nothing written");
    }
    // One signature for each key, joined in the order given.
    std::string signature;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::optional<std::string> one = SignList(keys[i], list, timestamp, expires, base.text, mirrors);
        if (!one) throw Failure(Shown(options.secretKeys[i]) + ": " + kKeyDoesNotSign);
        signature += *one;
    }

    StagedFile stagedList(output, listPath, list);
    StagedFile stagedSignature(output, signaturePath, signature);
    // The indexes first: a list never names one that is not there yet.
    std::string twinNotMoved;
    if (!indexTwins.MoveIntoPlace(twinNotMoved)) throw Failure(Shown(twinNotMoved) + ": cannot be replaced");
    // Between these two moves the folder holds a list and a signature that
    // do not match: an updater asking then trusts neither and installs nothing.
    stagedList.MoveIntoPlace();
    stagedSignature.MoveIntoPlace();
    if (!system::WriteOutput("quenlit-publish: " + std::to_string(count) + " file(s) in " + listPath +
                             ", signed by " + KeyIdsText(keys) + " at timestamp " +
                             std::to_string(timestamp) +
                             (expires ? ", expires at " + std::to_string(*expires) : std::string()) + "\n"))
        return kExitFailed;
    return 0;
}

// rotate: the next key file and its signatures, one for each given key.
int Rotate(const Options& options) {
    const std::string& output = options.output;
    const system::EntryKind outputKind = system::KindOf(output);
    if (outputKind != system::EntryKind::Missing && outputKind != system::EntryKind::Folder)
        throw Failure(Shown(output) + ": not a folder");
    if (!quenlit::crypto::StartCryptoLibrary()) throw Failure("the crypto library does not start");
    const std::vector<SecretKey> keys = ReadSecretKeys(options.secretKeys);

    std::optional<quenlit::KeySet> current;
    if (!options.keys.empty()) {
        current = quenlit::ParseKeyFile(ReadSmallFile(options.keys, "key file"));
        if (!current) throw Failure(Shown(options.keys) + ": not a key file (keys-<N>.txt as quenlit-publish writes it)");
    }
    if (current && current->Version == std::numeric_limits<std::uint64_t>::max())
        throw Failure(Shown(options.keys) + ": no version can follow it");
    std::string error;
    // A set that follows none may start at a later version: the set of a
    // new build after a lost key, which no earlier set can sign.
    const std::optional<quenlit::KeySet> next =
        ParseNextSet(ReadSmallFile(options.next, "key set"),
                     current ? std::optional<std::uint64_t>(current->Version + 1) : std::nullopt, error);
    if (!next) throw Failure(Shown(options.next) + ": " + error);
    const std::uint64_t version = next->Version;
    const std::string refusal = RotationRefusal(current, *next, keys);
    if (!refusal.empty()) throw Failure(refusal + "; nothing written");

    const std::string text = quenlit::KeyFileText(*next);
    const std::string comment = KeyFileComment(Clock(), version);
    std::string signature;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::optional<std::string> one = SignFile(keys[i], text, comment);
        if (!one) throw Failure(Shown(options.secretKeys[i]) + ": " + kKeyDoesNotSign);
        signature += *one;
    }
    if (outputKind == system::EntryKind::Missing) {
        if (!system::MakeFolders(output, error)) throw Failure(Shown(output) + ": cannot be made: " + error);
    }
    const std::unique_ptr<system::FolderLock> lock = LockFolder(output);
    const std::string name = quenlit::KeyFileName(version);
    const std::string keyPath = system::ChildPath(output, name);
    // A published key file may have been taken by updaters already.
    if (system::KindOf(keyPath) != system::EntryKind::Missing)
        throw Failure(Shown(keyPath) + ": is there already; nothing written");
    StagedFile stagedKeys(output, keyPath, text);
    StagedFile stagedSignature(output, system::ChildPath(output, name + ".minisig"), signature);
    // The signature first: a key file is never served without it.
    stagedSignature.MoveIntoPlace();
    stagedKeys.MoveIntoPlace();
    // A new installation need not walk the chain from its start: a build
    // made at this set starts here.
    if (!system::WriteOutput("quenlit-publish: key set version " + std::to_string(version) + ", " +
                             std::to_string(next->Keys.size()) + " key(s), threshold " +
                             std::to_string(next->Threshold) + ", in " + keyPath + ", signed by " + KeyIdsText(keys) +
                             "\nquenlit-publish: a build at this set takes " + BuildSettingsOf(*next) + "\n"))
        return kExitFailed;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> given = system::Arguments(argc, argv);
        const std::vector<std::string_view> arguments(given.begin(), given.end());
        std::string usageError;
        const Options options = ParseOptions(arguments, usageError);
        if (!usageError.empty()) {
            Tell(usageError + " (see --help)");
            return kExitUsage;
        }
        if (options.help) return system::WriteOutput(UsageText()) ? 0 : kExitFailed;
        return options.rotate ? Rotate(options) : Publish(options);
    } catch (const Failure& failure) {
        Tell(failure.what());
        return failure.Code();
    } catch (const std::bad_alloc&) {
        Tell("out of memory");
    } catch (const std::exception& exception) {
        Tell(exception.what());
    }
    return kExitFailed;
}
