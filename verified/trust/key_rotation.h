#pragma once
// The walk from the trusted key set to the newest one the server offers:
// "keys-<N+1>.txt" is taken when the keys of set N sign it to their
// threshold, its own keys sign it to its own, and it says it is N+1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "key_file.h"

namespace quenlit {

// A run takes at most this many steps; the next run goes on from there.
inline constexpr int kMaxRotationSteps = 32;

// What the server gave for a file of the walk.
struct WalkAnswer {
    enum class Kind {
        Missing,  // 404, 403 (as object stores answer) or 410: no next set
        Fetched,  // a whole 2xx body within its bound
        Failed,   // anything else
    };
    Kind Outcome = Kind::Failed;
    std::string Bytes;
};

// Where the walk's files come from; the run's is the update server.
class KeyFileSource {
public:
    virtual ~KeyFileSource() = default;
    // "keys-<version>.txt", at most kMaxKeyFileBytes.
    virtual WalkAnswer KeyFile(std::uint64_t version) = 0;
    // "keys-<version>.txt.minisig", at most `maxBytes`.
    virtual WalkAnswer SignatureFile(std::uint64_t version, std::int64_t maxBytes) = 0;
};

// The bound of a step's signature file: 4 KiB for each distinct key of the
// two sets, which may both sign it.
std::int64_t StepSignatureBound(const KeySet& current, const KeySet& next);

// The key file's signed timestamp when `next`, parsed from `keyFile`, may
// follow `current`: its version is exactly one more, and the signatures of
// `signatureFile` over the key file's bytes reach both thresholds, each with
// a trusted comment that names the key file and has not expired at `now`.
// The timestamp is the smallest of the counted signatures', as a list's is.
// Nothing when the step may not be taken.
std::optional<std::uint64_t> StepTimestamp(const KeySet& current, const KeySet& next, std::string_view keyFile,
                                           std::string_view signatureFile, std::uint64_t now);

// Where a walk ended: the newest set reached and, when it took a step, the
// signed timestamp of the key file that brought that set.
struct WalkEnd {
    KeySet Keys;
    std::optional<std::uint64_t> KeyFileTimestamp;
};

// The newest set reached from `trusted`, one step after the other, up to
// kMaxRotationSteps; `trusted` itself when there is no next set. Nothing
// when any step is refused: an answer that is neither a missing file nor a
// good one, a key file or signature that does not pass, a version that is
// not the next. A missing key file's signature is not asked for; a missing
// signature file is refused.
std::optional<WalkEnd> WalkKeyRotation(KeySet trusted, KeyFileSource& source, std::uint64_t now);

}  // namespace quenlit
