#pragma once
// Whether enough keys of a set have signed a file: the list, or a key file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "minisign_format.h"

namespace quenlit {

// A signature file may take this much for each key of the set it is
// checked against.
inline constexpr std::int64_t kMaxSignatureBytesPerKey = 4096;

// The smallest timestamp among the counted signatures, when signatures by
// at least `threshold` distinct keys of `keys` verify over the BLAKE2b-512
// hash of `body` exactly as received (minisign's default form), each with
// its global signature over the trusted comment. A key counts once however
// many of its signatures verify; a signature by a key outside
// the set, or one that does not verify, is passed over. Every counted
// signature's trusted comment must carry a timestamp, name `fileName` and
// hold no expiry that `now` (Unix seconds) has reached, or the file is not
// trusted at all. Nothing otherwise, and for a threshold of 0. The crypto
// library must have been started.
std::optional<std::uint64_t> SignedByThreshold(std::string_view body, const std::vector<minisign::Signature>& signatures,
                                               const std::vector<minisign::PublicKey>& keys, std::size_t threshold,
                                               std::string_view fileName, std::uint64_t now,
                                               minisign::TrustedComment* firstCounted = nullptr);

}  // namespace quenlit
