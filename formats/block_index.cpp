/*
 * Turns a file's bytes into a table of per-block sums, and that table to and from its stored form.
 * BlockIndexBuilder takes the file in order through Update, cuts it into blocks, sums each one and
 * hands the index over in Finish. WriteBlockIndex lays such an index out as bytes, and
 * ParseBlockIndex accepts only bytes of that same layout. Both directions rest on BlockCountOf, so
 * the number of entries follows from the file size and block size and is not stored.
 */
#include "block_index.h"

#include <algorithm>
#include <stdexcept>

#include "crypto.h"
#include "rolling_checksum.h"

namespace quenlit {

namespace {

constexpr std::string_view kMagic = "QLBI";
constexpr unsigned char kVersion = 1;
constexpr unsigned char kWeakSumBytes = 4;

// Lowest byte first whatever the machine's own order: 8192 (0x2000) in 4 bytes becomes 00 20 00
// 00.
void PutNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Starts at the highest byte and shifts down to the lowest. It checks no bounds, so the caller
// must have made sure that `at + count` lies within `bytes`.
std::uint64_t GetNumber(std::string_view bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
// leaves 4096.
bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

// `block` must be below the block count. In a file of 20000 bytes with blocks of 8192, block 2
// starts at 16384 and has 3616 bytes.
std::int64_t BlockIndex::BlockLength(std::size_t block) const {
    const std::int64_t rest = FileSize - BlockOffset(block);
    return rest < BlockSize ? rest : BlockSize;
}

std::int64_t BlockCountOf(std::int64_t fileSize, std::uint32_t blockSize) {
    // The remainder adds the short last block without a sum that could overflow; an empty file has
    // no blocks.
    return fileSize / blockSize + (fileSize % blockSize != 0 ? 1 : 0);
}

std::int64_t LargestBlockIndexFor(std::int64_t fileSize) {
    const std::int64_t blocks = std::min(BlockCountOf(std::max<std::int64_t>(fileSize, 0), kSmallestBlockSize), kMostBlocks);
    return static_cast<std::int64_t>(kBlockIndexHeaderBytes) + blocks * static_cast<std::int64_t>(kBlockIndexEntryBytes);
}

std::uint32_t BlockSizeFor(std::int64_t fileSize) {
    // 8 KiB blocks serve up to 2 GiB (2^18 blocks); one byte more takes 16 KiB. The largest size,
    // 4 MiB, reaches 1 TiB.
    for (std::uint32_t size = kDefaultBlockSize; size <= kLargestBlockSize; size *= 2)
        if (BlockCountOf(fileSize, size) <= kMostBlocks) return size;
    return 0;
}

StrongSumBytes StrongSum(std::string_view block) {
    const std::string digest = crypto::HashOf(crypto::HashKind::Sha256, block);
    StrongSumBytes sum;
    std::copy_n(digest.begin(), sum.size(), sum.begin());
    return sum;
}

std::string WriteBlockIndex(const BlockIndex& index) {
    std::string out(kMagic);
    out.push_back(static_cast<char>(kVersion));
    out.push_back(static_cast<char>(kWeakSumBytes));
    out.push_back(static_cast<char>(kStrongSumBytes));
    out.push_back('\0');
    PutNumber(out, index.BlockSize, 4);
    PutNumber(out, static_cast<std::uint64_t>(index.FileSize), 8);
    out.reserve(out.size() + index.Blocks.size() * kBlockIndexEntryBytes);
    for (const BlockSums& block : index.Blocks) {
        PutNumber(out, block.Weak, 4);
        out.append(reinterpret_cast<const char*>(block.Strong.data()), block.Strong.size());
    }
    return out;
}

std::optional<BlockIndex> ParseBlockIndex(std::string_view bytes) {
    // The length comes first: the header reads below need all 20 bytes to be there.
    if (bytes.size() < kBlockIndexHeaderBytes || bytes.substr(0, 4) != kMagic) return std::nullopt;
    if (static_cast<unsigned char>(bytes[4]) != kVersion || static_cast<unsigned char>(bytes[5]) != kWeakSumBytes ||
        static_cast<unsigned char>(bytes[6]) != kStrongSumBytes || bytes[7] != '\0')
        return std::nullopt;
    BlockIndex index;
    const std::uint64_t blockSize = GetNumber(bytes, 8, 4);
    const std::uint64_t fileSize = GetNumber(bytes, 12, 8);
    if (!IsPowerOfTwo(blockSize) || blockSize < kSmallestBlockSize || blockSize > kLargestBlockSize) return std::nullopt;
    // Checked before any count is made from it: at most kMostBlocks largest blocks.
    if (fileSize > static_cast<std::uint64_t>(kMostBlocks) * blockSize) return std::nullopt;
    index.BlockSize = static_cast<std::uint32_t>(blockSize);
    // The bound above is at most 2^40, so the signed value cannot turn negative.
    index.FileSize = static_cast<std::int64_t>(fileSize);
    const std::int64_t count = BlockCountOf(index.FileSize, index.BlockSize);
    // An exact match refuses both cut and trailing bytes, and keeps every read in the loop below
    // in range.
    if (bytes.size() != kBlockIndexHeaderBytes + static_cast<std::size_t>(count) * kBlockIndexEntryBytes)
        return std::nullopt;
    index.Blocks.resize(static_cast<std::size_t>(count));
    std::size_t at = kBlockIndexHeaderBytes;
    for (BlockSums& block : index.Blocks) {
        block.Weak = static_cast<std::uint32_t>(GetNumber(bytes, at, 4));
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), kStrongSumBytes, block.Strong.begin());
        at += kBlockIndexEntryBytes;
    }
    return index;
}

BlockIndexBuilder::BlockIndexBuilder(std::int64_t fileSize, std::uint32_t blockSize) {
    index_.FileSize = fileSize;
    // A block size given by the caller is taken unchecked; ParseBlockIndex reads back only powers
    // of two from 1 KiB to 4 MiB.
    index_.BlockSize = blockSize != 0 ? blockSize : BlockSizeFor(fileSize);
    if (index_.BlockSize == 0) throw std::invalid_argument("no block index for a file of this size");
    index_.Blocks.reserve(static_cast<std::size_t>(BlockCountOf(fileSize, index_.BlockSize)));
}

void BlockIndexBuilder::AddBlock(std::string_view block) {
    const auto* data = reinterpret_cast<const unsigned char*>(block.data());
    index_.Blocks.push_back(BlockSums{WeakSum(data, block.size()), StrongSum(block)});
}

void BlockIndexBuilder::Update(std::string_view piece) {
    taken_ += static_cast<std::int64_t>(piece.size());
    // Too many bytes: Finish refuses them; no more blocks are made of them.
    if (taken_ > index_.FileSize) return;
    const std::size_t blockSize = index_.BlockSize;
    // Completes the block an earlier piece began. With 8000 of 8192 bytes pending, a piece of 500
    // gives 192 to it and the other 308 go on below.
    if (!pending_.empty()) {
        const std::size_t wanted = blockSize - pending_.size();
        pending_.append(piece.substr(0, wanted));
        piece.remove_prefix(piece.size() < wanted ? piece.size() : wanted);
        if (pending_.size() < blockSize) return;
        AddBlock(pending_);
        pending_.clear();
    }
    while (piece.size() >= blockSize) {
        AddBlock(piece.substr(0, blockSize));
        piece.remove_prefix(blockSize);
    }
    // Nothing is pending here, so assigning loses no bytes. What is kept is always shorter than a
    // block.
    pending_.assign(piece);
}

std::optional<BlockIndex> BlockIndexBuilder::Finish() {
    if (taken_ != index_.FileSize) return std::nullopt;
    // Only a short last block can still be pending, since Update adds full ones at once; a file of
    // whole blocks gets no empty extra entry.
    if (!pending_.empty()) AddBlock(pending_);
    pending_.clear();
    // The index is moved out, so the builder is spent after this.
    return std::move(index_);
}

}  // namespace quenlit
