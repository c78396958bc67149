#include "base64.h"
#include "crypto.h"
#include "base_url.h"
#include "list_signature.h"
#include "options.h"
#include "own_files.h"
#include "published_names.h"
#include "secret_key.h"
#include "source_folder.h"
#include "timestamp_rule.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlit::publish {
namespace {

using namespace std::string_literals;

// Turns each pair of hex digits into one raw byte, so "9d61" gives the two bytes 0x9d and 0x61.
// The bound i + 1 < size leaves out an unpaired last digit, and std::stoi throws when a pair does
// not begin with a number.
std::string Unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

TEST(BaseUrls, UsableOnesLoseTheirFinalSlashOthersAreRefused) {
    const struct {
        std::string_view url;
        std::string_view usable;  // empty: refused
    } cases[] = {
        {"http://h/quenlit/", "http://h/quenlit"},
        {"http://h//", "http://h"},
        {"HTTPS://h:8443/a%20b/c++&d", "HTTPS://h:8443/a%20b/c++&d"},
        {"http://[::1]:80", "http://[::1]:80"},
        {"ftp://h/x", ""},
        {"h/x", ""},
        {"http://", ""},
        {"http:///x", ""},
        {"http://h/a b", ""},
        {"http://h/x?y=1", ""},
        {"http://h/x#top", ""},
        {"http://h/ref=1", ""},
        {"http://h/\x01", ""},
        {"http://h/caf\xc3\xa9", ""},
    };
    for (const auto& c : cases) {
        const BaseUrl base = CheckBaseUrl(c.url);
        EXPECT_EQ(base.text, c.usable) << c.url;
        // Exactly one of text and refusal may be filled: a usable URL has no refusal, and a
        // refused one leaves text empty and gives a reason.
        EXPECT_EQ(base.refusal.empty(), !c.usable.empty()) << c.url;
    }
}

// These names sit just outside the refused patterns, so a rule made too wide fails here. "com10"
// is no device though "com1" is, the state file's name is refused only at the top and not in
// "sub/", and "~qu0000bee" has seven hex digits where the refused "~qu0000beef" has eight. A
// temporary name used for a folder, as in ".quenlit-update-1-2/a.bin", passes as well.
TEST(PublishedNames, WhatEveryUpdaterInstallsUnderItsOwnNamePasses) {
    for (std::string_view name : {"a.bin", "sub/deeper/x.dat", ".hidden", "a=b", "x-y_z~!$'(),;@.txt",
                                  "sub/quenlit-updater.state", "CONSOLE.txt", "com10", "a..b", "f",
                                  // Near the updater's and its own temporary names, but not of them.
                                  ".quenlit-update-1", ".quenlit-update-1-2x", ".quenlit-old-1-2-",
                                  ".quenlit-old-x-2-a",
                                  "~qu0000bee", "~qu0000beeg", "~QU0000BEEF", "~qo1a-0-", "~qoxy-0-a", "~qo1a-b-a",
                                  ".quenlit-publish-1", ".quenlit-publish-1-2.txt", "quenlit-publish.lock",
                                  ".quenlit-update-1-2/a.bin",
                                  // Characters beyond ASCII in UTF-8.
                                  "caf\xc3\xa9.txt", "\xe6\x95\xb0\xe6\x8d\xae/\xe8\xaf\xb4\xe6\x98\x8e.txt",
                                  "\xf0\x9f\x99\x82.dat", "nbsp\xc2\xa0.txt",
                                  // A partial's name holds exactly 64 lower-case hex digits.
                                  ".quenlit-partial-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde", "~qp0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0", "~qp0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeA"})
        EXPECT_EQ(NameRefusal(name), std::nullopt) << name;
}

// Some names break more than one rule, and the table then fixes which reason is given: "a\..\..\x"
// must be said to climb out, although a backslash alone is already refused. Device names count in
// either case, in subfolders and with an extension, and the state file's name is matched without
// regard to case.
TEST(PublishedNames, RefusalsSayWhy) {
    const struct {
        std::string_view name;
        // Only a piece of the message, so the wording around it may change without touching the
        // table.
        std::string_view reasonPart;
    } cases[] = {
        {"../x", "climbs out"},
        {"a/../../x", "climbs out"},
        {"a\\..\\..\\x", "climbs out"},
        {"sub/../x", "climbs out"},
        {"a/..", "climbs out"},
        {"quenlit-updater.state", "state file"},
        {"Quenlit-Updater.STATE", "state file"},
        {"quenlit-updater.LOCK", "lock file of the updater's state"},
        {"a b", "a space"},
        {"a%41", "\"%\""},
        {"a#b", "\"#\""},
        {"a?b", "\"?\""},
        {"a&b", "\"&\""},
        {"a+b", "\"+\""},
        {"a\\b", "\"\\\""},
        {"a\tb", "control character"},
        {"a\x7f", "control character"},
        {"caf\xe9", "no part of a UTF-8 character"},                  // of a code page
        {"cut\xc3", "no part of a UTF-8 character"},
        {"long\xc0\xaf", "no part of a UTF-8 character"},              // overlong
        {"half\xed\xa0\x80", "no part of a UTF-8 character"},         // a surrogate
        {"past\xf4\x90\x80\x80", "no part of a UTF-8 character"},     // above U+10FFFF
        {"c1\xc2\x9b", "control character"},
        {"caf\xc3\xa9 x", "a space"},
        {"af=b", "\"f=\""},
        {"sub/selff=x", "\"f=\""},
        {"a:b", "\":\""},
        {"a*b", "\":\" or \"*\""},
        {"name.", "dot or a space"},
        {"name ", "a space"},
        {"dir./x", "dot or a space"},
        {"CON", "device"},
        {"nul.txt", "device"},
        {"sub/com1", "device"},
        {"LpT9.log", "device"},
        {"com\xc2\xb9.txt", "device"},  // a superscript digit, in UTF-8
        {"sub/LPT\xc2\xb3", "device"},
        {".quenlit-update-1-2", "updater gives its own temporary files"},
        {"sub/.quenlit-update-123-45", "updater gives its own temporary files"},
        {".quenlit-old-1-2-b.txt", "updater gives its own temporary files"},
        {"~qu0000beef", "updater gives its own temporary files"},
        {"sub/~qo1a-0-a.txt", "updater gives its own temporary files"},
        {".quenlit-partial-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "updater gives its own temporary files"},
        {"sub/~qp0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "updater gives its own temporary files"},
        {".quenlit-publish-12-0", "quenlit-publish's own"},
        {"sub/.quenlit-publish.lock", "quenlit-publish's own"},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> why = NameRefusal(c.name);
        // ASSERT leaves the test at once, because the next line dereferences the optional. The
        // rows after a name that was wrongly accepted are therefore not run.
        ASSERT_TRUE(why.has_value()) << c.name;
        EXPECT_NE(why->find(c.reasonPart), std::string::npos) << c.name << ": " << *why;
    }
}

// The pattern is the prefix, a number, a dash and a second number, with nothing after it. The
// maker and the recogniser must agree, which the round trip with the largest 32-bit number checks.
// The lock file's name does not match the pattern, though NameRefusal refuses it for publishing
// too.
TEST(OwnFiles, TemporaryNamesAreOfTheirPattern) {
    EXPECT_EQ(OwnTemporaryName(4711, 3), ".quenlit-publish-4711-3");
    EXPECT_TRUE(IsOwnTemporaryName(OwnTemporaryName(4294967295ul, 99)));
    for (std::string_view name : {".quenlit-publish-", ".quenlit-publish-1-", ".quenlit-publish--1",
                                  ".quenlit-publish-1-2-3", ".quenlit-publish-1-2.txt", ".quenlit-publish.lock"})
        EXPECT_FALSE(IsOwnTemporaryName(name)) << name;
}

// Shown puts the name in quotes and writes bytes that could disturb a terminal or are not valid
// UTF-8 as \x and two hex digits. A refused character is escaped byte by byte, so the valid
// sequence c2 9b becomes \xc2\x9b. Quotes and backslashes within the name stay as they are, and so
// does the zero-width joiner, unlike the direction marks beside it.
TEST(Messages, NamesAreShownAsTheyAreButForControlsAndBrokenUtf8) {
    const struct {
        std::string_view name;
        std::string_view shown;
    } cases[] = {
        {"C:\\Users\\a b\\out", "\"C:\\Users\\a b\\out\""},
        {"caf\xc3\xa9/\xe6\x97\xa5\xf0\x9f\x98\x80", "\"caf\xc3\xa9/\xe6\x97\xa5\xf0\x9f\x98\x80\""},
        {"say \"hi\"", "\"say \"hi\"\""},
        {"tab\there\x7f\x1b[2J", "\"tab\\x09here\\x7f\\x1b[2J\""},
        {"c1 \xc2\x9b here", "\"c1 \\xc2\\x9b here\""},               // a C1 control, in UTF-8
        {"rlo \xe2\x80\xaetxt.exe lrm \xe2\x80\x8e alm \xd8\x9c pdi \xe2\x81\xa9 zwj \xe2\x80\x8d",  // bidi controls
         "\"rlo \\xe2\\x80\\xaetxt.exe lrm \\xe2\\x80\\x8e alm \\xd8\\x9c pdi \\xe2\\x81\\xa9 zwj \xe2\x80\x8d\""},
        {"cut \xc3", "\"cut \\xc3\""},                                  // a sequence cut short
        {"long \xc0\xaf \xed\xa0\x80", "\"long \\xc0\\xaf \\xed\\xa0\\x80\""},  // overlong, a surrogate
        {"\xff\xf5\x80", "\"\\xff\\xf5\\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Shown(c.name), c.shown) << c.name;
}

// A new list needs a timestamp above that of the list already signed. The clock's time is used
// when it is later, otherwise the signed one plus 1: with the clock at 100, a signed 100 gives 101
// and a signed 200 gives 201. After the largest 64-bit value there is no next one, so the result
// is empty instead of wrapping to 0.
TEST(Timestamps, NewListsFollowTheSignedOne) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(NextTimestamp(100, std::nullopt), 100u);
    EXPECT_EQ(NextTimestamp(100, 50), 100u);
    EXPECT_EQ(NextTimestamp(100, 100), 101u);
    EXPECT_EQ(NextTimestamp(100, 200), 201u);
    EXPECT_EQ(NextTimestamp(kMax, kMax - 1), kMax);
    EXPECT_EQ(NextTimestamp(5, kMax), std::nullopt);
    EXPECT_EQ(TrustedComment(1798105912), "timestamp:1798105912\tfile:files.txt");
}

// A day is 86400 seconds, so 1798105912 plus one day is 1798192312. Both steps can overflow and
// must then give nothing: kMax - 86399 plus one day passes the maximum by 1 in the addition, and
// kMax / 86400 + 1 days already passes it in the multiplication.
TEST(Timestamps, AnExpiryFollowsTheOtherFieldsDaysAfterTheTimestamp) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(TrustedComment(1798105912, 1798192312), "timestamp:1798105912\tfile:files.txt\texpires:1798192312");
    EXPECT_EQ(ExpiryAfter(1798105912, 1), 1798192312u);
    EXPECT_EQ(ExpiryAfter(1798105912, 3650), 1798105912u + 3650u * 86400u);
    EXPECT_EQ(ExpiryAfter(kMax - 86400, 1), kMax);
    EXPECT_EQ(ExpiryAfter(kMax - 86399, 1), std::nullopt);
    EXPECT_EQ(ExpiryAfter(0, kMax / 86400 + 1), std::nullopt);
}

// The rows sit at the calendar's edges. 2000 has a 29 February although it is divisible by 100,
// while 2100 has none, so one second leads from 28 February to 1 March. 2147483647 is the last
// second a signed 32-bit time can hold, and the later rows need a wider type.
TEST(Timestamps, DatesAreTheCivilCalendarsInUtc) {
    const struct {
        std::uint64_t seconds;
        std::string_view date;
    } cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {kEarliestClock, "2000-01-01 00:00:00 UTC"},
        {951782400, "2000-02-29 00:00:00 UTC"},
        {2147483647, "2038-01-19 03:14:07 UTC"},
        {2198016000, "2039-08-27 00:00:00 UTC"},
        {4107542399, "2100-02-28 23:59:59 UTC"},
        {4107542400, "2100-03-01 00:00:00 UTC"},
        {253402300799, "9999-12-31 23:59:59 UTC"},
    };
    for (const auto& c : cases) EXPECT_EQ(UtcDate(c.seconds), c.date) << c.seconds;
}

TEST(Timestamps, ReadFromTheTrustedCommentOfASignatureFile) {
    const std::string head = "untrusted comment: x\nRUQAAAA=\n";
    const std::string tail = "\nAAAA\n";
    const std::string at7 = head + "trusted comment: timestamp:7\tfile:files.txt" + tail;
    const std::string at9 = head + "trusted comment: timestamp:9\tfile:files.txt" + tail;
    const struct {
        std::string text;
        std::optional<std::uint64_t> timestamp;
        std::string found;  // when there is none
    } cases[] = {
        {head + "trusted comment: timestamp:1798105912\tfile:files.txt" + tail, 1798105912, ""},
        {"untrusted comment: x\r\nRUQ=\r\ntrusted comment: timestamp:7\tfile:files.txt\r\nAAAA\r\n", 7, ""},
        {head + "trusted comment: file:files.txt\ttimestamp:42\thashed" + tail, 42, ""},
        {head + "trusted comment: timestamp:18446744073709551615" + tail, 18446744073709551615u, ""},
        {head + "trusted comment: timestamp:5\nAAAA", 5, ""},
        // Joined, as several keys sign: the largest of them, wherever it stands.
        {at7 + at9, 9, ""},
        {at9 + at7 + at7, 9, ""},
        {at7 + "untrusted comment: y\r\nRUQ=\r\ntrusted comment: timestamp:8\r\nAAAA", 8, ""},
        {head + "trusted comment: timestamp:18446744073709551616" + tail, std::nullopt,
         "the trusted comment on its line 3 holds the timestamp \"18446744073709551616\", which is no number of seconds"},
        {head + "trusted comment: timestamp:12a\tfile:files.txt" + tail, std::nullopt,
         "the trusted comment on its line 3 holds the timestamp \"12a\", which is no number of seconds"},
        {head + "trusted comment: timestamp:\tfile:files.txt" + tail, std::nullopt,
         "the trusted comment on its line 3 holds the timestamp \"\", which is no number of seconds"},
        {head + "trusted comment: file:files.txt" + tail, std::nullopt, "the trusted comment on its line 3 holds no timestamp"},
        {head + "trusted comment: mytimestamp:5" + tail, std::nullopt, "the trusted comment on its line 3 holds no timestamp"},
        {head + "trusted comment: timestamp:5", std::nullopt, "it holds 3 lines, not four for each signature"},
        {head + "timestamp:5\nAAAA\n", std::nullopt, "its line 3 is no trusted comment"},
        {"", std::nullopt, "it is empty"},
        // Each signature of joined ones must give its timestamp.
        {at7 + at9 + "\n", std::nullopt, "it holds 9 lines, not four for each signature"},
        {at9 + head + "trusted comment: file:files.txt" + tail, std::nullopt,
         "the trusted comment on its line 7 holds no timestamp"},
        {at7 + at9 + head + "timestamp:10" + tail, std::nullopt, "its line 11 is no trusted comment"},
    };
    for (const auto& c : cases) {
        std::string found;
        EXPECT_EQ(SignedTimestamp(c.text, found), c.timestamp) << c.text;
        EXPECT_EQ(found, c.found) << c.text;
    }
}

// A secret key file with the layout `minisign -G -W` writes.
std::string KeyFile(std::string_view kdf, std::string_view algorithm = "Ed", std::size_t extraBytes = 0) {
    // The pieces come to 2 + 2 + 2 + 48 + 8 + 32 + 32 + 32 = 158 bytes, which Base64 turns into
    // 212 characters. The tests cut the key line out by that number, so a change of layout here
    // must be carried over to them.
    std::string record = std::string(algorithm) + std::string(kdf) + "B2" + std::string(48, '\0') + "KEYID-01" +
                         std::string(32, 's') + std::string(32, 'p') + std::string(32, '\0') +
                         std::string(extraBytes, 'x');
    return "untrusted comment: minisign encrypted secret key\n" + Base64Encode(record) + "\n";
}

TEST(SecretKeys, TheUnprotectedLayoutGivesIdSeedAndPublicKey) {
    // The s suffix keeps both zero bytes. A plain "\0\0" would become an empty string_view,
    // leaving the record two bytes short.
    const std::string good = KeyFile("\0\0"s);
    // The comment line takes 48 characters and its line feed one, so the key line starts at 49 and
    // runs for 212.
    const std::string keyLine = good.substr(49, 212);
    // What minisign reads too: its own file, and that file as editors save it.
    for (const std::string& text : {good, good.substr(0, good.size() - 1),
                                    "untrusted comment: c\r\n" + keyLine + "\r\n",
                                    "\xef\xbb\xbfuntrusted comment: c\r\n" + keyLine + "\r\n",
                                    good + "\n\n", good + "\r\n \t\r\n", "\n" + keyLine + "\r\r\n",
                                    "any comment at all\n" + keyLine}) {
        std::string error;
        const std::optional<SecretKey> key = ParseSecretKey(text, error);
        ASSERT_TRUE(key.has_value()) << error;
        // The seed and the public key are filled with different letters, so a parser that swapped
        // the two or read from a wrong offset would show up here.
        EXPECT_EQ(key->KeyId(), "KEYID-01");
        EXPECT_EQ(key->Seed(), std::string(32, 's'));
        EXPECT_EQ(key->PublicKey(), std::string(32, 'p'));
    }
}

// Each text has a fault that a particular check must catch. Cutting at 100 leaves 51 Base64
// characters, no multiple of four. Three extra bytes make 161, which still encode cleanly to 216
// characters, so only the record's length gives them away. A blank line in front counts as the
// comment and pushes the real key to a third line, and a lone carriage return does not end a line.
TEST(SecretKeys, OtherTextsAreRefusedWithAReason) {
    const std::string good = KeyFile("\0\0"s);
    const std::string keyLine = good.substr(49, 212);
    const struct {
        std::string text;
        std::string_view reasonPart;
    } cases[] = {
        {KeyFile("Sc"), "password"},
        {KeyFile("Xy"), "protected in a way"},
        {KeyFile("\0\0"s, "EX"), "not an Ed25519"},
        {KeyFile("\0\0"s, "Ed", 3), "wrong form"},
        {good.substr(0, 100), "not Base64"},
        {good.substr(good.find('\n') + 1), "two lines"},
        {good + "extra\n", "two lines"},
        {good + "\n" + good, "two lines"},
        {"\n" + good, "two lines"},
        {"untrusted comment: c\n" + keyLine + " \n", "not Base64"},
        {"untrusted comment: c\n\xef\xbb\xbf" + keyLine + "\n", "not Base64"},
        {"untrusted comment: c\r" + keyLine + "\r", "two lines"},
        {"untrusted comment: c\n", "two lines"},
        {"", "two lines"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseSecretKey(c.text, error).has_value()) << c.text;
        EXPECT_NE(error.find(c.reasonPart), std::string::npos) << c.text << ": " << error;
    }
}

// The library is started once, before the first test of this suite. The seed and the public key
// belong together as 32 raw bytes each, and SignList signs nothing with a pair that does not
// match.
class ListSignatures : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(crypto::StartCryptoLibrary()); }
    // RFC 8032's first test key.
    const std::string seed_ = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const std::string public_ = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
};

