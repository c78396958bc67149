// Finding the pieces of a new file in an old one: every piece said to be in
// the old file must hold the new file's bytes, the pieces must cover the new
// file, and only what truly changed is left to fetch, whatever the sizes of
// the pieces the old file is read in.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "block_index.h"
#include "crypto.h"
#include "piece_finder.h"

namespace quenlit {
namespace {

constexpr std::uint32_t kBlock = 1024;

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

std::vector<FilePiece> Find(const std::string& oldFile, const std::string& newFile, std::size_t piece) {
    BlockIndexBuilder builder(static_cast<std::int64_t>(newFile.size()), kBlock);
    builder.Update(newFile);
    const BlockIndex index = builder.Finish().value();
    PieceFinder finder(index);
    for (std::size_t at = 0; at < oldFile.size(); at += piece) finder.Update(std::string_view(oldFile).substr(at, piece));
    return finder.Finish();
}

class PieceFinderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(crypto::StartCryptoLibrary()); }
};

TEST_F(PieceFinderTest, FetchesOnlyWhatChanged) {
    // 16 blocks and a short last one of 500 bytes.
    const std::string base = RandomBytes(16 * kBlock + 500, 7);
    const std::string other = RandomBytes(16 * kBlock + 500, 8);
    const std::string insert = RandomBytes(37, 9);
    const auto changed = [&base](std::size_t at, std::size_t count) {
        std::string file = base;
        for (std::size_t i = at; i < at + count; ++i) file[i] = static_cast<char>(~file[i]);
        return file;
    };
    const auto without = [&base](std::size_t at, std::size_t count) {
        return base.substr(0, at) + base.substr(at + count);
    };
    const std::string zeros(4 * kBlock, '\0');
    // Content that repeats with a period that is no multiple of the block:
    // most offsets of the old file hold some block of the new one.
    std::string periodic;
    while (periodic.size() < 30 * kBlock) periodic += base.substr(0, 1500);
    std::string periodicChanged = periodic;
    for (std::size_t i = 15 * kBlock + 10; i < 15 * kBlock + 20; ++i) periodicChanged[i] = 'x';
    const struct {
        const char* what;
        std::string oldFile;
        std::string newFile;
        std::int64_t fetched;
    } cases[] = {
        {"no change", base, base, 0},
        {"a block changed in the middle", base, changed(8 * kBlock + 100, 10), kBlock},
        {"a change across two blocks", base, changed(8 * kBlock - 5, 10), 2 * kBlock},
        {"the block before the short last one changed", base, changed(16 * kBlock - 10, 5), kBlock},
        {"bytes inserted at the start", base, insert + base, kBlock},
        {"bytes inserted in the middle", base, base.substr(0, 8000) + insert + base.substr(8000), kBlock},
        // The new last block holds the old one's 500 bytes and the insertion.
        {"bytes inserted at the end", base, base + insert, 500 + 37},
        {"bytes removed at the start", base, without(0, 37), 0},
        {"bytes removed in the middle", base, without(8000, 37), kBlock},
        {"bytes removed at the end", base, without(base.size() - 37, 37), 0},
        {"a shorter file", base, base.substr(0, 5 * kBlock + 3), 0},
        {"a longer file", base, base + other.substr(0, 4000), 500 + 4000},
        {"a file shorter than a block", base, base.substr(0, 600), 0},
        {"repeated content", zeros.substr(0, kBlock) + base, zeros + base.substr(0, 4096) + zeros, 0},
        {"content repeating out of step with the blocks", periodic, periodicChanged, kBlock},
        {"an empty old file", "", base, static_cast<std::int64_t>(base.size())},
        {"everything changed", other, base, static_cast<std::int64_t>(base.size())},
        {"an empty new file", base, "", 0},
    };
    for (const auto& each : cases) {
        std::vector<FilePiece> whole;
        for (std::size_t piece : {std::size_t{1}, std::size_t{999}, std::size_t{1} << 20}) {
            const std::vector<FilePiece> pieces = Find(each.oldFile, each.newFile, piece);
            std::int64_t offset = 0;
            std::int64_t fetched = 0;
            for (const FilePiece& found : pieces) {
                ASSERT_EQ(found.Offset, offset) << each.what;
                ASSERT_GT(found.Length, 0) << each.what;
                offset += found.Length;
                if (found.Fetched()) {
                    fetched += found.Length;
                    continue;
                }
                ASSERT_LE(found.OldOffset + found.Length, static_cast<std::int64_t>(each.oldFile.size())) << each.what;
                EXPECT_EQ(each.oldFile.substr(static_cast<std::size_t>(found.OldOffset), static_cast<std::size_t>(found.Length)),
                          each.newFile.substr(static_cast<std::size_t>(found.Offset), static_cast<std::size_t>(found.Length)))
                    << each.what << " at " << found.Offset;
            }
            EXPECT_EQ(offset, static_cast<std::int64_t>(each.newFile.size())) << each.what;
            EXPECT_EQ(fetched, each.fetched) << each.what << " in pieces of " << piece;
            if (whole.empty()) whole = pieces;
            EXPECT_EQ(pieces, whole) << each.what << " in pieces of " << piece;
        }
    }
}

TEST_F(PieceFinderTest, JoinsNeighboursIntoFewPieces) {
    // Old: A B C D; new: A B x C D with an inserted block x: the old file's
    // pieces before and after it, one fetched block between.
    const std::string base = RandomBytes(4 * kBlock, 11);
    const std::string block = RandomBytes(kBlock, 12);
    const std::string newFile = base.substr(0, 2 * kBlock) + block + base.substr(2 * kBlock);
    const std::vector<FilePiece> expected = {
        {0, 2 * kBlock, 0},
        {2 * kBlock, kBlock, -1},
        {3 * kBlock, 2 * kBlock, 2 * kBlock},
    };
    EXPECT_EQ(Find(base, newFile, base.size()), expected);
    // Blocks swapped: each is found where it now is.
    const std::string swapped = base.substr(2 * kBlock) + base.substr(0, 2 * kBlock);
    const std::vector<FilePiece> moved = {{0, 2 * kBlock, 2 * kBlock}, {2 * kBlock, 2 * kBlock, 0}};
    EXPECT_EQ(Find(base, swapped, 100), moved);
}

}  // namespace
}  // namespace quenlit
