/*
 * Turns a request for a key file or its signature into one size-bounded download held in memory,
 * and keeps that download's status until the next fetch.
 */
#include "key_file_fetch.h"

#include "http_client.h"

namespace quenlit {

namespace {

// How a server says that there is no such file: object stores answer a
// missing object with 403.
bool SaysMissing(const FetchStatus& status) {
    return status.HeaderComplete &&
           (status.ResultCode == 404 || status.ResultCode == 403 || status.ResultCode == 410);
}

}  // namespace

WalkAnswer ServerKeyFiles::KeyFile(std::uint64_t version) {
    return Fetch(KeyFileName(version), kMaxKeyFileBytes, true);
}

// With mayBeMissing false, a 404 for a signature gives the default answer, not Missing.
WalkAnswer ServerKeyFiles::SignatureFile(std::uint64_t version, std::int64_t maxBytes) {
    return Fetch(KeyFileName(version) + ".minisig", maxBytes, false);
}

WalkAnswer ServerKeyFiles::Fetch(const std::string& name, std::int64_t maxBytes, bool mayBeMissing) {
    MemoryStream body;
    FetchStatus& status = last_;
    status = FetchStatus();
    const bool fetched = FetchUrlData(BuiltInUrl(host_, "/quenlit/" + name), body, &status, {},
                                      rules_.WatchFor(maxBytes, maxBytes), rules_.Proxies);
    // Comes before the success check, which a 404 would also fail, leaving an absent key file
    // indistinguishable from a failed fetch.
    if (mayBeMissing && SaysMissing(status)) return {WalkAnswer::Kind::Missing, {}};
    if (!fetched || !status.Succeeded() || status.BodyOverLimit) return {};
    return {WalkAnswer::Kind::Fetched, std::string(body.View())};
}

}  // namespace quenlit
