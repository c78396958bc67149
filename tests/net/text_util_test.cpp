#include "text_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlit {
namespace {

using namespace std::string_view_literals;
using Lines = std::vector<std::string>;


struct SplitCase {
    std::string_view text;
    Lines lines;
};

TEST(StringListTest, SetTextSplitsAtEveryKindOfLineEnd) {
    const SplitCase cases[] = {
        {""sv, {}},
        {"a"sv, {"a"}},
        {"a\r\nb"sv, {"a", "b"}},
        {"a\rb\nc"sv, {"a", "b", "c"}},
        {"a\n\rb"sv, {"a", "", "b"}},   // LF CR is two line ends
        {"a\r\n"sv, {"a"}},             // a final line end adds no empty line
        {"a\r\n\r\n"sv, {"a", ""}},
        {"a\n\n"sv, {"a", ""}},
        {"a\r\r"sv, {"a", ""}},
        {"\r\n"sv, {""}},
        {"\n\nb"sv, {"", "", "b"}},
        {"a\r\n\r\nb"sv, {"a", "", "b"}},
        {" a\t \r\n\tb "sv, {" a\t ", "\tb "}},  // nothing is trimmed
        {"a\r\nb\0c\r\nd"sv, {"a", "b"}},        // the text ends at the first NUL
        {"\0a\r\nb"sv, {}},
        {"a\r\0\nb"sv, {"a"}},
    };
    for (const SplitCase& c : cases) {
        StringList list;
        list.Add("previous");
        list.SetText(c.text);
        EXPECT_EQ(list.Lines(), c.lines) << "text: " << testing::PrintToString(std::string(c.text));
    }
}

TEST(StringListTest, TextEndsEveryLineWithCrLfAndRoundTrips) {
    StringList list;
    EXPECT_EQ(list.Text(), "");

    list.Add("b");
    list.Add("");
    list.InsertAtTop("a");
    EXPECT_EQ(list.Text(), "a\r\nb\r\n\r\n");

    StringList copy;
    copy.SetText(list.Text());
    EXPECT_EQ(copy.Lines(), list.Lines());
}


TEST(MemoryStreamTest, WriteOverwritesAtPositionAndExtends) {
    MemoryStream stream;
    stream.Write("abcdef", 6);
    EXPECT_EQ(stream.View(), "abcdef");
    EXPECT_EQ(stream.Position(), 6u);

    stream.SeekToStart();
    stream.Write("XY", 2);
    EXPECT_EQ(stream.View(), "XYcdef");
    EXPECT_EQ(stream.Size(), 6u);
    EXPECT_EQ(stream.Position(), 2u);

    stream.Write("1234567", 7);
    EXPECT_EQ(stream.View(), "XY1234567");
    EXPECT_EQ(stream.Position(), 9u);

    stream.SeekToStart();
    AppendTextToStream(stream, "q");
    AppendTextToStream(stream, "");
    EXPECT_EQ(stream.View(), "qY1234567");
    EXPECT_EQ(stream.Position(), 1u);

    stream.SeekToEnd();
    AppendTextToStream(stream, "\0!"sv);
    EXPECT_EQ(stream.View(), "qY1234567\0!"sv);
    EXPECT_EQ(stream.Position(), 11u);
}

TEST(MemoryStreamTest, ManyAppendsKeepEveryByte) {
    MemoryStream stream;
    std::string expected;
    for (std::size_t i = 0; i < 5000; ++i) {
        const std::string chunk(i % 97 + 1, static_cast<char>('a' + i % 26));
        AppendTextToStream(stream, chunk);
        expected += chunk;
    }
    EXPECT_EQ(stream.Size(), expected.size());
    EXPECT_EQ(stream.Position(), expected.size());
    EXPECT_TRUE(stream.View() == expected);
}

TEST(MemoryStreamTest, EmptyWriteAllocatesNothing) {
    MemoryStream stream;
    stream.Write(nullptr, 0);
    AppendTextToStream(stream, "");
    EXPECT_EQ(stream.Data(), nullptr);
    EXPECT_EQ(stream.Size(), 0u);
    EXPECT_EQ(stream.Position(), 0u);
}

TEST(MemoryStreamTest, BeginWriteGivesRoomAndCommitExtendsOnlyPastTheEnd) {
    MemoryStream stream;
    char* room = stream.BeginWrite(100);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(stream.Size(), 0u);
    std::memset(room, 'z', 100);  // the whole room must be writable
    std::memcpy(room, "abc", 3);
    stream.CommitWrite(3);
    EXPECT_EQ(stream.View(), "abc");
    EXPECT_EQ(stream.Position(), 3u);

    // A commit inside the content moves the position but keeps the size.
    stream.SeekToStart();
    room = stream.BeginWrite(10);
    EXPECT_EQ(room, stream.Data());
    room[0] = 'X';
    stream.CommitWrite(1);
    EXPECT_EQ(stream.View(), "Xbc");
    EXPECT_EQ(stream.Position(), 1u);

    // The room starts at the position, also after earlier content.
    stream.SeekToEnd();
    room = stream.BeginWrite(2);
    EXPECT_EQ(room, stream.Data() + 3);
    std::memcpy(room, "de", 2);
    stream.CommitWrite(2);
    EXPECT_EQ(stream.View(), "Xbcde");
}

TEST(MemoryStreamTest, ReserveAvoidsMovesAndNeverShrinks) {
    MemoryStream stream;
    stream.Reserve(1000);
    const char* storage = stream.Data();
    ASSERT_NE(storage, nullptr);
    for (int i = 0; i < 1000; ++i) {
        stream.Write("x", 1);
    }
    EXPECT_EQ(stream.Data(), storage);
    EXPECT_EQ(stream.Size(), 1000u);

    stream.Reserve(10);
    EXPECT_EQ(stream.Data(), storage);
    EXPECT_EQ(stream.View(), std::string(1000, 'x'));
}

TEST(MemoryStreamTest, ClearReleasesEverything) {
    MemoryStream stream;
    stream.Write("abc", 3);
    stream.Clear();
    EXPECT_EQ(stream.Data(), nullptr);
    EXPECT_EQ(stream.Size(), 0u);
    EXPECT_EQ(stream.Position(), 0u);

    stream.Write("de", 2);
    EXPECT_EQ(stream.View(), "de");
}

// Downloads of many MiB live in storage of another kind than small ones; the
// bytes must survive every growth across and beyond that boundary.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

TEST(MemoryStreamTest, LargeStreamsKeepEveryByteAsTheyGrow) {
    const std::string expected = Pattern(std::size_t{21} << 20);
    struct Case {
        const char* name;
        std::size_t reserve;  // before the first byte; 0 for none
        std::size_t piece;
    };
    const Case cases[] = {
        {"grown piece by piece", 0, 65535},
        {"grown in odd pieces", 0, 1000003},
        {"reserved whole", expected.size(), 65535},
        {"reserved small, grown large", 3 << 20, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream stream;
        if (c.reserve > 0) stream.Reserve(c.reserve);
        for (std::size_t at = 0; at < expected.size(); at += c.piece)
            stream.Write(expected.data() + at, std::min(c.piece, expected.size() - at));
        ASSERT_EQ(stream.Size(), expected.size());
        EXPECT_TRUE(stream.View() == expected);

        MemoryStream moved(std::move(stream));
        EXPECT_TRUE(moved.View() == expected);
        moved.Reserve(expected.size() * 2);
        EXPECT_TRUE(moved.View() == expected);
        moved.Clear();
        EXPECT_EQ(moved.Data(), nullptr);
    }
}

TEST(MemoryStreamTest, MoveAndSwapCarryContentSizeAndPosition) {
    MemoryStream a;
    a.Write("hello", 5);
    a.SeekToStart();
    a.Write("J", 1);

    MemoryStream b(std::move(a));
    EXPECT_EQ(b.View(), "Jello");
    EXPECT_EQ(b.Position(), 1u);
    EXPECT_EQ(a.Data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from state is defined
    EXPECT_EQ(a.Size(), 0u);
    EXPECT_EQ(a.Position(), 0u);

    MemoryStream c;
    c.Write("old", 3);
    c = std::move(b);
    EXPECT_EQ(c.View(), "Jello");
    EXPECT_EQ(c.Position(), 1u);
    EXPECT_EQ(b.Size(), 0u);  // NOLINT(bugprone-use-after-move)

    MemoryStream d;
    d.Write("xy", 2);
    c.Swap(d);
    EXPECT_EQ(c.View(), "xy");
    EXPECT_EQ(c.Position(), 2u);
    EXPECT_EQ(d.View(), "Jello");
    EXPECT_EQ(d.Position(), 1u);

    // Both keep working on the storage they now own.
    d.Write("E", 1);
    EXPECT_EQ(d.View(), "JEllo");
    c.Write("z", 1);
    EXPECT_EQ(c.View(), "xyz");
}

TEST(MemoryStreamTest, ImpossibleSizesThrowBadAllocAndKeepContent) {
    constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
    MemoryStream stream;
    stream.Write("abc", 3);
    EXPECT_THROW(stream.Reserve(kHuge), std::bad_alloc);
    EXPECT_THROW(stream.BeginWrite(kHuge - 1), std::bad_alloc);  // position + count overflows
    EXPECT_THROW(stream.Write("x", kHuge), std::bad_alloc);
    EXPECT_EQ(stream.View(), "abc");
    EXPECT_EQ(stream.Position(), 3u);
}


struct BeforeAfterCase {
    std::string_view text;
    std::string_view delimiter;
    std::string_view before;
    std::string_view after;
};

TEST(TextUtilTest, TextBeforeAndAfterSplitAtFirstOccurrence) {
    const BeforeAfterCase cases[] = {
        {"a=b=c", "=", "a", "b=c"},
        {"abc", "=", "abc", "abc"},  // absent delimiter: the whole text both ways
        {"abc", "", "abc", "abc"},
        {"=abc", "=", "", "abc"},
        {"abc=", "=", "abc", ""},
        {"", "=", "", ""},
        {"a::b::c", "::", "a", "b::c"},
        {"http://x/f=name.exe", "f=", "http://x/", "name.exe"},
        {"http://x/F=name.exe", "f=", "http://x/F=name.exe", "http://x/F=name.exe"},
    };
    for (const BeforeAfterCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " | " + std::string(c.delimiter));
        EXPECT_EQ(TextBefore(c.text, c.delimiter), c.before);
        EXPECT_EQ(TextAfter(c.text, c.delimiter), c.after);
    }
}

TEST(TextUtilTest, CutTokenTakesTheFrontAndTrimsSpacesOnly) {
    const BeforeAfterCase cases[] = {
        {"a.b.c", ".", "a", "b.c"},
        {"  a  .  b . c  ", ".", "a", "b . c"},
        {"abc", ".", "abc", ""},  // absent delimiter empties the text
        {" abc ", ".", "abc", ""},
        {".x", ".", "", "x"},
        {"x.", ".", "x", ""},
        {"\ta .b\t", ".", "\ta", "b\t"},  // tabs stay
        {"", ".", "", ""},
    };
    for (const BeforeAfterCase& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        std::string text(c.text);
        EXPECT_EQ(CutToken(text, c.delimiter), c.before);
        EXPECT_EQ(text, c.after);
    }
}

TEST(TextTest, OnlyAByteOrderMarkInFrontIsDropped) {
    EXPECT_EQ(WithoutByteOrderMark("\xEF\xBB\xBFhttp://a/x"), "http://a/x");
    EXPECT_EQ(WithoutByteOrderMark("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
    EXPECT_EQ(WithoutByteOrderMark("x\xEF\xBB\xBF"), "x\xEF\xBB\xBF");
    EXPECT_EQ(WithoutByteOrderMark("\xEF\xBB"), "\xEF\xBB");
    EXPECT_EQ(WithoutByteOrderMark(""), "");
}

TEST(TextUtilTest, TrimUpperCaseStartsWith) {
    EXPECT_EQ(Trim(" \t\r\n a b \x01\x20"), "a b");
    EXPECT_EQ(Trim("\0x\0"sv), "x");
    EXPECT_EQ(Trim("   "), "");
    EXPECT_EQ(Trim(""), "");
    // Bytes above 127 are not blanks, whatever the signedness of char.
    EXPECT_EQ(Trim("\xff!\xa0"), "\xff!\xa0");

    EXPECT_EQ(UpperCase("Content-length: az{`@[09"), "CONTENT-LENGTH: AZ{`@[09");
    EXPECT_EQ(UpperCase("\xe4\xfc\xb5"), "\xe4\xfc\xb5");

    EXPECT_TRUE(StartsWith("HTTP/1.0 200", "HTTP/"));
    EXPECT_TRUE(StartsWith("x", ""));
    EXPECT_FALSE(StartsWith("http/1.0", "HTTP/"));
    EXPECT_FALSE(StartsWith("HTTP", "HTTP/"));
    EXPECT_FALSE(StartsWith(" HTTP/", "HTTP/"));

    // The header tests compare without a copy; they must tell exactly what
    // the upper-cased copy told, neighbours of the letters included.
    const std::pair<std::string_view, std::string_view> prefixed[] = {
        {"content-LENGTH: 5", "CONTENT-LENGTH:"}, {"Location: /x", "LOCATION:"}, {"http/1.1 200", "HTTP/"},
        {"Content-Lengt", "CONTENT-LENGTH:"},     {"`ONTENT", "@ONTENT"},      {"@ontent", "`ONTENT"},
        {"{x", "[X"},                             {"\xe1x", "\xc1X"},          {"zZ", "ZZ"},
        {"", ""},                                 {"x", ""},                   {"", "X"},
        {" HTTP/", "HTTP/"},
    };
    for (const auto& [text, prefix] : prefixed) {
        SCOPED_TRACE(text);
        EXPECT_EQ(StartsWithUpperCase(text, prefix), StartsWith(UpperCase(text), prefix));
    }
    EXPECT_TRUE(StartsWithUpperCase("transfer-Encoding: chunked", "TRANSFER-ENCODING:"));
    EXPECT_FALSE(StartsWithUpperCase("transfer-Encoding chunked", "TRANSFER-ENCODING:"));
}


struct IntCase {
    std::string_view text;
    std::int32_t expected;
};

TEST(StrToIntTest, ConvertsDecimalAndHexOrFallsBack) {
    constexpr std::int32_t kFallback = 77;
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    const IntCase cases[] = {
        {"10", 10},
        {" 10", 10},
        {"   -10", -10},
        {"+7", 7},
        {"-5", -5},
        {"-0", 0},
        {"0", 0},
        {"00000000000010", 10},
        {"2147483647", 2147483647},
        {"-2147483648", kMin},
        {"2147483648", kFallback},
        {"-2147483649", kFallback},
        {"99999999999999999999", kFallback},
        {"$1a", 26},
        {"$1A", 26},
        {"0x10", 16},
        {"0X1f", 31},
        {"x10", 16},
        {"X10", 16},
        {"-$10", -16},
        {"+0x10", 16},
        {"$FFFFFFFF", -1},
        {"$80000000", kMin},
        {"-$80000000", kMin},  // the sign wraps as 32 bits
        {"-$FFFFFFFF", 1},
        {"$00000000ff", 255},
        {"$100000000", kFallback},
        {"$", kFallback},
        {"0x", kFallback},
        {"$0x1a", kFallback},
        {"$-1", kFallback},
        {"$1g", kFallback},
        {"ff", kFallback},
        {"1a", kFallback},
        {"10 ", kFallback},
        {"1.5", kFallback},
        {"- 5", kFallback},
        {"+-5", kFallback},
        {"-", kFallback},
        {"+", kFallback},
        {"", kFallback},
        {" ", kFallback},
        {"\t5", kFallback},
    };
    for (const IntCase& c : cases) {
        EXPECT_EQ(StrToIntDef(c.text, kFallback), c.expected) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace quenlit