TEST_F(ListSignatures, SignTheListsHashAndBindTheTrustedComment) {
    const SecretKey key("\x01\x02\x03\x04\x05\x06\x07\x08", seed_, public_);
    const std::string list = "http://h/a?size=6&sha256=00&f=a\r\n";
    const std::optional<std::string> file = SignList(key, list, 1798105912);
    ASSERT_TRUE(file.has_value());
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < file->size();) {
        const std::size_t end = file->find('\n', at);
        // This has to stop the test: with end at npos, end + 1 would wrap to 0 and the loop would
        // start over without end.
        ASSERT_NE(end, std::string::npos) << "every line ends in LF";
        lines.push_back(file->substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "untrusted comment: signature from minisign secret key");
    EXPECT_EQ(lines[2], "trusted comment: timestamp:1798105912\tfile:files.txt");
    const std::optional<std::string> record = Base64Decode(lines[1]);
    ASSERT_TRUE(record.has_value());
    // Two bytes of algorithm, eight of key id and 64 of signature make 74.
    ASSERT_EQ(record->size(), 74u);
    // "ED" with a capital D marks a signature over the BLAKE2b-512 hash of the data. The key file
    // says "Ed" even so. The key id is copied from the key, so that a verifier can tell which
    // public key to use.
    EXPECT_EQ(record->substr(0, 10), "ED\x01\x02\x03\x04\x05\x06\x07\x08");
    const std::string signature = record->substr(10);
    EXPECT_TRUE(crypto::Ed25519Verify(public_, crypto::HashOf(crypto::HashKind::Blake2b512, list), signature));
    // The same signature must fail over the list itself, which proves that the hash was signed and
    // not the text.
    EXPECT_FALSE(crypto::Ed25519Verify(public_, list, signature));
    const std::optional<std::string> global = Base64Decode(lines[3]);
    ASSERT_TRUE(global.has_value());
    // The second signature covers the 64 raw bytes of the first, followed by the comment's text
    // without its "trusted comment: " label.
    EXPECT_TRUE(crypto::Ed25519Verify(public_, signature + "timestamp:1798105912\tfile:files.txt", *global));
}

