// The records of minisign on tables of cases: public keys,
// signature files and trusted comments, read and written, and the size and
// hash of a list line.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base64.h"
#include "hex.h"
#include "listed_file.h"
#include "minisign_format.h"
#include "../verified/minisign_vectors.h"

namespace quenlit {
namespace {

// Binary mode keeps CR and LF as they stand in the file, which the line end tests and the byte for
// byte comparisons need. A file that can't be opened marks the test failed, but the function still
// goes on and returns an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    // The iterators read the raw buffer, so blanks and line ends are not skipped as formatted
    // reading would; the empty braces make the end-of-stream iterator.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The second line of a .pub file.
std::string KeyText(const std::string& name) {
    const std::string file = ReadFile(std::string(QUENLIT_TEST_KEYS_DIR) + "/" + name + ".pub");
    // Without any line end, find gives npos, and adding 1 wraps to 0, so the whole text would be
    // returned. Without a second line end, substr runs to the end of the text.
    const std::size_t start = file.find('\n') + 1;
    return file.substr(start, file.find('\n', start) - start);
}

// A key is 42 bytes: 2 of tag, 8 of key id, 32 of key. That makes exactly 56 base64 characters
// with no padding, which the lengths cut and added below rely on.
TEST(PublicKeyTest, OnlyTheBase64OfEdAKeyIdAndAKeyIsAKey) {
    const std::string a = KeyText("a");
    const std::optional<minisign::PublicKey> key = minisign::ParsePublicKey(a);
    ASSERT_TRUE(key);
    // Decoded apart from the parser, so the fields are compared with the bytes at offsets 2 and 10
    // and not with the parser's own view.
    const std::string bytes = *Base64Decode(a);
    EXPECT_EQ(key->KeyId, bytes.substr(2, 8));
    EXPECT_EQ(key->Key, bytes.substr(10));

    // The length stays at 42 bytes and only the case of the two tag letters changes, so a refusal
    // can come from nothing but the tag.
    const std::string wrongTag = Base64Encode("eD" + bytes.substr(2));
    // 2 + 40 + 32 = 74 bytes, the length of a signature record (2 + 8 + 64) under the signature's
    // tag: a line taken from the wrong kind of file must not pass as a key.
    const std::string signatureLine = Base64Encode("ED" + bytes.substr(2) + std::string(32, 'x'));
    // Here 52 characters are whole groups of four and decode to 39 bytes, and the added AAAA gives
    // 45, so both are good base64 of a wrong length. The blank and the line end show that the text
    // is not trimmed. The elements are spelled as std::string because a braced list in a range-for
    // needs one type.
    for (const std::string& text : {std::string(), a + "AAAA", a.substr(0, 52), wrongTag, signatureLine, " " + a,
                                    a + "\n", a.substr(0, 55) + "=", std::string("untrusted comment: minisign public key")})
        EXPECT_FALSE(minisign::ParsePublicKey(text)) << text;
}

// The keys keep the order of the text: the second one read is compared with key b parsed alone.
TEST(PublicKeyTest, SeveralKeysAreSeparatedBySemicolons) {
    const std::optional<std::vector<minisign::PublicKey>> keys = minisign::ParsePublicKeys(KeyText("a") + ";" + KeyText("b"));
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ(keys->at(1).Key, minisign::ParsePublicKey(KeyText("b"))->Key);
    // An empty text and a leading, trailing or doubled semicolon each leave an empty key. It is
    // not skipped: one bad part refuses the whole list, even when the others are good keys.
    for (const std::string& text : {std::string(), KeyText("a") + ";", std::string(";").append(KeyText("a")), KeyText("a") + ";;" + KeyText("b")})
        EXPECT_FALSE(minisign::ParsePublicKeys(text)) << text;
}

// Takes a signature file apart into its lines, so that a test can put it together again with one
// thing changed. GoogleTest makes a new object for each test, so the lines are split afresh every
// time.
class SignatureFileTest : public testing::Test {
protected:
    // A failed ASSERT returns from here, and GoogleTest then doesn't run the test's body, so the
    // tests may index the four lines without checking.
    void SetUp() override {
        file_ = ReadFile(std::string(QUENLIT_TEST_DATA_DIR) + "/files.txt.minisig");
        std::size_t start = 0;
        for (int i = 0; i < 4; ++i) {
            const std::size_t end = file_.find('\n', start);
            // Must come before the step to the next line: npos + 1 would wrap to 0 and the loop
            // would read the first line again.
            ASSERT_NE(end, std::string::npos);
            lines_.push_back(file_.substr(start, end - start));
            start = end + 1;
        }
        // Nothing follows the fourth line end. The cases that append a line end or an x to the
        // file depend on this to add exactly one oddity.
        ASSERT_EQ(start, file_.size());
        record_ = *Base64Decode(lines_[1]);
    }
    // The same line end goes after all four lines, the last included. With the fixture's own lines
    // and the default end the result equals the file read in SetUp.
    std::string Join(const std::string& untrusted, const std::string& record, const std::string& trusted,
                     const std::string& global, const std::string& end = "\n") {
        return untrusted + end + record + end + trusted + end + global + end;
    }
    std::string file_;
    // In file order and without their LF: untrusted comment, record, trusted comment, global
    // signature.
    std::vector<std::string> lines_;
    // The second line decoded: 2 bytes of algorithm, 8 of key id and 64 of signature, 74 in all.
    std::string record_;
};

// The key id in the record must match that of public key a, which ties the signature to its key.
// Both signatures come back as raw bytes, not as base64.
TEST_F(SignatureFileTest, MinisignsFileGivesItsParts) {
    const std::optional<minisign::Signature> signature = minisign::ParseSignatureFile(file_);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->KeyId, minisign::ParsePublicKey(KeyText("a"))->KeyId);
    EXPECT_EQ(signature->Bytes, record_.substr(10));
    // The prefix up to and with its blank is cut off, while the tab between the fields stays.
    EXPECT_EQ(signature->TrustedComment, "timestamp:100\tfile:files.txt");
    EXPECT_EQ(signature->GlobalSignature, *Base64Decode(lines_[3]));
}

// minisign's legacy form signs the file's bytes, and the algorithm is not
// signed: taken, a default signature relabelled would verify over its hash.
TEST_F(SignatureFileTest, TheLegacyFormIsNoSignature) {
    EXPECT_FALSE(minisign::ParseSignatureFile(ReadFile(std::string(QUENLIT_TEST_DATA_DIR) + "/legacy.minisig")));
    EXPECT_FALSE(minisign::ParseSignatureFile(testing_vectors::Relabelled(file_)));
}

// The CR belongs to the line end and not to the line. Left in the third line, it would become part
// of the trusted comment and change the text that the global signature covers.
TEST_F(SignatureFileTest, LinesMayEndInCrLf) {
    const std::string crlf = Join(lines_[0], lines_[1], lines_[2], lines_[3], "\r\n");
    const std::optional<minisign::Signature> signature = minisign::ParseSignatureFile(crlf);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->TrustedComment, "timestamp:100\tfile:files.txt");
    // The ends are mixed here, CR LF after lines one and three and LF after two and four: each
    // line's end is judged by itself, not by the first one found.
    EXPECT_TRUE(minisign::ParseSignatureFile(lines_[0] + "\r\n" + lines_[1] + "\n" + lines_[2] + "\r\n" + lines_[3] + "\n"));
}

