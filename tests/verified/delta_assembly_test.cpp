// Building a new file from its old version's pieces and fetched parts, and
// grouping the fetched pieces into requests.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "block_index.h"
#include "crypto.h"
#include "delta_assembly.h"

namespace quenlit {
namespace {

// A fixed seed gives the same bytes on every run and platform, because the standard defines the
// output of mt19937 and no distribution is involved. The sizes expected of the fixture depend on
// that.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

// Holds an old file, a new file derived from it, and the list of pieces that leads from one to the
// other, found by the real index and finder. Tests feed the fetched pieces from newFile, as a
// download would, while the assembly gets the old ones through a callback on oldFile.
class DeltaAssemblyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(crypto::StartCryptoLibrary()); }

    void SetUp() override {
        const std::string base = RandomBytes(200 * 1024 + 300, 21);
        oldFile = base;
        // An insertion near the start, an overwrite in the middle, a new end.
        newFile = base.substr(0, 5000) + RandomBytes(1024, 22) + base.substr(5000);
        // An overwrite keeps the length, but 4096 bytes from 100000 on touch five blocks of 1024,
        // numbers 97 to 101, because the start is not on a block edge.
        newFile.replace(100000, 4096, RandomBytes(4096, 23));
        newFile += RandomBytes(3000, 24);
        // The index describes the new file and the finder then reads the old one, so the resulting
        // pieces are in the new file's order and say where the old file holds each.
        BlockIndexBuilder builder(static_cast<std::int64_t>(newFile.size()), 1024);
        builder.Update(newFile);
        const BlockIndex index = *builder.Finish();
        PieceFinder finder(index);
        finder.Update(oldFile);
        pieces = finder.Finish();
    }

    // The assembly's callbacks refer to this fixture and to out, so both must outlive it. Output
    // is appended and out is not cleared, so a test that compares it needs an empty string for
    // each assembly.
    DeltaAssembly Assembly(std::string& out) {
        return DeltaAssembly(
            pieces,
            [this](std::int64_t offset, std::size_t size, char* into) {
                // The sign is tested first, since a negative offset would turn into a huge number
                // in the cast. The end is tested because string::copy would quietly deliver fewer
                // bytes than size.
                if (offset < 0 || static_cast<std::size_t>(offset) + size > oldFile.size()) return false;
                oldFile.copy(into, size, static_cast<std::size_t>(offset));
                return true;
            },
            [&out](std::string_view bytes) {
                out += bytes;
                return true;
            });
    }

    std::string oldFile;
    std::string newFile;
    std::vector<FilePiece> pieces;
};

TEST_F(DeltaAssemblyTest, BuildsTheNewFileFromOldPiecesAndFetchedParts) {
    std::int64_t fetched = 0;
    for (const FilePiece& piece : pieces) fetched += piece.Fetched() ? piece.Length : 0;
    // The insertion costs 2 blocks (2048 bytes), the overwrite 5 (5120), and the end 3300 bytes
    // from block 201 on, 10468 in all. A result above 12288 means that the finder missed old
    // content, and the test would then say little about old pieces.
    ASSERT_LT(fetched, 12 * 1024) << "the fixture changed too much";
    // One byte at a time, a size that does not divide the blocks, and 1 MiB, which takes any part
    // in one call.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{333}, std::size_t{1} << 20}) {
        std::string out;
        DeltaAssembly assembly = Assembly(out);
        for (const FilePiece& piece : pieces) {
            if (!piece.Fetched()) continue;
            // The last position is inclusive, as in an HTTP range: offset 10 with length 5 is
            // begun as 10 to 14.
            ASSERT_TRUE(assembly.BeginPart(piece.Offset, piece.Offset + piece.Length - 1));
            const std::string part = newFile.substr(static_cast<std::size_t>(piece.Offset), static_cast<std::size_t>(piece.Length));
            for (std::size_t at = 0; at < part.size(); at += chunk) {
                EXPECT_FALSE(assembly.PartComplete());
                ASSERT_TRUE(assembly.PartBytes(std::string_view(part).substr(at, chunk)));
            }
            EXPECT_TRUE(assembly.PartComplete());
        }
        ASSERT_TRUE(assembly.Finish());
        EXPECT_EQ(assembly.Written(), static_cast<std::int64_t>(newFile.size()));
        // Compared as a bool so that a failure prints the chunk size and not two binary strings of
        // about 200 KB.
        EXPECT_TRUE(out == newFile) << chunk;
    }
}

