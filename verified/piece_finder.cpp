#include "piece_finder.h"

#include <algorithm>

namespace quenlit {

namespace {

// Spreads the weak sum's bits over the whole key (an odd multiplier, so no
// two sums share a key).
inline std::uint32_t KeyOf(std::uint32_t weak) { return weak * 0x9e3779b1u; }

int BitsFor(std::size_t count) {
    int bits = 1;
    while ((std::size_t{1} << bits) < count) ++bits;
    return bits;
}

// Bytes taken in at once beyond the window.
constexpr std::size_t kScanSlice = 256 * 1024;
// Filter bits per bucket: about one in 64 of the offsets without a block
// pass the filter.
constexpr int kFilterBitsPerBucket = 6;

std::string_view Bytes(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

PieceFinder::PieceFinder(const BlockIndex& index)
    : index_(index),
      blockSize_(index.BlockSize),
      fullBlocks_(static_cast<std::size_t>(index.FileSize / index.BlockSize)),
      shortLast_(index.FileSize % index.BlockSize != 0),
      found_(index.Blocks.size(), -1),
      bufferLimit_(index.BlockSize + std::max<std::size_t>(index.BlockSize, kScanSlice)),
      roller_(index.BlockSize) {
    const int bucketBits = BitsFor(fullBlocks_);
    bucketShift_ = 32 - bucketBits;
    filterShift_ = bucketShift_ - kFilterBitsPerBucket;
    filter_.assign((std::size_t{1} << (bucketBits + kFilterBitsPerBucket)) / 64, 0);
    entries_.reserve(fullBlocks_);
    for (std::size_t block = 0; block < fullBlocks_; ++block) {
        const std::uint32_t key = KeyOf(index.Blocks[block].Weak);
        entries_.push_back(Entry{key, static_cast<std::uint32_t>(block)});
        const std::uint32_t slice = key >> filterShift_;
        filter_[slice / 64] |= std::uint64_t{1} << (slice % 64);
    }
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.Key != b.Key ? a.Key < b.Key : a.Block < b.Block; });
    bucketStarts_.assign((std::size_t{1} << bucketBits) + 1, 0);
    for (const Entry& entry : entries_) ++bucketStarts_[(entry.Key >> bucketShift_) + 1];
    for (std::size_t i = 1; i < bucketStarts_.size(); ++i) bucketStarts_[i] += bucketStarts_[i - 1];
    bucketEnds_.assign(bucketStarts_.begin() + 1, bucketStarts_.end());
    unfound_ = fullBlocks_;
    buffer_.reserve(bufferLimit_);
    // The short last block where it stood, at the start of a file of one block.
    if (shortLast_) lastBlockCandidates_.push_back(0);
}

void PieceFinder::MarkFound(std::size_t block, std::int64_t oldOffset) {
    if (found_[block] < 0) found_[block] = oldOffset;
    // The short last block may follow the block before it there too.
    if (shortLast_ && block + 2 == index_.Blocks.size() && found_.back() < 0)
        lastBlockCandidates_.push_back(oldOffset + static_cast<std::int64_t>(blockSize_));
}

void PieceFinder::Match(std::size_t at, std::uint32_t weak) {
    const std::uint32_t key = KeyOf(weak);
    const std::size_t bucket = key >> bucketShift_;
    bool summed = false;
    StrongSumBytes strong{};
    for (std::uint32_t i = bucketStarts_[bucket]; i < bucketEnds_[bucket];) {
        const Entry entry = entries_[i];
        if (entry.Key != key) {
            ++i;
            continue;
        }
        if (!summed) {
            strong = StrongSum(Bytes(buffer_.data() + at, blockSize_));
            summed = true;
        }
        if (index_.Blocks[entry.Block].Strong != strong) {
            ++i;
            continue;
        }
        // Every block of the same bytes is found at once (repeated content),
        // and leaves the lookup: it is looked for no more.
        MarkFound(entry.Block, bufferStart_ + static_cast<std::int64_t>(at));
        entries_[i] = entries_[--bucketEnds_[bucket]];
        --unfound_;
    }
}

void PieceFinder::Scan() {
    const std::size_t window = blockSize_;
    // Nothing more to look for: the old file's bytes pass.
    if (unfound_ == 0 || buffer_.size() < window) {
        if (unfound_ == 0) position_ = buffer_.size();
        return;
    }
    const unsigned char* const data = buffer_.data();
    // The last offset whose whole window is here.
    const std::size_t last = buffer_.size() - window;
    const auto& table = rolling_detail::kByteTable;
    const std::uint32_t multiplier = rolling_detail::kMultiplier;
    const std::uint32_t outWeight = roller_.LeavingWeight();
    const std::uint64_t* const filter = filter_.data();
    const int filterShift = filterShift_;
    std::size_t at = position_;
    std::uint32_t weak = weak_;
    if (weakValid_ && tested_) {
        if (at == last) return;
        weak = weak * multiplier + table[data[at + window]] - outWeight * table[data[at]];
        ++at;
    }
    tested_ = false;
    while (at <= last) {
        if (!weakValid_) {
            weak = WeakSum(data + at, window);
            weakValid_ = true;
        }
        // Every offset is tried, also inside a block just found: a block
        // found at an offset of its own shifts no later one out of reach.
        const std::uint32_t slice = KeyOf(weak) >> filterShift;
        if (((filter[slice / 64] >> (slice % 64)) & 1u) != 0) {
            Match(at, weak);
            if (unfound_ == 0) {
                position_ = last + 1;
                weakValid_ = false;
                return;
            }
        }
        if (at == last) {
            // The next byte is not here yet: the window's sum waits for it.
            tested_ = true;
            break;
        }
        weak = weak * multiplier + table[data[at + window]] - outWeight * table[data[at]];
        ++at;
    }
    position_ = at;
    weak_ = weak;
}

void PieceFinder::CheckLastBlock(std::int64_t oldOffset) {
    const std::size_t block = index_.Blocks.size() - 1;
    const auto length = static_cast<std::size_t>(index_.BlockLength(block));
    const std::int64_t at = oldOffset - bufferStart_;
    if (at < 0 || static_cast<std::size_t>(at) + length > buffer_.size()) return;
    const unsigned char* bytes = buffer_.data() + at;
    const BlockSums& sums = index_.Blocks[block];
    if (WeakSum(bytes, length) == sums.Weak && StrongSum(Bytes(bytes, length)) == sums.Strong)
        found_[block] = oldOffset;
}

void PieceFinder::CheckLastBlockCandidates() {
    const std::int64_t end = bufferStart_ + static_cast<std::int64_t>(buffer_.size());
    const std::int64_t length = shortLast_ ? index_.BlockLength(index_.Blocks.size() - 1) : 0;
    std::size_t kept = 0;
    for (const std::int64_t candidate : lastBlockCandidates_) {
        if (found_.back() >= 0) break;
        if (candidate + length <= end)
            CheckLastBlock(candidate);
        else
            lastBlockCandidates_[kept++] = candidate;
    }
    lastBlockCandidates_.resize(found_.empty() || found_.back() >= 0 ? 0 : kept);
}

void PieceFinder::Compact() {
    // Kept: the window under test on, and the last block's worth of bytes,
    // where the short last block may stand at the old file's end.
    const std::size_t size = buffer_.size();
    const std::size_t keepFrom = std::min(position_, size >= blockSize_ ? size - blockSize_ : 0);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(keepFrom));
    bufferStart_ += static_cast<std::int64_t>(keepFrom);
    position_ -= keepFrom;
}