// Starts from the good file and spoils one thing per case, so that a case which parses points to
// the one check that let it through.
TEST_F(SignatureFileTest, AnyOddityMakesItNoSignature) {
    const std::string& u = lines_[0];
    const std::string& r = lines_[1];
    const std::string& t = lines_[2];
    const std::string& g = lines_[3];
    // With the id and the signature kept, a record under another algorithm still has 2 + 8 + 64 =
    // 74 bytes, and its refusal can't be put down to length.
    const std::string id = record_.substr(2, 8);
    const std::string sig = record_.substr(10);
    // The lengths miss by one: 73 and 75 bytes for the record, 63 and 65 for the global signature.
    // The star replaces the first character, so that the line keeps its length. 64 bytes encode to
    // 88 characters ending in two pads; cutting those leaves 86. In CR CR LF just one CR belongs
    // to the line end and the other stays in the line.
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"empty", ""},
        {"three lines", u + "\n" + r + "\n" + t + "\n"},
        {"no line end at the end", u + "\n" + r + "\n" + t + "\n" + g},
        {"an extra line", file_ + "\n"},
        {"bytes after the last line", file_ + "x"},
        {"a lone CR as a line end", u + "\r" + r + "\n" + t + "\n" + g + "\n"},
        {"CR CR LF", Join(u, r, t, g, "\r\r\n")},
        {"no untrusted comment", Join("comment: x", r, t, g)},
        {"untrusted comment without its blank", Join("untrusted comment:x", r, t, g)},
        {"no trusted comment", Join(u, r, "timestamp:100\tfile:files.txt", g)},
        {"trusted comment without its blank", Join(u, r, "trusted comment:timestamp:100\tfile:files.txt", g)},
        {"bad base64 in the record", Join(u, std::string("*").append(r, 1), t, g)},
        {"a blank after the record", Join(u, r + " ", t, g)},
        {"record truncated", Join(u, Base64Encode(record_.substr(0, 73)), t, g)},
        {"record too long", Join(u, Base64Encode(record_ + "x"), t, g)},
        {"unknown algorithm", Join(u, Base64Encode("EE" + id + sig), t, g)},
        {"algorithm in lower case", Join(u, Base64Encode("ed" + id + sig), t, g)},
        {"global signature truncated", Join(u, r, t, Base64Encode(Base64Decode(g)->substr(0, 63)))},
        {"global signature too long", Join(u, r, t, Base64Encode(*Base64Decode(g) + "x"))},
        {"global signature unpadded", Join(u, r, t, g.substr(0, g.size() - 2))},
        {"lines swapped", Join(u, t, r, g)},
    };
    for (const auto& c : cases) EXPECT_FALSE(minisign::ParseSignatureFile(c.file)) << c.what;
}