// Each case builds its own assembly because a refusal is final: in the first one even the correct
// part is turned down afterwards. The string out is shared, as its content is not looked at here.
TEST_F(DeltaAssemblyTest, RefusesPartsThatAreNotTheOnesAsked) {
    std::vector<FilePiece> fetched;
    for (const FilePiece& piece : pieces)
        if (piece.Fetched()) fetched.push_back(piece);
    ASSERT_GE(fetched.size(), 2u);
    const FilePiece first = fetched[0];
    const FilePiece second = fetched[1];
    const std::int64_t firstLast = first.Offset + first.Length - 1;
    const auto partOf = [this](const FilePiece& piece) {
        return newFile.substr(static_cast<std::size_t>(piece.Offset), static_cast<std::size_t>(piece.Length));
    };
    std::string out;
    {
        DeltaAssembly assembly = Assembly(out);
        EXPECT_FALSE(assembly.BeginPart(second.Offset, second.Offset + second.Length - 1)) << "out of order";
        EXPECT_FALSE(assembly.BeginPart(first.Offset, firstLast)) << "nothing after a refusal";
    }
    {
        DeltaAssembly assembly = Assembly(out);
        EXPECT_FALSE(assembly.BeginPart(first.Offset, firstLast - 1)) << "a part shorter than asked";
    }
    {
        DeltaAssembly assembly = Assembly(out);
        EXPECT_FALSE(assembly.BeginPart(first.Offset + 1, firstLast)) << "a part starting elsewhere";
    }
    {
        DeltaAssembly assembly = Assembly(out);
        ASSERT_TRUE(assembly.BeginPart(first.Offset, firstLast));
        EXPECT_FALSE(assembly.PartBytes(partOf(first) + "x")) << "more bytes than the part";
    }
    {
        DeltaAssembly assembly = Assembly(out);
        ASSERT_TRUE(assembly.BeginPart(first.Offset, firstLast));
        ASSERT_TRUE(assembly.PartBytes(partOf(first).substr(1)));
        // The part lacks one byte. PartBytes cannot object, as more could follow, so the gap shows
        // when the next part begins.
        EXPECT_FALSE(assembly.BeginPart(second.Offset, second.Offset + second.Length - 1)) << "a part cut short";
    }
    {
        DeltaAssembly assembly = Assembly(out);
        ASSERT_TRUE(assembly.BeginPart(first.Offset, firstLast));
        ASSERT_TRUE(assembly.PartBytes(partOf(first)));
        EXPECT_FALSE(assembly.Finish()) << "parts missing at the end";
    }
    {
        DeltaAssembly unreadable(
            pieces, [](std::int64_t, std::size_t, char*) { return false; },
            [](std::string_view) { return true; });
        EXPECT_FALSE(unreadable.Finish()) << "an old file that cannot be read";
    }
}

TEST(GroupFetchesTest, GroupsWithinTheBoundsInOrder) {
    std::vector<FilePiece> pieces;
    // Fetched pieces between old ones, at offsets long enough that the line, not the count, bounds a request.
    for (std::int64_t i = 0; i < 300; ++i) {
        // The third value is the place in the old file, and -1 marks a piece to fetch. Fetched
        // pieces sit at the even indexes, which the order check at the end relies on.
        pieces.push_back({i * 2 * 100000000000000LL, 100000000000000LL, -1});
        pieces.push_back({(i * 2 + 1) * 100000000000000LL, 100000000000000LL, 5});
    }
    const std::vector<std::vector<FilePiece>> groups = GroupFetches(pieces, false);
    std::vector<FilePiece> seen;
    for (const auto& group : groups) {
        ASSERT_FALSE(group.empty());
        EXPECT_LE(group.size(), kRangesPerRequest);
        // Rebuilds the header line a request would carry, to measure it against the limit; the
        // comma after the last range is taken off first.
        std::string line = "Range: bytes=";
        for (const FilePiece& piece : group) {
            EXPECT_TRUE(piece.Fetched());
            line += std::to_string(piece.Offset) + "-" + std::to_string(piece.Offset + piece.Length - 1) + ",";
            seen.push_back(piece);
        }
        line.pop_back();
        EXPECT_LE(line.size(), kLongestRangeLine);
    }
    EXPECT_EQ(seen.size(), 300u);
    // If only the count ended a group, 300 pieces would need at most 300 / kRangesPerRequest + 1
    // groups. More than that shows that the line's length ended some early.
    EXPECT_GT(groups.size(), 300 / kRangesPerRequest + 1) << "the line's bound never applied";
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], pieces[2 * i]);
    // Short ranges fill a request; one each when asked so; none to fetch, none asked.
    std::vector<FilePiece> small;
    for (std::int64_t i = 0; i < 130; ++i) small.push_back({i * 10, 5, -1});
    EXPECT_EQ(GroupFetches(small, false).size(), 3u);
    EXPECT_EQ(GroupFetches(small, true).size(), 130u);
    // A list with old pieces only gives no group at all, not one empty group.
    EXPECT_TRUE(GroupFetches({{0, 10, 3}}, false).empty());
}

}  // namespace
}  // namespace quenlit
