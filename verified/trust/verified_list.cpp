#include "verified_list.h"

#include <string>

#include "joined_signatures.h"
#include "key_threshold.h"

namespace quenlit {

std::int64_t ListSignatureBound(const KeySet& keys) {
    return kMaxSignatureBytesPerKey * static_cast<std::int64_t>(keys.Keys.size());
}

std::optional<VerifiedList> TrustList(std::string_view body, std::string_view signatureFile, const KeySet& keys,
                                      std::optional<std::uint64_t> greatestAccepted, std::uint64_t now) {
    if (body.size() > static_cast<std::size_t>(kMaxListBytes) ||
        signatureFile.size() > static_cast<std::size_t>(ListSignatureBound(keys)))
        return std::nullopt;
    const std::optional<std::vector<minisign::Signature>> signatures = minisign::ParseJoinedSignatures(signatureFile);
    if (!signatures) return std::nullopt;
    // The mirrors as a signature that counted names them.
    minisign::TrustedComment comment;
    const std::optional<std::uint64_t> timestamp =
        SignedByThreshold(body, *signatures, keys.Keys, keys.Threshold, kListFileName, now, &comment);
    if (!timestamp || (greatestAccepted && *timestamp < *greatestAccepted)) return std::nullopt;
    StringList lines;
    // Checked over the bytes as received; a byte-order mark in front, as
    // editors write one, is no part of the first line.
    lines.SetText(WithoutByteOrderMark(body));
    return VerifiedList(std::move(lines), *timestamp, std::move(comment));
}

std::vector<std::string> VerifiedList::MirrorCopies(const std::string& line) const {
    std::vector<std::string> copies;
    if (base_.empty() || line.size() <= base_.size() || !line.starts_with(base_) || line[base_.size()] != '/')
        return copies;
    for (const std::string& mirror : mirrors_) copies.push_back(mirror + line.substr(base_.size()));
    return copies;
}

}  // namespace quenlit
