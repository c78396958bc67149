#pragma once
// The block index of a file: the file cut into blocks of one size (the last
// one shorter), and for each its weak, rolling sum and a strong sum. A client
// that holds an older version of the file finds with it which blocks it has
// already, at any offset, and fetches only the rest.
//
// The index's bytes, all numbers little-endian:
//   "QLBI", version 1, weak sum bytes 4, strong sum bytes 8, a zero byte,
//   the block size (32 bits, a power of two), the file's size (64 bits),
//   then per block its weak sum (32 bits) and its strong sum (the first
//   8 bytes of the block's SHA-256).
// The weak sum is the polynomial of rolling_checksum.h over the block's
// bytes, the short last block's over its own bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlit {

// A file's index is published as its twin: "<name>.quenlit-index" beside
// it, for every listed file of at least 1 MiB (below that a whole download
// costs little more than the index and its request).
inline constexpr std::string_view kBlockIndexSuffix = ".quenlit-index";
inline constexpr std::int64_t kIndexedFileMinimum = 1024 * 1024;

inline constexpr std::size_t kStrongSumBytes = 8;
inline constexpr std::size_t kBlockIndexHeaderBytes = 20;
inline constexpr std::size_t kBlockIndexEntryBytes = 4 + kStrongSumBytes;
// Bounds that keep a client's memory small for a file of any size: blocks
// grow with the file so that there are never more than this many, and a
// file that would need larger blocks than the largest has no index.
inline constexpr std::uint32_t kSmallestBlockSize = 1024;
inline constexpr std::uint32_t kDefaultBlockSize = 8 * 1024;
inline constexpr std::uint32_t kLargestBlockSize = 4 * 1024 * 1024;
inline constexpr std::int64_t kMostBlocks = std::int64_t{1} << 18;
inline constexpr std::int64_t kLargestBlockIndex =
    kBlockIndexHeaderBytes + kMostBlocks * static_cast<std::int64_t>(kBlockIndexEntryBytes);

using StrongSumBytes = std::array<unsigned char, kStrongSumBytes>;

struct BlockSums {
    std::uint32_t Weak = 0;
    StrongSumBytes Strong{};
    bool operator==(const BlockSums&) const = default;
};

struct BlockIndex {
    std::int64_t FileSize = 0;
    std::uint32_t BlockSize = kDefaultBlockSize;
    std::vector<BlockSums> Blocks;
    bool operator==(const BlockIndex&) const = default;

    std::int64_t BlockOffset(std::size_t block) const { return static_cast<std::int64_t>(block) * BlockSize; }
    std::int64_t BlockLength(std::size_t block) const;
};

// The block size of a file's index: 8 KiB, or the smallest power of two
// above it that needs at most kMostBlocks blocks; 0 when even the largest
// block size needs more (no index for such a file).
std::uint32_t BlockSizeFor(std::int64_t fileSize);
std::int64_t BlockCountOf(std::int64_t fileSize, std::uint32_t blockSize);
// The most bytes an index of a file of `fileSize` can have (the smallest
// blocks, at most kMostBlocks of them): a listed index size above it names
// no index that could parse, so it is not fetched.
std::int64_t LargestBlockIndexFor(std::int64_t fileSize);

// The strong sum of a block's bytes.
StrongSumBytes StrongSum(std::string_view block);

std::string WriteBlockIndex(const BlockIndex& index);
// Nothing for anything but exactly the bytes above: another magic or version
// or sum sizes, a block size that is no power of two or out of bounds, more
// blocks than kMostBlocks, or a length that is not the header and one entry
// per block of the file's size.
std::optional<BlockIndex> ParseBlockIndex(std::string_view bytes);

// Makes the index of a file from its bytes in order, in pieces of any size;
// holds one block at most.
class BlockIndexBuilder {
public:
    // `fileSize` must have a block size (BlockSizeFor above 0); a block size
    // of 0 takes that one.
    explicit BlockIndexBuilder(std::int64_t fileSize, std::uint32_t blockSize = 0);
    void Update(std::string_view piece);
    // Nothing when the bytes given were not exactly the file's size.
    std::optional<BlockIndex> Finish();

private:
    void AddBlock(std::string_view block);

    BlockIndex index_;
    std::string pending_;
    std::int64_t taken_ = 0;
};

}  // namespace quenlit