// Reading and writing back must give the same bytes, so line order, prefixes, base64 padding and
// the LF after the last line are all checked at once. The second file puts another trusted comment
// through the same path.
TEST_F(SignatureFileTest, WrittenAsMinisignWritesIt) {
    for (const char* name : {"files.txt.minisig", "expires.minisig"}) {
        const std::string file = ReadFile(std::string(QUENLIT_TEST_DATA_DIR) + "/" + name);
        const std::optional<minisign::Signature> signature = minisign::ParseSignatureFile(file);
        ASSERT_TRUE(signature) << name;
        // The writer takes the untrusted comment as an argument beside the parsed signature, so it
        // is cut from the first line here, without the 19 characters of its prefix.
        const std::string untrusted = file.substr(0, file.find('\n')).substr(std::string_view("untrusted comment: ").size());
        EXPECT_EQ(minisign::SignatureFileText(*signature, untrusted), file) << name;
    }
}

// quenlit-publish reads an older signature file's lines without decoding
// them; the last line's end may be missing there.
TEST_F(SignatureFileTest, SplitGivesTheLinesAsTheyStand) {
    // Looser than ParseSignatureFile: the first two lines may hold anything, as the case with x
    // and y shows. Four lines and the prefix of the trusted comment are still required.
    const std::string& u = lines_[0];
    const std::string& r = lines_[1];
    const std::string& t = lines_[2];
    const std::string& g = lines_[3];
    const std::string comment = t.substr(std::string_view("trusted comment: ").size());
    const struct {
        const char* what;
        std::string file;
        bool split;
        // True when an LF closes the fourth line. A lone CR at the end is taken off the line but
        // doesn't count as its end. An empty fourth line is accepted when its own LF is there;
        // after three lines with nothing behind them there is no fourth.
        bool ended;
        std::string global;
    } cases[] = {
        {"minisign's file", file_, true, true, g},
        {"CR LF", Join(u, r, t, g, "\r\n"), true, true, g},
        {"no end of the last line", u + "\n" + r + "\n" + t + "\n" + g, true, false, g},
        {"a CR without LF at the end", u + "\n" + r + "\n" + t + "\n" + g + "\r", true, false, g},
        {"an empty last line", u + "\n" + r + "\n" + t + "\n\n", true, true, ""},
        {"other first and second lines", Join("x", "y", t, g), true, true, g},
        {"three lines", u + "\n" + r + "\n" + t + "\n", false, false, ""},
        {"an extra line", file_ + "\n", false, false, ""},
        {"bytes after the last line", file_ + "x", false, false, ""},
        {"no trusted comment", Join(u, r, comment, g), false, false, ""},
        {"empty", "", false, false, ""},
    };
    for (const auto& c : cases) {
        const std::optional<minisign::SignatureLines> lines = minisign::SplitSignatureFile(c.file);
        // An ASSERT and not an EXPECT, since the lines below dereference the result. The text
        // after it names the case that failed.
        ASSERT_EQ(lines.has_value(), c.split) << c.what;
        if (!lines) continue;
        EXPECT_EQ(lines->Comment, comment) << c.what;
        EXPECT_EQ(lines->Global, c.global) << c.what;
        EXPECT_EQ(lines->LastLineEnded, c.ended) << c.what;
    }
}

