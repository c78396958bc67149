/*
 * Checks both ends of a partial download: the Range line a request carries, and whether the
 * Content-Range that comes back answers it. RangeRequestLine turns ranges into header text,
 * ParseContentRange reads the reply's field into numbers, and HoldsRange weighs a response's field
 * against the range asked for and the length the caller expects. No connection is made; the last
 * test fills an HttpTransaction's Headers by hand.
 */
#include "byte_ranges.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http_client.h"

namespace quenlit {
namespace {

TEST(ByteRangeTest, TheRequestLineAsksForTheRangesInOrder) {
    EXPECT_EQ(RangeRequestLine(ByteRange{10}), "Range: bytes=10-");
    EXPECT_EQ(RangeRequestLine(ByteRange{0, 0}), "Range: bytes=0-0");
    EXPECT_EQ(RangeRequestLine(ByteRange{4294967296, 8589934591}), "Range: bytes=4294967296-8589934591");
    const std::vector<ByteRange> two = {{0, 99}, {200}};
    // Ranges are joined by a bare comma, and an open one keeps its trailing dash.
    EXPECT_EQ(RangeRequestLine(two), "Range: bytes=0-99,200-");
    // An empty list yields no line at all, not a header with nothing after the equals sign.
    EXPECT_EQ(RangeRequestLine(std::span<const ByteRange>{}), "");
}

TEST(ByteRangeTest, ContentRangeIsReadStrictly) {
    const struct {
        const char* value;
        // Empty where the value must be refused; a CompleteLength of -1 stands for the * of an
        // unknown length.
        std::optional<ContentRange> range;
    } cases[] = {
        {"bytes 10-99/100", ContentRange{10, 99, 100}},
        {"bytes 0-0/1", ContentRange{0, 0, 1}},
        {"bytes 5-9/*", ContentRange{5, 9, -1}},
        {"bytes 4294967296-4294967299/4294967300", ContentRange{4294967296, 4294967299, 4294967300}},
        {"bytes 0-9223372036854775806/9223372036854775807", ContentRange{0, 9223372036854775806, 9223372036854775807}},
        {"bytes 0-0/9223372036854775808", std::nullopt},
        {"Bytes 10-99/100", std::nullopt},
        {"bytes  10-99/100", std::nullopt},
        {"bytes 10 -99/100", std::nullopt},
        {"bytes 10-99 /100", std::nullopt},
        {"bytes 010-99/100", std::nullopt},
        {"bytes 10-99/0100", std::nullopt},
        {"bytes +10-99/100", std::nullopt},
        {"bytes 10-99/100 ", std::nullopt},
        {"bytes 10-/100", std::nullopt},
        {"bytes -99/100", std::nullopt},
        {"bytes 10-99", std::nullopt},
        {"bytes 10/99-100", std::nullopt},
        {"bytes 99-10/100", std::nullopt},
        {"bytes 10-100/100", std::nullopt},
        {"bytes */100", std::nullopt},
        {"items 10-99/100", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::optional<ContentRange> range = ParseContentRange(c.value);
        ASSERT_EQ(range.has_value(), c.range.has_value());
        // Both are empty here, since the assertion above found them alike, and there is nothing to
        // read through them.
        if (!range) continue;
        EXPECT_EQ(range->First, c.range->First);
        EXPECT_EQ(range->Last, c.range->Last);
        EXPECT_EQ(range->CompleteLength, c.range->CompleteLength);
    }
}

TEST(ByteRangeTest, AResponseHoldsTheRangeItsFirstContentRangeNames) {
    const auto holds = [](std::vector<std::string> lines, ByteRange asked, std::int64_t length) {
        HttpTransaction response;
        response.Headers.Clear();
        response.Headers.Add("HTTP/1.0 206 Partial Content");
        for (std::string& line : lines) response.Headers.Add(std::move(line));
        response.Headers.Add("");
        return HoldsRange(response, asked, length);
    };
    // An open range must reach the last byte: 10- of 100 bytes needs 10-99, so 10-49 does not do.
    EXPECT_TRUE(holds({"Content-Range: bytes 10-99/100"}, {10}, 100));
    EXPECT_TRUE(holds({"content-range:  bytes 10-49/100 "}, {10, 49}, 100));
    EXPECT_FALSE(holds({"Content-Range: bytes 10-49/100"}, {10}, 100));
    EXPECT_FALSE(holds({"Content-Range: bytes 11-99/100"}, {10}, 100));
    EXPECT_FALSE(holds({"Content-Range: bytes 10-99/101"}, {10}, 100));
    EXPECT_FALSE(holds({"Content-Range: bytes 10-99/*"}, {10}, 100));
    // The second field would match, but the first one decides.
    EXPECT_FALSE(holds({"Content-Range: bytes 0-9/100", "Content-Range: bytes 10-99/100"}, {10}, 100));
    EXPECT_FALSE(holds({}, {10}, 100));
}

}  // namespace
}  // namespace quenlit