TEST_F(ListSignatures, AKeyWhoseHalvesDoNotMatchSignsNothing) {
    std::string otherPublic = public_;
    // One flipped bit, 0xd7 to 0xd6, is enough to part the public half from the seed. Ed25519
    // mixes the public key into the signature, so a wrong half would yield signatures that do not
    // verify.
    otherPublic[0] ^= 1;
    EXPECT_EQ(SignList(SecretKey("12345678", seed_, otherPublic), "list", 1), std::nullopt);
}

TEST(CommandLine, OptionsInEitherFormAndTheTwoFolders) {
    const std::vector<std::vector<std::string_view>> forms = {
        {"--base-url", "http://h/q", "--secret-key", "k.key", "src", "out"},
        {"src", "--base-url=http://h/q", "out", "--secret-key=k.key"},
        {"--secret-key", "k.key", "--base-url", "http://h/q", "--", "src", "out"},
    };
    for (const auto& arguments : forms) {
        std::string error;
        const Options options = ParseOptions(arguments, error);
        EXPECT_EQ(error, "");
        EXPECT_FALSE(options.help);
        EXPECT_EQ(options.baseUrl, "http://h/q");
        EXPECT_EQ(options.secretKeys, std::vector<std::string>{"k.key"});
        EXPECT_EQ(options.source, "src");
        EXPECT_EQ(options.output, "out");
    }
    std::string error;
    // Several keys, in the order given.
    EXPECT_EQ(ParseOptions({"--secret-key", "b.key", "--base-url=u", "--secret-key=a.key", "s", "o"}, error).secretKeys,
              (std::vector<std::string>{"b.key", "a.key"}));
    // Mirrors too, apart from the keys; rotate knows none.
    const Options mirrored = ParseOptions(
        {"--mirror", "http://m2/r", "--base-url=u", "--secret-key=a.key", "--mirror=http://m1", "s", "o"}, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(mirrored.mirrors, (std::vector<std::string>{"http://m2/r", "http://m1"}));
    EXPECT_EQ(mirrored.secretKeys, std::vector<std::string>{"a.key"});
    (void)ParseOptions({"rotate", "--next", "n", "--secret-key", "a", "--mirror", "http://m", "o"}, error);
    EXPECT_EQ(error, "unknown option --mirror");
    const Options rotate = ParseOptions({"rotate", "--next", "n.txt", "--secret-key", "a.key", "--keys=k.txt",
                                         "--secret-key", "c.key", "out"}, error);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(rotate.rotate);
    EXPECT_EQ(rotate.keys, "k.txt");
    EXPECT_EQ(rotate.next, "n.txt");
    EXPECT_EQ(rotate.secretKeys, (std::vector<std::string>{"a.key", "c.key"}));
    EXPECT_EQ(rotate.output, "out");
    EXPECT_EQ(ParseOptions({"--", "--base-url=x", "-"}, error).source, "");
    EXPECT_TRUE(ParseOptions({"src", "--help", "--bogus"}, error).help);
    EXPECT_EQ(error, "");
}

// The value is read as plain decimal digits, so "090" is 90, while signs, spaces, fractions and
// hex are refused. 18446744073709551617 is 2^64 + 1 and would wrap to a valid 1 if the overflow
// went unnoticed.
TEST(CommandLine, AnExpiryIsAWholeNumberOfDaysFromOneTo3650) {
    const std::vector<std::string_view> usual = {"--base-url", "u", "--secret-key", "k", "s", "o"};
    std::string error;
    EXPECT_EQ(ParseOptions(usual, error).expiresInDays, std::nullopt);
    const struct {
        std::string_view value;
        std::optional<std::uint64_t> days;
    } cases[] = {
        {"1", 1}, {"30", 30}, {"3650", 3650}, {"090", 90},
        {"0", std::nullopt}, {"3651", std::nullopt}, {"-1", std::nullopt}, {"+5", std::nullopt},
        {"1.5", std::nullopt}, {"5 ", std::nullopt}, {" 5", std::nullopt}, {"5d", std::nullopt},
        {"0x10", std::nullopt}, {"", std::nullopt}, {"18446744073709551617", std::nullopt},
    };
    for (const auto& c : cases) {
        for (const bool joined : {false, true}) {
            std::vector<std::string_view> arguments = usual;
            // Declared outside the branch because arguments only holds views: the joined text must
            // live until ParseOptions has returned.
            const std::string option = "--expires-in=" + std::string(c.value);
            if (joined) {
                arguments.insert(arguments.begin(), option);
            } else {
                arguments.insert(arguments.begin(), {"--expires-in", c.value});
            }
            const Options options = ParseOptions(arguments, error);
            // An empty value counts as a missing one in both forms, "--expires-in=" and a separate
            // empty argument, so it gets a different message from a value that is out of range or
            // malformed.
            const std::string_view expected = c.days        ? ""
                                              : c.value.empty() ? "--expires-in needs a value"
                                                                : "--expires-in takes a whole number of days from 1 to 3650";
            EXPECT_EQ(error, expected) << c.value;
            if (c.days) {
                EXPECT_EQ(options.expiresInDays, c.days) << c.value;
            }
        }
    }
    // The joined and the separate form count as the same option. The repetition is reported even
    // though the base URL and the key are missing too.
    ParseOptions({"--expires-in", "5", "--expires-in=5", "s", "o"}, error);
    EXPECT_EQ(error, "--expires-in is given twice");
    // As the last argument the option has nothing after it to take as its value.
    ParseOptions({"--base-url", "u", "--secret-key", "k", "s", "o", "--expires-in"}, error);
    EXPECT_EQ(error, "--expires-in needs a value");
}

// Many rows have several faults, and the table fixes which one is named. Unknown, repeated and
// valueless options come before missing ones, a missing --base-url before a missing --secret-key,
// and both before the count of folders. Each mode also refuses the other's options: --base-url is
// unknown to rotate, and --keys is unknown without it.
TEST(CommandLine, WrongUsageIsNamed) {
    const struct {
        std::vector<std::string_view> arguments;
        std::string_view error;
    } cases[] = {
        {{}, "--base-url is missing"},
        {{"--base-url", "u", "s", "o"}, "--secret-key is missing"},
        {{"--base-url", "u", "--secret-key", "k", "s"}, "expected a source folder and an output folder"},
        {{"--base-url", "u", "--secret-key", "k", "s", "o", "p"}, "expected a source folder and an output folder"},
        {{"--base-url", "u", "--secret-key", "k", "s", ""}, "a folder name is empty"},
        {{"--base-url"}, "--base-url needs a value"},
        {{"--base-url=", "--secret-key", "k", "s", "o"}, "--base-url needs a value"},
        {{"--base-url", "u", "--base-url=v"}, "--base-url is given twice"},
        {{"--verbose", "--base-url", "u"}, "unknown option --verbose"},
        {{"-x"}, "unknown option -x"},
        {{"--base-url", "u", "--secret-key", "k", "--secret-key=", "s", "o"}, "--secret-key needs a value"},
        {{"rotate", "--secret-key", "k", "o"}, "--next is missing"},
        {{"rotate", "--next", "n", "o"}, "--secret-key is missing"},
        {{"rotate", "--next", "n", "--secret-key", "k"}, "expected an output folder"},
        {{"rotate", "--next", "n", "--next", "m", "--secret-key", "k", "o"}, "--next is given twice"},
        {{"rotate", "--base-url", "u", "--next", "n", "--secret-key", "k", "o"}, "unknown option --base-url"},
        {{"--keys", "k"}, "unknown option --keys"},
    };
    for (const auto& c : cases) {
        std::string error;
        ParseOptions(c.arguments, error);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace quenlit::publish
