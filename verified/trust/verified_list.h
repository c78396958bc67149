#pragma once
// The one place that decides whether an update list is trusted. A
// VerifiedList can only come from TrustList, and the per-line code of a
// verified run takes nothing else, so no byte that failed the checks can
// reach a save through a forgotten test.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key_file.h"
#include "minisign_format.h"
#include "signed_list.h"
#include "text_util.h"

namespace quenlit {

class VerifiedList {
public:
    const StringList& Lines() const { return lines_; }
    // The signed timestamp, which the installation keeps as its newest.
    std::uint64_t Timestamp() const { return timestamp_; }
    // The copies of a line's file under the signed mirror bases, in their
    // order: for a line that starts with the signed base and "/", each
    // mirror with the rest of the line; none for any other line.
    std::vector<std::string> MirrorCopies(const std::string& line) const;

private:
    VerifiedList(StringList lines, std::uint64_t timestamp, minisign::TrustedComment comment)
        : lines_(std::move(lines)), timestamp_(timestamp), base_(std::move(comment.Base)),
          mirrors_(std::move(comment.Mirrors)) {}
    friend std::optional<VerifiedList> TrustList(std::string_view, std::string_view, const KeySet&,
                                                 std::optional<std::uint64_t>, std::uint64_t);

    StringList lines_;
    std::uint64_t timestamp_;
    std::string base_;
    std::vector<std::string> mirrors_;
};

// The signature file of the list may take 4 KiB for each key of the set.
std::int64_t ListSignatureBound(const KeySet& keys);

// The list's lines when all of this holds: the signature file is one or
// more signatures in minisign's format, within its bound; signatures by at
// least the set's threshold of its keys verify over the list's body exactly
// as received (see SignedByThreshold), each with a trusted comment that
// names the signed list's file and holds no expiry that `now` (Unix
// seconds) has reached; the smallest of their timestamps, which becomes the
// list's, is not below `greatestAccepted`. Nothing otherwise. The crypto
// library must have been started.
std::optional<VerifiedList> TrustList(std::string_view body, std::string_view signatureFile, const KeySet& keys,
                                      std::optional<std::uint64_t> greatestAccepted, std::uint64_t now);

}  // namespace quenlit
