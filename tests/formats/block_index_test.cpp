// The block index's bytes, its bounds, and the rolling sum both sides must
// compute alike.

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "block_index.h"
#include "crypto.h"
#include "rolling_checksum.h"

namespace quenlit {
namespace {

// Builds block indexes from files made in memory, writes them to bytes, parses them back and
// checks the sizes chosen for them. Most tests go through IndexOf, which feeds a BlockIndexBuilder
// and takes its finished BlockIndex; WriteBlockIndex and ParseBlockIndex then turn that into bytes
// and back. The fixture starts the crypto library once, before its first test, as block entries
// carry SHA-256 bytes. The rolling sum test needs no hashes and so stands outside the fixture.
class BlockIndexTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(crypto::StartCryptoLibrary()); }
};

// The C++ standard fixes the output of mt19937 for a given seed, so a failure comes back with the
// same bytes on every run.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

// The builder learns the file's size up front and the bytes piece by piece; substr shortens the
// last piece. `piece` must be above 0, or the loop never ends on a file with bytes. A failed build
// is recorded and gives an empty index, so callers have no optional to check.
BlockIndex IndexOf(const std::string& file, std::uint32_t blockSize, std::size_t piece) {
    BlockIndexBuilder builder(static_cast<std::int64_t>(file.size()), blockSize);
    for (std::size_t at = 0; at < file.size(); at += piece) builder.Update(std::string_view(file).substr(at, piece));
    std::optional<BlockIndex> index = builder.Finish();
    EXPECT_TRUE(index.has_value());
    return index.value_or(BlockIndex{});
}

TEST_F(BlockIndexTest, BytesOfASmallIndexArePinned) {
    // Two blocks of 1 KiB and a last one of "abc": any change to the layout,
    // the byte table or the multiplier would strand every index published.
    const std::string file = std::string(1024, 'x') + std::string(1024, '\0') + "abc";
    const std::string bytes = WriteBlockIndex(IndexOf(file, 1024, file.size()));
    // A header of 20 bytes and three entries of 4 + 8 bytes make 56, which puts the last entry at
    // 20 + 2 * 12 = 44. In the header the block size 1024 is 00 04 00 00, low byte first, and the
    // file size 2 * 1024 + 3 = 2051 = 0x803 starts 03 08. The explicit length 20 keeps the string
    // from ending at its first zero byte.
    ASSERT_EQ(bytes.size(), kBlockIndexHeaderBytes + 3 * kBlockIndexEntryBytes);
    EXPECT_EQ(bytes.substr(0, 20), std::string("QLBI\x01\x04\x08\x00\x00\x04\x00\x00\x03\x08\x00\x00\x00\x00\x00\x00", 20));
    // The last entry: its weak sum, then SHA-256("abc")'s first 8 bytes.
    EXPECT_EQ(bytes.substr(44, 4), std::string("\x23\x4e\xb7\xa8", 4)) << "weak sum of abc";
    // The short last block is hashed as its 3 bytes alone; padding it to 1 KiB would give another
    // hash.
    EXPECT_EQ(bytes.substr(48, 8), std::string("\xba\x78\x16\xbf\x8f\x01\xcf\xea", 8));
}

// 10 * 1024 + 77 bytes make ten full blocks and one of 77. Pieces of 1000 bytes straddle block
// ends and pieces of 4096 hold several blocks, so the builder must carry a partly filled block
// from one Update to the next.
TEST_F(BlockIndexTest, RoundTripsAndIsTheSameInAnyPieces) {
    const std::string file = RandomBytes(10 * 1024 + 77, 1);
    const BlockIndex whole = IndexOf(file, 1024, file.size());
    ASSERT_EQ(whole.Blocks.size(), 11u);
    EXPECT_EQ(whole.BlockLength(10), 77);
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{4096}})
        EXPECT_EQ(IndexOf(file, 1024, piece), whole) << piece;
    EXPECT_EQ(ParseBlockIndex(WriteBlockIndex(whole)), whole);

    // Finish compares what came with the size promised: one byte too few and one too many both
    // give no index.
    BlockIndexBuilder shortOne(static_cast<std::int64_t>(file.size()), 1024);
    shortOne.Update(std::string_view(file).substr(1));
    EXPECT_FALSE(shortOne.Finish().has_value());
    BlockIndexBuilder longOne(static_cast<std::int64_t>(file.size()), 1024);
    longOne.Update(file + "!");
    EXPECT_FALSE(longOne.Finish().has_value());
}

