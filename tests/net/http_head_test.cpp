/*
 * Checks how a response head settles the delimiting of the body that follows, and how a header
 * line yields its value. A small builder wraps header lines in a status line and a closing empty
 * line, and a table runs such heads through DecideFraming, comparing mode, length, body presence
 * and fault. Two further tests pass heads the builder can't make: one with no lines at all, and
 * one whose first line looks like a header. FieldValue is tested directly on single lines.
 */
#include "http_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlit {
namespace {

// The status line says 200 whatever the case, so the 204, 206 and 304 rows pass only if the
// decision uses the status argument and not this text.
StringList Head(const std::vector<std::string>& headerLines) {
    StringList head;
    head.Add("HTTP/1.1 200 OK");
    for (const std::string& line : headerLines) head.Add(line);
    head.Add("");
    return head;
}

TEST(FramingTest, TheHeadDecidesHowTheBodyIsDelimited) {
    using enum BodyMode;
    using enum FramingFault;
    // A fault doesn't blank the other results: each row states what mode, length and body presence
    // still hold beside it.
    const struct {
        const char* name;
        std::int32_t status;
        std::vector<std::string> lines;
        // A Transfer-Encoding line outranks a length: with chunked and Content-Length: 10 the mode
        // is Chunked, though the length is still reported as 10.
        BodyMode mode;
        // -1 means no length was read. With several lines the last readable one stays: 5 then 6
        // leaves 6, while 100 then x leaves 100.
        std::int64_t length;
        // Follows the status alone in these rows: a 204 with Content-Length: 5 keeps the length 5
        // yet has no body.
        bool hasBody;
        FramingFault fault;
        // Defaulted so that only the rows about a range request need to name it. It turns a 206
        // from PartNotAsked into None, and leaves a 200 acceptable.
        bool partAsked = false;
    } cases[] = {
        {"nothing announced", 200, {"Server: x"}, ToClose, -1, true, None},
        {"a length", 200, {"Content-Length: 5"}, ByLength, 5, true, None},
        {"any letter case, blanks around", 200, {"content-LENGTH:\t 7 \t"}, ByLength, 7, true, None},
        {"a length of 0", 200, {"Content-Length: 0"}, ByLength, 0, true, None},
        {"past 32 bits", 200, {"Content-Length: 4294967296"}, ByLength, 4294967296, true, None},
        {"the largest", 200, {"Content-Length: 9223372036854775807"}, ByLength, 9223372036854775807, true, None},
        {"the same length twice", 200, {"Content-Length: 5", "Content-Length: 5"}, ByLength, 5, true, None},
        {"chunked", 200, {"Transfer-Encoding: chunked"}, Chunked, -1, true, None},
        {"chunked in any case, empty items", 200, {"transfer-encoding: , Chunked ,"}, Chunked, -1, true, None},
        {"the name only at the line's start", 200, {"X-Content-Length: 5", " Transfer-Encoding: gzip"}, ToClose, -1,
         true, None},
        {"204 has no body", 204, {"Content-Length: 5"}, ByLength, 5, false, None},
        {"304 has no body", 304, {}, ToClose, -1, false, None},
        {"a length past 63 bits", 200, {"Content-Length: 9223372036854775808"}, ByLength, -1, true,
         LengthNotANumber},
        {"a signed length", 200, {"Content-Length: +5"}, ByLength, -1, true, LengthNotANumber},
        {"a length of -1", 200, {"Content-Length: -1"}, ByLength, -1, true, LengthNotANumber},
        {"an empty length", 200, {"Content-Length:"}, ByLength, -1, true, LengthNotANumber},
        {"a length, then no number", 200, {"Content-Length: 100", "Content-Length: x"}, ByLength, 100, true,
         LengthNotANumber},
        {"two lengths", 200, {"Content-Length: 5", "Content-Length: 6"}, ByLength, 6, true, LengthsDisagree},
        {"a length and chunked", 200, {"Transfer-Encoding: chunked", "Content-Length: 10"}, Chunked, 10, true,
         LengthAndCoding},
        {"chunked after gzip", 200, {"Transfer-Encoding: gzip, chunked"}, Chunked, -1, true, CodingNotChunked},
        {"chunked, then gzip in a second line", 200, {"Transfer-Encoding: chunked", "Transfer-Encoding: gzip"},
         Chunked, -1, true, CodingNotChunked},
        {"chunked twice", 200, {"Transfer-Encoding: chunked, chunked"}, Chunked, -1, true, CodingNotChunked},
        {"an empty coding", 200, {"Transfer-Encoding:"}, Chunked, -1, true, CodingNotChunked},
        {"identity is no coding", 200, {"Content-Encoding:  Identity ", "Content-Length: 5"}, ByLength, 5, true,
         None},
        {"an empty content coding", 200, {"Content-Encoding:"}, ToClose, -1, true, None},
        {"a content coding", 200, {"Content-Encoding: gzip", "Content-Length: 3"}, ByLength, 3, true, ContentCoded},
        {"a content coding after identity", 200, {"Content-Encoding: identity", "content-encoding: identity, br"},
         ToClose, -1, true, ContentCoded},
        {"a 206 not asked for", 206, {"Content-Range: bytes 0-9/30", "Content-Length: 10"}, ByLength, 10, true,
         PartNotAsked},
        {"a 206 asked for", 206, {"Content-Range: bytes 20-29/30", "Content-Length: 10"}, ByLength, 10, true, None,
         true},
        {"a 200 to a range", 200, {"Content-Length: 5"}, ByLength, 5, true, None, true},
        {"a fault even without a body", 304, {"Content-Length: 1", "Content-Length: 2"}, ByLength, 2, false,
         LengthsDisagree},
    };
    for (const auto& c : cases) {
        // Puts the row's name into failure messages, since all rows share the same expectations.
        SCOPED_TRACE(c.name);
        const BodyFraming framing = DecideFraming(c.status, Head(c.lines), c.partAsked);
        EXPECT_EQ(framing.Mode, c.mode);
        EXPECT_EQ(framing.Length, c.length);
        EXPECT_EQ(framing.HasBody, c.hasBody);
        EXPECT_EQ(framing.Fault, c.fault);
    }
}

TEST(FramingTest, AResponseWithoutStatusLineIsReadToTheClose) {
    // Status 0 and an empty list: no first line may be assumed to exist.
    const BodyFraming framing = DecideFraming(0, StringList{}, false);
    EXPECT_EQ(framing.Mode, BodyMode::ToClose);
    EXPECT_TRUE(framing.HasBody);
    EXPECT_EQ(framing.Fault, FramingFault::None);
}

// The first entry is skipped whatever it holds. If it were read as a header, the mode would be
// ByLength.
TEST(FramingTest, TheStatusLineIsNoHeaderLine) {
    StringList head;
    head.Add("Content-Length: 5");
    head.Add("");
    EXPECT_EQ(DecideFraming(200, head, false).Mode, BodyMode::ToClose);
}

// The split is at the first colon, so later colons stay in the value. A line without a colon gives
// the same empty result as an empty value, and a caller can't tell the two apart.
TEST(FieldValueTest, TheValueStandsAfterTheColonWithoutItsBlanks) {
    EXPECT_EQ(FieldValue("Location: \t/a b \t"), "/a b");
    EXPECT_EQ(FieldValue("Location:"), "");
    EXPECT_EQ(FieldValue("X: a:b"), "a:b");
    EXPECT_EQ(FieldValue("no colon"), "");
}

}  // namespace
}  // namespace quenlit
