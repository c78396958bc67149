// Reading a multipart/byteranges body: its boundary from the Content-Type,
// its parts in pieces of every size, and every way such a body can be wrong.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multipart_ranges.h"

namespace quenlit {
namespace {

TEST(ByteRangesBoundaryTest, ReadsTheBoundaryOfByteRangesOnly) {
    // nullopt covers both another content type and a boundary that is missing, empty, repeated or
    // holds a backslash or control character. The last literal is split in two because b is a hex
    // digit and would otherwise join the \x01 escape.
    const struct {
        const char* contentType;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/byteranges; boundary=00000000000000000001", "00000000000000000001"},
        {"Multipart/ByteRanges;BOUNDARY=\"a b:c\"", "a b:c"},
        {"multipart/byteranges; charset=x; boundary=q", "q"},
        {"multipart/byteranges", std::nullopt},
        {"multipart/mixed; boundary=q", std::nullopt},
        {"text/plain", std::nullopt},
        {"multipart/byteranges; boundary=", std::nullopt},
        {"multipart/byteranges; boundary=\"\"", std::nullopt},
        {"multipart/byteranges; boundary=a; boundary=b", std::nullopt},
        {"multipart/byteranges; boundary=a\\b", std::nullopt},
        {"multipart/byteranges; boundary=\"a\r\"", std::nullopt},
        {"multipart/byteranges; boundary=a\x01" "b", std::nullopt},
    };
    for (const auto& each : cases) EXPECT_EQ(ByteRangesBoundary(each.contentType), each.boundary) << each.contentType;
    // 70 characters is the longest boundary accepted; 71 is refused rather than cut.
    EXPECT_TRUE(ByteRangesBoundary("multipart/byteranges; boundary=" + std::string(70, 'x')).has_value());
    EXPECT_FALSE(ByteRangesBoundary("multipart/byteranges; boundary=" + std::string(71, 'x')).has_value());
}

// Outcome of one run. The two flags are separate because a body can be fed without refusal and
// still not reach its closing delimiter.
struct Read {
    bool fed = true;
    bool ended = false;
    std::vector<std::string> parts;  // "first-last/length:bytes"
};

// Feeds the body in slices of the given size, which must be above 0 or the loop would never
// advance. The callbacks write into the local result, so what was read before a refusal is kept.
Read ReadBody(const std::string& body, std::size_t piece, bool refuseSecondPart = false) {
    Read read;
    // The boundary is passed bare; the two dashes before it belong to the delimiter lines in the
    // body.
    MultipartRangesReader reader(
        "B0", [&](const ContentRange& range) {
            // One stored part means this call announces the second, so the refusal comes after a
            // complete first part.
            if (refuseSecondPart && read.parts.size() == 1) return false;
            read.parts.push_back(std::to_string(range.First) + "-" + std::to_string(range.Last) + "/" +
                                 std::to_string(range.CompleteLength) + ":");
            return true;
        },
        [&](std::string_view bytes) {
            // Relies on the range callback having run first, as back() needs an existing part.
            // Appending joins bytes delivered in several calls, which makes results comparable
            // across piece sizes.
            read.parts.back() += bytes;
            return true;
        });
    // Stops at the first refused piece; substr shortens the last one to what is left.
    for (std::size_t at = 0; at < body.size() && read.fed; at += piece)
        read.fed = reader.Feed(std::string_view(body).substr(at, piece));
    read.ended = reader.Ended();
    return read;
}

// Two parts as nginx sends them: a line end before the first delimiter, a
// Content-Type in each part's head; the bytes hold line ends and a near-delimiter.
const std::string kBody =
    "\r\n--B0\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 2-7/20\r\n\r\n"
    "ab\r\n--\r\n--B0\r\ncontent-range: bytes 14-19/20\r\n\r\n\n--B0x\r\n--B0--\r\n";

TEST(MultipartRangesReaderTest, ReadsEveryPartInPiecesOfAnySize) {
    // Both ranges span 6 bytes. The first part ends in a line end and two dashes, the second is a
    // line end and --B0x, so delimiter beginnings inside the data must come out as data.
    const std::vector<std::string> parts = {"2-7/20:ab\r\n--", "14-19/20:\n--B0x"};
    // From single bytes to the whole body at once, so every delimiter and head line gets split at
    // each possible place.
    for (std::size_t piece = 1; piece <= kBody.size(); ++piece) {
        const Read read = ReadBody(kBody, piece);
        EXPECT_TRUE(read.fed) << piece;
        EXPECT_TRUE(read.ended) << piece;
        EXPECT_EQ(read.parts, parts) << piece;
    }
    // A preamble near its bound, in pieces of any size too.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{2000}}) {
        // The preamble is one line of 1000 characters, still accepted; a piece of 2000 takes in
        // the entire body at once.
        const Read read = ReadBody(std::string(1000, 'p') + "\r\n" + kBody, piece);
        EXPECT_TRUE(read.fed && read.ended) << piece;
        EXPECT_EQ(read.parts, parts) << piece;
    }
    // Bare line feeds, padding after a delimiter, and an epilogue.
    const Read bare = ReadBody("--B0 \nContent-Range: bytes 0-0/*\n\nx\n--B0--\nafter", 3);
    EXPECT_TRUE(bare.fed && bare.ended);
    // An unknown complete length, written as *, arrives as -1. The text after the closing
    // delimiter is accepted but reaches no part.
    EXPECT_EQ(bare.parts, std::vector<std::string>{"0-0/-1:x"});
}

TEST(MultipartRangesReaderTest, RefusesEveryOddity) {
    // A sound head announcing 4 bytes, 0 to 3, so abcd fits exactly and each row using it has its
    // fault elsewhere.
    const std::string head = "--B0\r\nContent-Range: bytes 0-3/9\r\n\r\n";
    // The range ending at 9223372036854775807 starts at 0 and so spans one byte more than a signed
    // 64-bit count can hold.
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"no Content-Range", "--B0\r\nContent-Type: x\r\n\r\nabcd\r\n--B0--\r\n"},
        {"two Content-Range lines", "--B0\r\nContent-Range: bytes 0-3/9\r\nContent-Range: bytes 0-3/9\r\n\r\nabcd\r\n--B0--"},
        {"a Content-Range that is not one", "--B0\r\nContent-Range: bytes 3-0/9\r\n\r\nabcd\r\n--B0--\r\n"},
        {"a range longer than any count",
         "--B0\r\nContent-Range: bytes 0-9223372036854775807/*\r\n\r\nabcd\r\n--B0--\r\n"},
        {"more bytes than the range", head + "abcde\r\n--B0--\r\n"},
        {"fewer bytes than the range", head + "ab\r\n--B0--\r\n"},
        {"another boundary after the part", head + "abcd\r\n--B1--\r\n"},
        {"the closing delimiter first", "--B0--\r\n"},
        {"a head line too long", "--B0\r\nX: " + std::string(2000, 'x') + "\r\n"},
        {"a preamble too long", [] {
             std::string lines;
             // Each line is short, but 30 of 42 bytes make 1260, so the bound must apply to the
             // preamble's sum and not only to a single line.
             for (int i = 0; i < 30; ++i) lines += std::string(40, 'p') + "\r\n";
             return lines;
         }() + head + "abcd\r\n--B0--\r\n"},
    };
    for (const auto& each : cases) {
        const Read read = ReadBody(each.body, 7);
        // Either sign counts as refusal: Feed returning false, or the end not being reached.
        EXPECT_FALSE(read.fed && read.ended) << each.what;
    }
    // 17 filler lines and the Content-Range make 18 in one head. The range 0-0 matches the single
    // byte x, leaving the number of lines as the reason for refusal.
    std::string manyLines = "--B0\r\n";
    for (int i = 0; i < 17; ++i) manyLines += "X-A: b\r\n";
    EXPECT_FALSE(ReadBody(manyLines + "Content-Range: bytes 0-0/1\r\n\r\nx\r\n--B0--\r\n", 5).fed);
    // A sink that refuses stops the reading; a body cut short has not ended.
    EXPECT_FALSE(ReadBody(kBody, 4, true).fed);
    // Dropping 3 characters leaves --B0- at the end, an unfinished closing delimiter: nothing is
    // wrong yet, so feeding succeeds and only Ended tells that the body is incomplete.
    const Read cut = ReadBody(kBody.substr(0, kBody.size() - 3), 4);
    EXPECT_TRUE(cut.fed);
    EXPECT_FALSE(cut.ended);
}

}  // namespace
}  // namespace quenlit
