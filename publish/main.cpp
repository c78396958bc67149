// quenlit-publish: turns a folder into the signed list a verified updater
// installs from.

#include "crypto.h"
#include "list_lines.h"
#include "list_signature.h"
#include "options.h"
#include "platform.h"
#include "secret_key.h"
#include "source_folder.h"
#include "timestamp_rule.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quenlit::publish;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Far above any key or signature file; a larger one is something else.
constexpr std::uintmax_t kSmallFileLimit = 64u << 10;

class Failure : public std::exception {
public:
    Failure(std::string message, int code = kExitFailed) : message_(std::move(message)), code_(code) {}
    const char* what() const noexcept override { return message_.c_str(); }
    int Code() const { return code_; }

private:
    std::string message_;
    int code_;
};

void Tell(const std::string& line) { std::cerr << "quenlit-publish: " << line << '\n'; }

std::string ReadSmallFile(const fs::path& path, const char* what) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) throw Failure(Shown(path.string()) + ": cannot read the " + what + ": " + error.message());
    if (size > kSmallFileLimit) throw Failure(Shown(path.string()) + ": too large for a " + what);
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (!in || in.gcount() != static_cast<std::streamsize>(size))
        throw Failure(Shown(path.string()) + ": cannot read the " + what);
    return text;
}

std::uint64_t ClockSeconds() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The timestamp the new list gets: greater than the one of a list already
// signed there, which installed updaters may have accepted.
std::uint64_t NewTimestamp(const fs::path& oldSignature) {
    std::error_code error;
    std::optional<std::uint64_t> previous;
    if (fs::exists(oldSignature, error)) {
        previous = SignedTimestamp(ReadSmallFile(oldSignature, "signature file"));
        if (!previous)
            throw Failure(Shown(oldSignature.string()) +
                          ": holds no timestamp to follow; move it away to start a new series of lists");
    }
    const std::optional<std::uint64_t> next = NextTimestamp(ClockSeconds(), previous);
    if (!next) throw Failure(Shown(oldSignature.string()) + ": its timestamp cannot be followed by a greater one");
    return *next;
}

// Written beside its target first, so that a failure leaves the old file as
// it was.
class StagedFile {
public:
    StagedFile(const fs::path& folder, fs::path target, const std::string& bytes)
        : file_((folder / "").string()), target_(std::move(target)) {
        if (!file_.IsOpen()) throw Failure(Shown(target_.string()) + ": cannot create a file beside it");
        file_.TakePermissionsOf(target_.string());
        if (!file_.WriteAll(bytes.data(), bytes.size()) || !file_.Close())
            throw Failure(Shown(target_.string()) + ": cannot be written");
    }
    void MoveIntoPlace() {
        if (!file_.MoveOnto(target_.string())) throw Failure(Shown(target_.string()) + ": cannot be replaced");
    }

private:
    quenlit::platform::TemporaryFile file_;
    fs::path target_;
};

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

int Publish(const Options& options) {
    const BaseUrl base = CheckBaseUrl(options.baseUrl);
    if (!base.refusal.empty()) throw Failure("--base-url " + Shown(options.baseUrl) + ": " + base.refusal, kExitUsage);
    const fs::path source(options.source);
    const fs::path output(options.output);
    std::error_code error;
    if (!fs::is_directory(source, error)) throw Failure(Shown(options.source) + ": not a folder");
    if (fs::exists(output, error) && !fs::is_directory(output, error))
        throw Failure(Shown(options.output) + ": not a folder");

    if (!quenlit::crypto::StartCryptoLibrary()) throw Failure("the crypto library does not start");
    std::string keyError;
    const std::optional<SecretKey> key = ParseSecretKey(ReadSmallFile(options.secretKey, "secret key"), keyError);
    if (!key) throw Failure(Shown(options.secretKey) + ": " + keyError);

    // What a killed run left in the output folder goes first: when that is
    // the source folder, its temporary files are nothing to publish.
    if (fs::is_directory(output, error)) quenlit::platform::RemoveStaleFiles((output / "").string());
    SourceFolder folder = ReadSourceFolder(source, output);
    if (!folder.problems.empty()) {
        for (const std::string& problem : folder.problems) Tell("refused " + problem);
        throw Failure("nothing written: " + std::to_string(folder.problems.size()) + " file(s) cannot be published");
    }
    if (!HashFiles(source, folder.files, keyError)) throw Failure(keyError);
    const std::size_t count = folder.files.size();
    const std::string list = BuildList(base.text, std::move(folder.files));
    if (list.size() > kListLimitBytes)
        throw Failure("the list would take " + std::to_string(list.size()) +
                      " bytes, more than the 16 MiB an updater accepts");

    const fs::path listPath = output / "files.txt";
    const fs::path signaturePath = output / "files.txt.minisig";
    const std::uint64_t timestamp = NewTimestamp(signaturePath);
    std::optional<std::uint64_t> expires;
    if (options.expiresInDays) {
        expires = ExpiryAfter(timestamp, *options.expiresInDays);
        if (!expires) throw Failure("the timestamp " + std::to_string(timestamp) + " leaves no room for an expiry");
    }
    const std::optional<std::string> signature = SignList(*key, list, timestamp, expires);
    if (!signature) throw Failure(Shown(options.secretKey) + ": the key does not sign (its halves do not match)");

    for (const std::string& subfolder : folder.subfolders)
        Tell("note: the files in " + Shown(subfolder) + " install only where the folder " + Shown(subfolder) +
             " exists beside the updater");

    fs::create_directories(output, error);
    if (error) throw Failure(Shown(options.output) + ": cannot be made: " + error.message());
    StagedFile stagedList(output, listPath, list);
    StagedFile stagedSignature(output, signaturePath, *signature);
    // Between these two moves the folder holds a list and a signature that
    // do not match: an updater asking then trusts neither and installs nothing.
    stagedList.MoveIntoPlace();
    stagedSignature.MoveIntoPlace();
    std::cout << "quenlit-publish: " << count << " file(s) in " << listPath.string() << ", signed by key "
              << KeyIdText(key->KeyId()) << " at timestamp " << timestamp;
    if (expires) std::cout << ", expires at " << *expires;
    std::cout << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
        std::string usageError;
        const Options options = ParseOptions(arguments, usageError);
        if (!usageError.empty()) {
            Tell(usageError + " (see --help)");
            return kExitUsage;
        }
        if (options.help) {
            std::cout << UsageText() << std::flush;
            return std::cout ? 0 : kExitFailed;
        }
        const int code = Publish(options);
        std::cout.flush();
        return std::cout ? code : kExitFailed;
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
