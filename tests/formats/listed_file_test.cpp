// The list line as quenlit-publish writes it and the verified updater
// reads it back.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "hex.h"
#include "listed_file.h"

namespace quenlit {
namespace {

// Holds the writing and the reading of list lines to the same form. BuildList and ListLine are
// compared with exact expected text, then ListLine's output goes through ParseListedFile and must
// give back the fields it was made from. A ListedFile carries its digests as 32 raw bytes while a
// line shows 64 hex digits, so Repeat and Unhex produce both sides.
std::string Repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// Hex that does not decode becomes an empty string, so a typo in a test shows as a failed
// comparison instead of a read of an empty optional.
std::string Unhex(std::string_view hex) { return HexDecode(hex).value_or(std::string()); }

TEST(ListLinesTest, OneLinePerFileSortedByNameWithCrLf) {
    // The names are deliberately out of order, so the expected text shows that BuildList sorts.
    // Only c.dll has a gzip size, 321: its path gains ".gz", while "f=" keeps the plain name.
    const std::vector<ListedFile> files = {
        {"b.bin", 6, std::string(32, '\0'), {}, {}, {}},
        {"a/z.dat", 1234567890123, std::string(32, '\xab'), {}, {}, {}},
        {"a.txt", 7, Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), {}, {}, {}},
        {"B.bin", 8, std::string(32, '\xff'), {}, {}, {}},
        {"c.dll", 600, std::string(32, '\x11'), 321, {}, {}},
        {"caf\xc3\xa9/\xf0\x9f\x99\x82-a.bin", 9, std::string(32, '\x22'), {}, {}, {}},
    };
    // By the names' bytes: capitals first, "." before "/".
    EXPECT_EQ(BuildList("http://h:8080/q", files),
              "http://h:8080/q/B.bin?size=8&sha256=" + Repeat("ff", 32) + "&f=B.bin\r\n" +
                  "http://h:8080/q/a.txt?size=7&sha256="
                  "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f&f=a.txt\r\n" +
                  "http://h:8080/q/a/z.dat?size=1234567890123&sha256=" + Repeat("ab", 32) + "&f=a/z.dat\r\n" +
                  "http://h:8080/q/b.bin?size=6&sha256=" + Repeat("00", 32) + "&f=b.bin\r\n" +
                  "http://h:8080/q/c.dll.gz?size=600&sha256=" + Repeat("11", 32) + "&gzip=321&f=c.dll\r\n" +
                  // Beyond ASCII: percent-encoded in the path, raw after "f=".
                  "http://h:8080/q/caf%C3%A9/%F0%9F%99%82-a.bin?size=9&sha256=" + Repeat("22", 32) +
                  "&f=caf\xc3\xa9/\xf0\x9f\x99\x82-a.bin\r\n");
    // The index's fields come last before the name, so older updaters, which
    // pass over parameters they do not know, read the line as before.
    const ListedFile indexed{"d.pak", 2 << 20, std::string(32, '\x22'), 1500000, 3092, std::string(32, '\x33')};
    // ListLine alone adds no line end; BuildList does. The size 2 << 20 is written as 2097152.
    EXPECT_EQ(ListLine("http://h", indexed), "http://h/d.pak.gz?size=2097152&sha256=" + Repeat("22", 32) +
                                                  "&gzip=1500000&index=3092&indexsha256=" + Repeat("33", 32) +
                                                  "&f=d.pak");
    // No files give empty text, not a lone line end.
    EXPECT_EQ(BuildList("http://h", {}), "");
}

TEST(ListLinesTest, WhatIsWrittenReadsBackAsTheSameFile) {
    // The rows cover the largest signed 64-bit size, a blank and a plus in a name, and an index
    // both with and without a gzip size.
    const std::vector<ListedFile> files = {
        {"a.dat", 6, std::string(32, '\0'), {}, {}, {}},
        {"sub/deeper/b.dll", 9223372036854775807, std::string(32, '\xfe'), 1, {}, {}},
        {"c d+e.txt", 1234567, Unhex(Repeat("0123456789abcdef", 4)), 1234, {}, {}},
        {"big.pak", 64 << 20, std::string(32, '\x01'), {}, 98324, std::string(32, '\x02')},
        {"big.dll", 3 << 20, std::string(32, '\x03'), 1000000, 4628, std::string(32, '\x04')},
        {"\xe6\x95\xb0\xe6\x8d\xae/\xf0\x9f\x99\x82.dat", 8, std::string(32, '\x01'), {}, {}, {}},
    };
    for (std::string_view base : {"http://h", "https://h:8443/release/v1"}) {
        for (const ListedFile& file : files) {
            const std::string line = ListLine(base, file);
            const std::optional<ListedFile> read = ParseListedFile(line);
            // This must stop the test, since the lines below dereference the result.
            ASSERT_TRUE(read) << line;
            EXPECT_EQ(read->Name, file.Name) << line;
            EXPECT_EQ(read->Size, file.Size) << line;
            EXPECT_EQ(read->Sha256, file.Sha256) << line;
            EXPECT_EQ(read->GzipSize, file.GzipSize) << line;
            EXPECT_EQ(read->IndexSize, file.IndexSize) << line;
            EXPECT_EQ(read->IndexSha256, file.IndexSha256) << line;
        }
    }
}

}  // namespace
}  // namespace quenlit
