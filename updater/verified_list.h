#pragma once
// The one place that decides whether an update list is trusted. A
// VerifiedList can only come from TrustList, and the per-line code of a
// verified run takes nothing else, so no byte that failed the checks can
// reach a save through a forgotten test.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "minisign_format.h"
#include "text_util.h"

namespace quenlit {

// Bounds of what is fetched before anything is trusted.
inline constexpr std::int64_t kMaxListBytes = std::int64_t{16} << 20;
inline constexpr std::int64_t kMaxSignatureBytes = 4096;
// The file name the trusted comment must give.
inline constexpr std::string_view kSignedListName = "files.txt";

class VerifiedList {
public:
    const StringList& Lines() const { return lines_; }
    // The signed timestamp, which the installation keeps as its newest.
    std::uint64_t Timestamp() const { return timestamp_; }

private:
    VerifiedList(StringList lines, std::uint64_t timestamp) : lines_(std::move(lines)), timestamp_(timestamp) {}
    friend std::optional<VerifiedList> TrustList(std::string_view, std::string_view,
                                                 const std::vector<minisign::PublicKey>&,
                                                 std::optional<std::uint64_t>, std::uint64_t);

    StringList lines_;
    std::uint64_t timestamp_;
};

// The list's lines when all of this holds: the signature file is well
// formed; one of the keys has its key id and verifies its signature over the
// list's body exactly as received (or over the body's BLAKE2b-512 hash, in
// minisign's default form) and its global signature over the signature and
// the trusted comment; the trusted comment names the signed list's file and a
// timestamp not below `greatestAccepted`, and an expiry that it holds lies
// after `now` (Unix seconds). Nothing otherwise. The crypto library must have
// been started.
std::optional<VerifiedList> TrustList(std::string_view body, std::string_view signatureFile,
                                      const std::vector<minisign::PublicKey>& keys,
                                      std::optional<std::uint64_t> greatestAccepted, std::uint64_t now);

// The machine's clock in Unix seconds; 0 for a clock set before 1970.
std::uint64_t ClockSeconds();

}  // namespace quenlit