// A bad expiry refuses the whole comment; read as no expiry, it would turn a signature meant to
// run out into one that doesn't. Leading zeros are allowed, so 0300 is 300. The largest 64-bit
// value passes and one more is refused, not wrapped. A second expiry is refused even if it is
// equal.
TEST(TrustedCommentTest, AnExpiryStandsAnywhereAtMostOnceAsAPlainDecimal) {
    const struct {
        std::string comment;
        // Kept apart from the expiry because a missing expiry is valid: an empty value alone
        // couldn't tell a comment without one from a refused comment. The field name ends at the
        // first colon, so other:expires:5 is a field called other and is ignored.
        bool parsed;
        std::optional<std::uint64_t> expires;
    } cases[] = {
        {"timestamp:100\tfile:files.txt", true, std::nullopt},
        {"expires:300\ttimestamp:100\tfile:files.txt", true, 300},
        {"timestamp:100\texpires:300\tfile:files.txt", true, 300},
        {"timestamp:100\tfile:files.txt\texpires:300", true, 300},
        {"timestamp:100\tfile:files.txt\texpires:0", true, 0},
        {"timestamp:100\tfile:files.txt\texpires:0300", true, 300},
        {"timestamp:100\tfile:files.txt\texpires:18446744073709551615", true, 18446744073709551615u},
        {"timestamp:100\tfile:files.txt\tother:expires:5", true, std::nullopt},
        {"timestamp:100\tfile:files.txt\tExpires:5", true, std::nullopt},
        {"timestamp:100\tfile:files.txt\texpires:", false, std::nullopt},
        {"timestamp:100\tfile:files.txt\texpires:12a", false, std::nullopt},
        {"timestamp:100\tfile:files.txt\texpires:0x10", false, std::nullopt},
        {"timestamp:100\tfile:files.txt\texpires:1e9", false, std::nullopt},
        {"timestamp:100\tfile:files.txt\texpires:-1", false, std::nullopt},
        {"timestamp:100\tfile:files.txt\texpires:+300", false, std::nullopt},
        {"timestamp:100\tfile:files.txt\texpires: 300", false, std::nullopt},
        {"timestamp:100\tfile:files.txt\texpires:300 ", false, std::nullopt},
        {"timestamp:100\tfile:files.txt\texpires:18446744073709551616", false, std::nullopt},
        {"timestamp:100\tfile:files.txt\texpires:300\texpires:300", false, std::nullopt},
        {"expires:300\ttimestamp:100\tfile:files.txt\texpires:400", false, std::nullopt},
        {"expires:300\tfile:files.txt", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<minisign::TrustedComment> parsed = minisign::ParseTrustedComment(c.comment);
        ASSERT_EQ(parsed.has_value(), c.parsed) << c.comment;
        if (!parsed) continue;
        EXPECT_EQ(parsed->Expires, c.expires) << c.comment;
        // Timestamp and file must come out the same wherever the expiry stands, before, between or
        // after them.
        EXPECT_EQ(parsed->Timestamp, 100u) << c.comment;
        EXPECT_EQ(parsed->File, "files.txt") << c.comment;
    }
}

TEST(TrustedCommentTest, TimestampAndFileAreTakenFromTheFields) {
    const struct {
        std::string comment;
        // No value means that the comment must be refused. That is enough here, because a comment
        // without a timestamp is itself invalid. An empty file name is accepted, but a missing
        // file field is not. With a blank in place of the tab there is one field, whose value "1
        // file:files.txt" is no decimal.
        std::optional<std::uint64_t> timestamp;
        std::string file;
    } cases[] = {
        {"timestamp:100\tfile:files.txt", 100, "files.txt"},
        {"timestamp:1798106044\tfile:files.txt\thashed", 1798106044, "files.txt"},
        {"file:files.txt\ttimestamp:7", 7, "files.txt"},
        {"timestamp:0\tfile:", 0, ""},
        {"timestamp:18446744073709551615\tfile:x", 18446744073709551615u, "x"},
        {"timestamp:0100\tfile:f\tother:timestamp:5", 100, "f"},
        {"timestamp:100", std::nullopt, ""},
        {"file:files.txt", std::nullopt, ""},
        {"timestamp:\tfile:files.txt", std::nullopt, ""},
        {"timestamp:-1\tfile:files.txt", std::nullopt, ""},
        {"timestamp:+1\tfile:files.txt", std::nullopt, ""},
        {"timestamp:1 \tfile:files.txt", std::nullopt, ""},
        {"timestamp:0x10\tfile:files.txt", std::nullopt, ""},
        {"timestamp:18446744073709551616\tfile:files.txt", std::nullopt, ""},
        {"timestamp:1\tfile:files.txt\ttimestamp:2", std::nullopt, ""},
        {"timestamp:1\tfile:files.txt\tfile:other.txt", std::nullopt, ""},
        {"timestamp:1 file:files.txt", std::nullopt, ""},
        {"Timestamp:1\tfile:files.txt", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const std::optional<minisign::TrustedComment> parsed = minisign::ParseTrustedComment(c.comment);
        ASSERT_EQ(parsed.has_value(), c.timestamp.has_value()) << c.comment;
        if (!parsed) continue;
        EXPECT_EQ(parsed->Timestamp, *c.timestamp) << c.comment;
        EXPECT_EQ(parsed->File, c.file) << c.comment;
    }
}

// An empty base and an empty list of mirrors stand for absent fields and must read back as such.
// The name with a blank survives because tabs alone separate fields, and the URLs survive because
// a value may hold further colons.
TEST(TrustedCommentTest, WrittenFieldsReadBack) {
    const minisign::TrustedComment comments[] = {
        {1798105912, "files.txt", std::nullopt, "", {}},
        {0, "files.txt", 18446744073709551615u, "", {}},
        {18446744073709551615u, "other name", 1, "", {}},
        {5, "files.txt", std::nullopt, "http://a/r", {"http://m1/r", "https://m2:8443/x/y"}},
    };
    for (const minisign::TrustedComment& comment : comments) {
        const std::string text = minisign::TrustedCommentText(comment);
        const std::optional<minisign::TrustedComment> read = minisign::ParseTrustedComment(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read->Timestamp, comment.Timestamp) << text;
        EXPECT_EQ(read->File, comment.File) << text;
        EXPECT_EQ(read->Expires, comment.Expires) << text;
        EXPECT_EQ(read->Base, comment.Base) << text;
        EXPECT_EQ(read->Mirrors, comment.Mirrors) << text;
    }
    // Fixes the written form itself, which reading back can't do: the parser takes the fields in
    // another order too. Base and mirrors are empty and leave no trace in the text.
    EXPECT_EQ(minisign::TrustedCommentText({7, "files.txt", 9, "", {}}), "timestamp:7\tfile:files.txt\texpires:9");
    // Mirrors after the fields of before, which an updater that knows none reads alike.
    EXPECT_EQ(minisign::TrustedCommentText({7, "files.txt", std::nullopt, "http://a/r", {"http://m/r", "http://n"}}),
              "timestamp:7\tfile:files.txt\tbase:http://a/r\tmirror:http://m/r\tmirror:http://n");
    // Base may stand once, unlike mirror, which may repeat.
    EXPECT_FALSE(minisign::ParseTrustedComment("timestamp:7\tfile:f\tbase:http://a\tbase:http://b"));
}

// This function gathers values without judging them. Repeats, empty values and a value that is no
// number are all returned, and refusing them is left to the caller.
TEST(TrustedCommentTest, FieldValuesInTheOrderTheyStand) {
    using Values = std::vector<std::string_view>;
    EXPECT_EQ(minisign::CommentFieldValues("timestamp:1\tfile:a\ttimestamp:x\ttimestamp:", "timestamp"),
              (Values{"1", "x", ""}));
    // None of these is the field: a longer name, a name without its colon, another case, and a
    // blank before the name.
    EXPECT_EQ(minisign::CommentFieldValues("mytimestamp:1\ttimestamp\tTIMESTAMP:2\t timestamp:3", "timestamp"),
              Values{});
    // The value begins after the first colon and keeps the later one, giving a:b. The empty field
    // between the two tabs adds nothing.
    EXPECT_EQ(minisign::CommentFieldValues("file:a:b\t\tfile:", "file"), (Values{"a:b", ""}));
    EXPECT_EQ(minisign::CommentFieldValues("", "file"), Values{});
}

// Parameters count from the question mark up to the f parameter. In f=name&size=7 the second size
// belongs to the name, so the size stays 6; with f first, size and hash are both missed and the
// line is refused. A parameter called ref doesn't end the search, and a line without f is read to
// its end.
TEST(ListedFileTest, SizeAndHashComeFromTheQueryBeforeTheName) {
    const std::string hex = "bef57ec7f53a6d40beb640a780a639c83bc29ac8a9816f1fc6c5c6dcd93c4721";
    // Hex digits may be in either case and must give the same digest, while the parameter's name
    // must be in lower case.
    const std::string upper = "BEF57EC7F53A6D40BEB640A780A639C83BC29AC8A9816F1FC6C5C6DCD93C4721";
    const std::string digest = *HexDecode(hex);
    const struct {
        std::string line;
        // Sizes are signed 64-bit: 9223372036854775807 is read and one more is refused. Leading
        // zeros pass, but signs, blanks and empty values don't. The hash needs exactly 64 hex
        // digits, so 63, 65 or a g among them refuse the line.
        std::optional<std::int64_t> size;
    } cases[] = {
        {"http://h/a?size=6&sha256=" + hex + "&f=a", 6},
        {"http://h/a?sha256=" + upper + "&size=6&f=a", 6},
        {"http://h/a?v=1&size=0006&x=&sha256=" + hex + "&other&f=sub/a", 6},
        {"http://h/a?size=9223372036854775807&sha256=" + hex + "&f=a", 9223372036854775807},
        {"http://h/a?size=6&sha256=" + hex + "&f=name&size=7", 6},
        {"http://h/a?size=6&sha256=" + hex + "&ref=x&f=a", 6},
        {"http://h/a?size=6&sha256=" + hex, 6},
        {"", std::nullopt},
        {"http://h/a?f=a", std::nullopt},
        {"http://h/a?size=6&f=a", std::nullopt},
        {"http://h/a?sha256=" + hex + "&f=a", std::nullopt},
        {"http://h/a&size=6&sha256=" + hex + "&f=a", std::nullopt},
        {"http://h/a?f=x&size=6&sha256=" + hex, std::nullopt},
        {"http://h/a?size=6&size=6&sha256=" + hex + "&f=a", std::nullopt},
        {"http://h/a?size=6&sha256=" + hex + "&sha256=" + hex + "&f=a", std::nullopt},
        {"http://h/a?size=&sha256=" + hex + "&f=a", std::nullopt},
        {"http://h/a?size&sha256=" + hex + "&f=a", std::nullopt},
        {"http://h/a?size=-6&sha256=" + hex + "&f=a", std::nullopt},
        {"http://h/a?size=+6&sha256=" + hex + "&f=a", std::nullopt},
        {"http://h/a?size=6 &sha256=" + hex + "&f=a", std::nullopt},
        {"http://h/a?size=9223372036854775808&sha256=" + hex + "&f=a", std::nullopt},
        {"http://h/a?size=6&sha256=" + hex.substr(1) + "&f=a", std::nullopt},
        {"http://h/a?size=6&sha256=" + hex + "0&f=a", std::nullopt},
        {"http://h/a?size=6&sha256=" + hex.substr(1) + "g&f=a", std::nullopt},
        {"http://h/a?size=6&SHA256=" + hex + "&f=a", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<ListedFile> listed = ParseListedFile(c.line);
        ASSERT_EQ(listed.has_value(), c.size.has_value()) << c.line;
        if (!listed) continue;
        EXPECT_EQ(listed->Size, *c.size) << c.line;
        EXPECT_EQ(listed->Sha256, digest) << c.line;
    }
}

// The index's size and its hash are accepted as a pair, in either order. One without the other, a
// repeat or a malformed value refuses the whole line and isn't treated as a line without an index.
TEST(ListedFileTest, TheIndexFieldsComeTogetherStrictAtMostOnce) {
    // Begins with its own ampersand, so it can be put after any first parameter.
    const std::string hash = "&sha256=bef57ec7f53a6d40beb640a780a639c83bc29ac8a9816f1fc6c5c6dcd93c4721";
    const std::string indexHex(64, 'a');
    const struct {
        std::string line;
        bool parsed;
        // Empty on a line that parses means that no index is named: the field stands after f and
        // so is part of the name, or is in upper case and so is an unknown parameter.
        std::optional<std::int64_t> index;
    } cases[] = {
        {"http://h/a?size=600" + hash + "&index=20&indexsha256=" + indexHex + "&f=a", true, 20},
        {"http://h/a?indexsha256=" + indexHex + "&index=0020&size=600" + hash + "&f=a", true, 20},
        {"http://h/a?size=600" + hash + "&f=a&index=20", true, std::nullopt},
        {"http://h/a?size=600" + hash + "&INDEX=20&f=a", true, std::nullopt},
        {"http://h/a?size=600" + hash + "&index=20&f=a", false, std::nullopt},
        {"http://h/a?size=600" + hash + "&indexsha256=" + indexHex + "&f=a", false, std::nullopt},
        {"http://h/a?size=600" + hash + "&index=20&index=20&indexsha256=" + indexHex + "&f=a", false, std::nullopt},
        {"http://h/a?size=600" + hash + "&index=20&indexsha256=" + indexHex + "&indexsha256=" + indexHex + "&f=a",
         false, std::nullopt},
        {"http://h/a?size=600" + hash + "&index=-1&indexsha256=" + indexHex + "&f=a", false, std::nullopt},
        {"http://h/a?size=600" + hash + "&index&indexsha256=" + indexHex + "&f=a", false, std::nullopt},
        {"http://h/a?size=600" + hash + "&index=20&indexsha256=" + indexHex.substr(1) + "&f=a", false, std::nullopt},
        {"http://h/a?size=600" + hash + "&index=20&indexsha256=" + indexHex.substr(1) + "g&f=a", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<ListedFile> listed = ParseListedFile(c.line);
        ASSERT_EQ(listed.has_value(), c.parsed) << c.line;
        if (!listed) continue;
        EXPECT_EQ(listed->Size, 600) << c.line;
        EXPECT_EQ(listed->IndexSize, c.index) << c.line;
        // 64 times the digit a decodes to 32 bytes of 0xaa. Without an index the hash must be left
        // empty.
        EXPECT_EQ(listed->IndexSha256, c.index ? std::string(32, '\xaa') : std::string()) << c.line;
    }
}

// Gzip is optional, but once it stands before the name it must be right: a bad or repeated value
// refuses the line, where a missing one leaves the size empty. Names are compared whole, so xgzip
// is another parameter. Gzip doesn't replace size and hash, which the last case lacks.
TEST(ListedFileTest, GzipSizeIsAStrictDecimalBeforeTheNameAtMostOnce) {
    const std::string hash = "&sha256=bef57ec7f53a6d40beb640a780a639c83bc29ac8a9816f1fc6c5c6dcd93c4721";
    const struct {
        std::string line;
        bool parsed;
        std::optional<std::int64_t> gzip;
    } cases[] = {
        {"http://h/a.gz?size=600" + hash + "&gzip=42&f=a", true, 42},
        {"http://h/a.gz?gzip=042&size=600" + hash + "&f=a", true, 42},
        {"http://h/a.gz?size=600&gzip=9223372036854775807" + hash + "&f=a", true, 9223372036854775807},
        {"http://h/a?size=600" + hash + "&f=a", true, std::nullopt},
        {"http://h/a?size=600" + hash + "&f=a&gzip=42", true, std::nullopt},
        {"http://h/a?size=600" + hash + "&GZIP=42&f=a", true, std::nullopt},
        {"http://h/a?size=600" + hash + "&xgzip=42&f=a", true, std::nullopt},
        {"http://h/a.gz?size=600" + hash + "&gzip=42&gzip=42&f=a", false, std::nullopt},
        {"http://h/a.gz?size=600" + hash + "&gzip=&f=a", false, std::nullopt},
        {"http://h/a.gz?size=600" + hash + "&gzip&f=a", false, std::nullopt},
        {"http://h/a.gz?size=600" + hash + "&gzip=-1&f=a", false, std::nullopt},
        {"http://h/a.gz?size=600" + hash + "&gzip=+1&f=a", false, std::nullopt},
        {"http://h/a.gz?size=600" + hash + "&gzip=0x10&f=a", false, std::nullopt},
        {"http://h/a.gz?size=600" + hash + "&gzip=4 &f=a", false, std::nullopt},
        {"http://h/a.gz?size=600" + hash + "&gzip=9223372036854775808&f=a", false, std::nullopt},
        {"http://h/a.gz?gzip=42&f=a", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<ListedFile> listed = ParseListedFile(c.line);
        ASSERT_EQ(listed.has_value(), c.parsed) << c.line;
        if (!listed) continue;
        // The plain size stays 600 whatever gzip says; the two numbers are kept in separate
        // fields.
        EXPECT_EQ(listed->Size, 600) << c.line;
        EXPECT_EQ(listed->GzipSize, c.gzip) << c.line;
    }
}

}  // namespace
}  // namespace quenlit