TEST_F(BlockIndexTest, ParseRefusesEveryOddity) {
    const std::string good = WriteBlockIndex(IndexOf(RandomBytes(3000, 2), 1024, 3000));
    ASSERT_TRUE(ParseBlockIndex(good).has_value());
    const auto with = [&good](std::size_t at, std::string bytes) {
        std::string changed = good;
        changed.replace(at, bytes.size(), bytes);
        return changed;
    };
    // Keeps the first 8 bytes of a good header and writes both sizes low byte first, followed by
    // zeroed entries. The entry count is passed in to suit the sizes, as in 3000 / 1000 = 3, so
    // that the block size alone is what gets refused.
    const auto sized = [&good](std::uint32_t blockSize, std::uint64_t fileSize, std::size_t entries) {
        std::string bytes = good.substr(0, 8);
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((blockSize >> (8 * i)) & 0xff));
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((fileSize >> (8 * i)) & 0xff));
        return bytes + std::string(entries * kBlockIndexEntryBytes, '\0');
    };
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header cut", good.substr(0, 19)},
        {"magic", with(0, "QLBJ")},
        {"version", with(4, "\x02")},
        {"weak sum size", with(5, "\x02")},
        {"strong sum size", with(6, "\x10")},
        {"reserved byte", with(7, "\x01")},
        {"entry cut", good.substr(0, good.size() - 1)},
        {"a byte too many", good + "x"},
        {"block size not a power of two", sized(1000, 3000, 3)},
        {"block size below 1 KiB", sized(512, 3000, 6)},
        {"block size above 4 MiB", sized(8u << 20, 3000, 1)},
        {"more blocks than allowed", sized(1024, std::uint64_t{1024} * (kMostBlocks + 1), 0)},
        {"a file size whose count overflows", sized(1024, ~std::uint64_t{0}, 0)},
    };
    // The overflow case has a trap: rounding up in unsigned 64 bits, 2^64 - 1 + 1023 wraps to
    // 1022, and 1022 / 1024 is 0 blocks, which would agree with a header that has no entries.
    for (const auto& each : cases) EXPECT_FALSE(ParseBlockIndex(each.bytes).has_value()) << each.what;
    // An empty file has no blocks and a header alone.
    EXPECT_TRUE(ParseBlockIndex(sized(8192, 0, 0)).has_value());
}

// The block size doubles once the count would pass 262144: 2048 MiB / 8192 is exactly that many,
// and one byte more moves to 16384. At 1 TiB the 4 MiB blocks reach the same count, and beyond it
// the answer is 0, for no size that fits.
TEST_F(BlockIndexTest, BlockSizeKeepsTheIndexSmallAndTheBlocksFew) {
    constexpr std::int64_t MiB = 1024 * 1024;
    const struct {
        std::int64_t fileSize;
        std::uint32_t blockSize;
    } cases[] = {
        {0, 8192},
        {MiB, 8192},
        {2048 * MiB, 8192},
        {2048 * MiB + 1, 16384},
        {4096 * MiB, 16384},
        {1024 * 1024 * MiB, 4 * MiB},
        {1024 * 1024 * MiB + 1, 0},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(BlockSizeFor(each.fileSize), each.blockSize) << each.fileSize;
        if (each.blockSize == 0) continue;
        EXPECT_LE(BlockCountOf(each.fileSize, each.blockSize), kMostBlocks) << each.fileSize;
        // For an empty file the share below would divide by zero. At 2048 MiB the index takes
        // 262144 * 12 + 20 bytes, about 0.00146 of the file.
        if (each.fileSize < 64 * MiB) continue;
        const std::int64_t indexBytes =
            kBlockIndexHeaderBytes + BlockCountOf(each.fileSize, each.blockSize) * kBlockIndexEntryBytes;
        EXPECT_LE(static_cast<double>(indexBytes) / static_cast<double>(each.fileSize), 0.002) << each.fileSize;
    }
}

// The bound depends on the file size alone and holds for whichever block size an index uses, since
// larger blocks mean fewer entries. It grows by one entry for each KiB begun, so 1025 bytes need
// two, and stops growing at kMostBlocks. The largest 64-bit size is there because adding 1023 to
// it to round up would overflow.
TEST_F(BlockIndexTest, LargestIndexIsOfTheSmallestBlocksUpToTheMostBlocks) {
    constexpr std::int64_t header = kBlockIndexHeaderBytes;
    constexpr std::int64_t entry = kBlockIndexEntryBytes;
    const struct {
        std::int64_t fileSize;
        std::int64_t largest;
    } cases[] = {
        {0, header},
        {1, header + entry},
        {1024, header + entry},
        {1025, header + 2 * entry},
        {1024 * kMostBlocks, kLargestBlockIndex},
        {1024 * kMostBlocks + 1, kLargestBlockIndex},
        {std::int64_t{1} << 40, kLargestBlockIndex},
        {std::numeric_limits<std::int64_t>::max(), kLargestBlockIndex},
    };
    for (const auto& each : cases) EXPECT_EQ(LargestBlockIndexFor(each.fileSize), each.largest) << each.fileSize;
    // The index of 1 KiB blocks is that largest one.
    const std::string file = RandomBytes(3000, 3);
    EXPECT_EQ(static_cast<std::int64_t>(WriteBlockIndex(IndexOf(file, 1024, file.size())).size()),
              LargestBlockIndexFor(3000));
}

// Compares the sum carried from window to window with one computed afresh at each position. The
// 3000 zero bytes at the end give windows of nothing but zeros, even at 1024 bytes.
TEST(RollingChecksumTest, RollingGivesTheSumOfEveryWindow) {
    const std::string text = RandomBytes(5000, 3) + std::string(3000, '\0');
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t window : {std::size_t{1}, std::size_t{16}, std::size_t{1024}}) {
        RollingChecksum sum(window);
        sum.Reset(bytes);
        for (std::size_t at = 0;; ++at) {
            ASSERT_EQ(sum.Value(), WeakSum(bytes + at, window)) << window << " at " << at;
            // Leaving after the check and before Roll tests the last window too, at 8000 - 1024 =
            // 6976 for the widest, and takes in no byte beyond the text.
            if (at + window == text.size()) break;
            sum.Roll(bytes[at], bytes[at + window]);
        }
    }
}

}  // namespace
}  // namespace quenlit