void PieceFinder::Update(std::string_view oldBytes) {
    while (!oldBytes.empty()) {
        const std::size_t take = std::min(bufferLimit_ - buffer_.size(), oldBytes.size());
        const auto* data = reinterpret_cast<const unsigned char*>(oldBytes.data());
        buffer_.insert(buffer_.end(), data, data + take);
        oldBytes.remove_prefix(take);
        Scan();
        if (shortLast_) CheckLastBlockCandidates();
        Compact();
    }
}

std::vector<FilePiece> PieceFinder::Finish() {
    if (shortLast_) {
        CheckLastBlockCandidates();
        const std::int64_t length = index_.BlockLength(index_.Blocks.size() - 1);
        const std::int64_t end = bufferStart_ + static_cast<std::int64_t>(buffer_.size());
        if (found_.back() < 0 && end >= length) CheckLastBlock(end - length);
    }
    std::vector<FilePiece> pieces;
    for (std::size_t block = 0; block < found_.size(); ++block) {
        const FilePiece piece{index_.BlockOffset(block), index_.BlockLength(block), found_[block]};
        if (!pieces.empty()) {
            FilePiece& before = pieces.back();
            const bool joins = before.Fetched() ? piece.Fetched()
                                                : !piece.Fetched() && before.OldOffset + before.Length == piece.OldOffset;
            if (joins) {
                before.Length += piece.Length;
                continue;
            }
        }
        pieces.push_back(piece);
    }
    return pieces;
}

}  // namespace quenlit
