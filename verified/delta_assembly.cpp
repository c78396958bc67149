/*
 * Plans the range requests for a new file, then writes that file strictly front to back. BeginPart
 * first copies the old pieces lying before the part, PartBytes passes the fetched bytes on, and
 * Finish copies what follows the last part. The position is kept between calls, so parts must come
 * whole and in piece order. A failure in a part is remembered and makes the later calls fail too.
 */
#include "delta_assembly.h"

#include <string>
#include <utility>

namespace quenlit {

namespace {

// The old file is copied in pieces of this size.
constexpr std::size_t kCopyPiece = 64 * 1024;

std::size_t Digits(std::int64_t value) { return std::to_string(value).size(); }

}  // namespace

std::vector<std::vector<FilePiece>> GroupFetches(const std::vector<FilePiece>& pieces, bool oneEach) {
    std::vector<std::vector<FilePiece>> groups;
    // "Range: bytes=" and what each range adds: "a-b" and a comma.
    constexpr std::size_t kLineStart = 13;
    std::size_t lineLength = 0;
    for (const FilePiece& piece : pieces) {
        if (!piece.Fetched()) continue;
        // A piece of 500 bytes at 1000 adds "1000-1499,", which is 10 characters.
        const std::size_t length = Digits(piece.Offset) + 1 + Digits(piece.Offset + piece.Length - 1) + 1;
        if (groups.empty() || oneEach || groups.back().size() == kRangesPerRequest ||
            lineLength + length > kLongestRangeLine) {
            groups.emplace_back();
            lineLength = kLineStart;
        }
        groups.back().push_back(piece);
        lineLength += length;
    }
    return groups;
}

DeltaAssembly::DeltaAssembly(std::vector<FilePiece> pieces, OldReader old, Output out)
    : pieces_(std::move(pieces)), old_(std::move(old)), out_(std::move(out)) {}

bool DeltaAssembly::CopyOldUpTo(std::int64_t offset) {
    std::string buffer;
    while (next_ < pieces_.size() && pieces_[next_].Offset < offset) {
        const FilePiece& piece = pieces_[next_];
        // This fetched piece was passed over; copying on would put the later bytes in the wrong
        // place.
        if (piece.Fetched()) return false;
        buffer.resize(kCopyPiece);
        for (std::int64_t done = 0; done < piece.Length;) {
            // A piece of 150,000 bytes is copied as 65,536, 65,536 and 18,928.
            const auto size = static_cast<std::size_t>(
                piece.Length - done < static_cast<std::int64_t>(kCopyPiece) ? piece.Length - done : kCopyPiece);
            if (!old_(piece.OldOffset + done, size, buffer.data()) || !out_(std::string_view(buffer.data(), size)))
                return false;
            done += static_cast<std::int64_t>(size);
            written_ += static_cast<std::int64_t>(size);
        }
        ++next_;
    }
    return true;
}

bool DeltaAssembly::BeginPart(std::int64_t first, std::int64_t last) {
    // The assignment in the return records the failure and yields false. A part that is still
    // short of bytes also blocks the next one.
    if (failed_ || partLeft_ != 0 || !CopyOldUpTo(first) || next_ == pieces_.size()) return !(failed_ = true);
    const FilePiece& piece = pieces_[next_];
    if (!piece.Fetched() || piece.Offset != first || piece.Offset + piece.Length - 1 != last) return !(failed_ = true);
    partLeft_ = piece.Length;
    ++next_;
    return true;
}

bool DeltaAssembly::PartBytes(std::string_view bytes) {
    // The size is tested before the output is called, so a chunk that is too long writes nothing;
    // with no part begun, a single byte is already too many.
    if (failed_ || static_cast<std::int64_t>(bytes.size()) > partLeft_ || !out_(bytes)) return !(failed_ = true);
    partLeft_ -= static_cast<std::int64_t>(bytes.size());
    written_ += static_cast<std::int64_t>(bytes.size());
    return true;
}

bool DeltaAssembly::Finish() {
    if (failed_ || partLeft_ != 0) return false;
    const std::int64_t end = pieces_.empty() ? 0 : pieces_.back().Offset + pieces_.back().Length;
    // A fetched piece that never began makes the copy fail; an empty piece list ends at 0 and
    // succeeds.
    return CopyOldUpTo(end) && next_ == pieces_.size();
}

}  // namespace quenlit
