#include "base64.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quenlit {
namespace {

using namespace std::string_view_literals;

struct Base64Case {
    std::string_view input;
    std::string_view expected;
};

TEST(Base64Test, EncodesWithPaddingAndFullByteRange) {
    const Base64Case cases[] = {
        // RFC 4648 test vectors: every padding length.
        {""sv, ""sv},
        {"f"sv, "Zg=="sv},
        {"fo"sv, "Zm8="sv},
        {"foo"sv, "Zm9v"sv},
        {"foob"sv, "Zm9vYg=="sv},
        {"fooba"sv, "Zm9vYmE="sv},
        {"foobar"sv, "Zm9vYmFy"sv},
        // Bytes are unsigned: a sign-extended high bit would corrupt these.
        {"\x14\xfb\x9c\x03\xd9\x7e"sv, "FPucA9l+"sv},
        {"\x14\xfb\x9c\x03\xd9"sv, "FPucA9k="sv},
        {"\x14\xfb\x9c\x03"sv, "FPucAw=="sv},
        {"\xff"sv, "/w=="sv},
        {"\xff\xfe"sv, "//4="sv},
        {"\xfb\xef\xbe"sv, "++++"sv},
        {"\x80"sv, "gA=="sv},
        // NUL bytes are data, not terminators.
        {"\0"sv, "AA=="sv},
        {"\0\0\0\0"sv, "AAAAAA=="sv},
        {"a\0b"sv, "YQBi"sv},
        // A typical credential pair for the Authorization line.
        {"user:pa:ss"sv, "dXNlcjpwYTpzcw=="sv},
    };
    for (const Base64Case& c : cases) {
        EXPECT_EQ(Base64Encode(c.input), c.expected) << "input of " << c.input.size() << " bytes";
    }
}

TEST(Base64Test, DecodeInvertsEncodeOverEveryLength) {
    std::string bytes;
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes) << bytes.size() << " bytes";
        bytes += static_cast<char>(i * 37 + 250);
    }
}

TEST(Base64Test, DecodeRefusesAnyOtherText) {
    const std::string_view refused[] = {
        "Zg"sv,        // not a multiple of 4
        "Zg="sv,       // padded short
        "Zg==="sv,     // too much padding
        "Z==="sv,      // three padding characters
        "Zh=="sv,      // leftover bits not zero
        "Zm9="sv,      // leftover bits not zero
        "Zg==Zm9v"sv,  // padding before the end
        "Zm=v"sv,      // padding inside a group
        "Zm9v\n"sv,    // line break
        " Zm9v"sv,     // space
        "Zm-v"sv,      // URL-safe alphabet
        "Zm_v"sv,
        "Zm9\0"sv,     // NUL
        "Zm9\xc3"sv,   // byte above 127
    };
    for (std::string_view text : refused) EXPECT_FALSE(Base64Decode(text).has_value()) << text;
    EXPECT_EQ(Base64Decode(""sv), std::string());
    EXPECT_EQ(Base64Decode("FPucA9l+"sv), std::string("\x14\xfb\x9c\x03\xd9\x7e"));
}

}  // namespace
}  // namespace quenlit
