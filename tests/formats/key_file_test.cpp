// The key file's grammar and several signatures joined in one file.

#include <gtest/gtest.h>

#include <string>

#include "base64.h"
#include "joined_signatures.h"
#include "key_file.h"
#include "../verified/minisign_vectors.h"

namespace quenlit {
namespace {

using testing_vectors::ReadData;

// Parses key files and files of joined minisign signatures, and checks which are taken and which
// refused. Each test runs a table of whole file texts, built from test keys and signatures read
// from disk or from keys made up here, and then looks closer at a few accepted ones. Key files
// must also come back byte for byte through KeyFileText, while signatures must come back in file
// order.
std::string KeyText(const std::string& name) { return testing_vectors::KeyLine(name + ".pub"); }

// A key of 42 bytes made from its id's and its key's first byte.
std::string MadeKey(char id, char key) { return Base64Encode("Ed" + std::string(8, id) + std::string(32, key)); }

// Most refused texts differ from an accepted one in a single way, so a failure points at one rule.
// Numbers have one spelling, without sign or leading zero, and lines may end in LF or CR LF but
// not in CR alone.
TEST(KeyFileTest, TheGrammarTakesExactlyOneFieldALine) {
    const std::string a = KeyText("a");
    const std::string b = KeyText("b");
    const std::string good = "version: 2\nthreshold: 2\nkey: " + a + "\nkey: " + b + "\n";
    std::string sixteen = "version: 7\nthreshold: 16\n";
    // Sixteen different ids and keys, with a threshold equal to their count, sit on the upper
    // limit. The seventeenth is new in both id and key, so only the number of keys can refuse it.
    for (char i = 0; i < 16; ++i) sixteen += "key: " + MadeKey(static_cast<char>('a' + i), static_cast<char>('A' + i)) + "\n";
    const std::string seventeen = sixteen + "key: " + MadeKey('z', 'Z') + "\n";
    // Two keys of one id, and one key under two ids.
    const std::string sameId = MadeKey('x', 'y');
    // Ids and keys need separate checks for repeats: this one shares its 32 key bytes with sameId
    // but not its id, while MadeKey('x', 'q') in the table shares the id but not the key.
    const std::string sameKey = MadeKey('w', 'y');
    struct Case {
        std::string text;
        bool taken;
    } cases[] = {
        {good, true},
        {"version: 2\r\nthreshold: 2\r\nkey: " + a + "\r\nkey: " + b + "\r\n", true},
        {"version: 1\nthreshold: 1\nkey: " + a + "\n", true},
        {sixteen, true},
        {seventeen, false},
        {"version: 2\nthreshold: 1\n", false},                        // no key
        {"version: 2\nthreshold: 0\nkey: " + a + "\n", false},        // a threshold of 0
        {"version: 2\nthreshold: 3\nkey: " + a + "\nkey: " + b + "\n", false},  // above the count
        {"version: 2\nthreshold: 1\nkey: " + a + "\nkey: " + a + "\n", false},  // a key twice
        {"version: 2\nthreshold: 1\nkey: " + sameId + "\nkey: " + MadeKey('x', 'q') + "\n", false},
        {"version: 2\nthreshold: 1\nkey: " + sameKey + "\nkey: " + sameId + "\n", false},
        {"version: 0\nthreshold: 1\nkey: " + a + "\n", false},
        {"version: 2\nthreshold: 1\nkey: " + a, false},                // no line end after the last
        {"version: 2\nthreshold: 1\nkey: " + a + "\n\n", false},       // a blank line
        {"threshold: 1\nversion: 2\nkey: " + a + "\n", false},         // out of order
        {"version: 2\nkey: " + a + "\nthreshold: 1\n", false},
        {"version:2\nthreshold: 1\nkey: " + a + "\n", false},
        {"version: 2 \nthreshold: 1\nkey: " + a + "\n", false},
        {"version: +2\nthreshold: 1\nkey: " + a + "\n", false},
        {"version: 02\nthreshold: 1\nkey: " + a + "\n", false},
        {"version: 2\nthreshold: 01\nkey: " + a + "\n", false},
        {"version: 2\nthreshold: 1\nkey:  " + a + "\n", false},
        {"version: 2\nthreshold: 1\nkey: " + a + "\ncomment: x\n", false},
        {"\xEF\xBB\xBFversion: 2\nthreshold: 1\nkey: " + a + "\n", false},
        {"version: 2\rthreshold: 1\rkey: " + a + "\r", false},
        {"version: 2\nthreshold: 1\nkey: " + a.substr(0, 55) + "\n", false},
        {"version: 2\nthreshold: 1\nkey: RWS" + a.substr(3) + "x\n", false},
    };
    for (const Case& each : cases) {
        const std::optional<KeySet> set = ParseKeyFile(each.text);
        EXPECT_EQ(set.has_value(), each.taken) << each.text;
    }
    const std::optional<KeySet> set = ParseKeyFile(good);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->Version, 2u);
    EXPECT_EQ(set->Threshold, 2u);
    ASSERT_EQ(set->Keys.size(), 2u);
    // Keys stay in file order, so the second key line is at index 1.
    EXPECT_EQ(PublicKeyText(set->Keys[1]), b);
    // Written back byte for byte, and the CR LF form the same set.
    EXPECT_EQ(KeyFileText(*set), good);
    // Takes the CR LF text by its place in the table, so that case must stay second. Writing it
    // back gives LF line ends.
    EXPECT_EQ(KeyFileText(*ParseKeyFile(cases[1].text)), good);
    EXPECT_EQ(KeyFileText(*ParseKeyFile(sixteen)), sixteen);
    EXPECT_EQ(KeyFileName(12), "keys-12.txt");
}

// A file is taken whole or not at all: a + b + legacy counts 0, not the 2 signatures before the
// refused one.
TEST(JoinedSignaturesTest, EachSignatureAsMinisignWritesItOneAfterTheOther) {
    const std::string a = ReadData("files.txt.minisig");
    const std::string b = ReadData("key-b.minisig");
    const std::string legacy = ReadData("legacy.minisig");
    std::string crlf = b;
    // The insert moves the line feed to at + 1, so the search goes on from at + 2; from at + 1 it
    // would find the same one forever. In "x\ny\n" the first is at 1, and after the insert the
    // next is found at 4.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, 1, '\r');
    // In the case cut to three lines, rfind starts before the final line feed and so finds the end
    // of the third line; the + 1 keeps that line end, leaving three complete lines and no fourth.
    struct Case {
        std::string file;
        std::size_t count;  // 0: refused
    } cases[] = {
        {a, 1},
        {a + b + a, 3},
        {a + b + legacy, 0},
        {a + crlf + a, 3},
        {"", 0},
        {a + "\n" + b, 0},
        {a + b.substr(0, b.size() - 1), 0},              // the last one's line end cut off
        {a + b.substr(0, b.rfind('\n', b.size() - 2) + 1), 0},  // three lines of the second
        {a + "untrusted comment: x\n", 0},
        {a + b + "trailing", 0},
    };
    for (const Case& each : cases) {
        const std::optional<std::vector<minisign::Signature>> signatures = minisign::ParseJoinedSignatures(each.file);
        EXPECT_EQ(signatures ? signatures->size() : 0u, each.count) << each.file;
    }
    // The same signature given twice is returned twice, so the number of signatures is not the
    // number of different keys that signed.
    const std::vector<minisign::Signature> three = *minisign::ParseJoinedSignatures(a + b + a);
    EXPECT_EQ(three[0].KeyId, three[2].KeyId);
    EXPECT_NE(three[0].KeyId, three[1].KeyId);
}

}  // namespace
}  // namespace quenlit
