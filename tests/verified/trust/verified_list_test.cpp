// The trust decision on vectors made by minisign, the state file, and the
// bounded reading of an old file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "crypto.h"
#include "file_names.h"
#include "file_reading.h"
#include "../minisign_vectors.h"
#include "update_state.h"
#include "verified_list.h"

namespace quenlit {
namespace {

// The bytes are read in binary mode so that NUL bytes and line ends arrive unchanged, since the
// signatures cover each of them. A missing vector records a failure under its name but doesn't
// stop the test, which goes on with an empty string.
std::string ReadData(const std::string& name) {
    std::ifstream in(std::string(QUENLIT_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The key text is the second line of a .pub file, so the first, a comment, is read and dropped. A
// text that does not parse fails the check and yields a default key, which keeps the empty
// optional from being dereferenced.
minisign::PublicKey Key(const std::string& name) {
    std::ifstream in(std::string(QUENLIT_TEST_KEYS_DIR) + "/" + name + ".pub");
    std::string comment;
    std::string text;
    std::getline(in, comment);
    std::getline(in, text);
    const std::optional<minisign::PublicKey> key = minisign::ParsePublicKey(text);
    EXPECT_TRUE(key) << name;
    return key.value_or(minisign::PublicKey{});
}

class TrustListTest : public testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here makes gtest skip the test body, so no vector is judged without a
        // working crypto library.
        ASSERT_TRUE(crypto::StartCryptoLibrary());
        list_ = ReadData("files.txt");
        keys_ = {Key("a"), Key("b")};
    }
    // The list and the keys are taken from the members at the moment of the call. A test therefore
    // edits `list_` or `keys_` and calls again to judge the same signature file under changed
    // conditions. An empty `accepted` means that no earlier timestamp sets a floor.
    std::optional<VerifiedList> Trust(const std::string& signatureName, std::optional<std::uint64_t> accepted = {},
                                      std::uint64_t now = kNow) {
        return TrustList(list_, ReadData(signatureName), Set(), accepted, now);
    }
    // With a threshold of 1, a signature by one of the keys is enough, which the tests with a
    // single signature file rely on.
    KeySet Set() const { return KeySet{1, 1, keys_}; }
    // Any time between the vectors' timestamps and their expiry.
    static constexpr std::uint64_t kNow = 500;
    std::string list_;
    std::vector<minisign::PublicKey> keys_;
};

TEST_F(TrustListTest, SignaturesOfEitherKeyAreTrusted) {
    for (const char* name : {"files.txt.minisig", "key-b.minisig", "newer.minisig", "expires.minisig"}) {
        const std::optional<VerifiedList> list = Trust(name);
        // This has to be an ASSERT: the lines below dereference the optional, which is empty when
        // the list is refused.
        ASSERT_TRUE(list) << name;
        // The lines end at the NUL byte, which the signature covers too.
        EXPECT_EQ(list->Lines().Count(), 2u) << name;
        EXPECT_EQ(list->Lines()[1], "second line") << name;
    }
    EXPECT_EQ(Trust("files.txt.minisig")->Timestamp(), 100u);
    EXPECT_EQ(Trust("newer.minisig")->Timestamp(), 200u);
}

TEST_F(TrustListTest, SignaturesOfOtherKeysNamesOrCommentsAreNot) {
    for (const char* name : {"key-c.minisig", "other-name.minisig", "no-timestamp.minisig"})
        EXPECT_FALSE(Trust(name)) << name;
    // With key b alone the same file is refused although list and signature are unchanged, so its
    // acceptance above came from key a.
    keys_ = {Key("b")};
    EXPECT_FALSE(Trust("files.txt.minisig"));
    // A key of the same id with other bytes does not verify.
    minisign::PublicKey forged = Key("a");
    // One flipped bit changes the key's bytes and leaves its id as it was, so a lookup by id still
    // finds this key and only the signature check can refuse it.
    forged.Key[0] = static_cast<char>(forged.Key[0] ^ 1);
    keys_ = {forged};
    EXPECT_FALSE(Trust("files.txt.minisig"));
    // The set now holds two keys with the same id, the forged one first. The lookup must go on to
    // the second after the first fails to verify.
    keys_.push_back(Key("a"));
    EXPECT_TRUE(Trust("files.txt.minisig"));
}

TEST_F(TrustListTest, EveryByteOfTheListCounts) {
    const std::string original = list_;
    // The three places are the first byte, the byte right after the NUL and the last byte. The
    // middle one lies beyond the lines a reader of the list sees, yet a change there must still
    // break the signature.
    for (const std::size_t at : {std::size_t{0}, original.find('\0') + 1, original.size() - 1}) {
        // Starting from the original each time keeps it to one changed byte per round; otherwise a
        // later refusal could stem from an earlier edit.
        list_ = original;
        list_[at] = static_cast<char>(list_[at] ^ 0x20);
        EXPECT_FALSE(Trust("files.txt.minisig")) << at;
    }
    list_ = original + "\n";
    EXPECT_FALSE(Trust("files.txt.minisig"));
    list_ = original.substr(0, original.size() - 1);
    EXPECT_FALSE(Trust("files.txt.minisig"));
}

TEST_F(TrustListTest, TheTrustedCommentAndTheSignatureCannotBeEdited) {
    const std::string file = ReadData("files.txt.minisig");
    std::string newer = file;
    // Both texts are 13 characters long, so only the digits change. If the vector lacked this
    // text, `replace` would throw at the npos position, and the test could not pass on an unedited
    // file.
    newer.replace(newer.find("timestamp:100"), 13, "timestamp:900");
    EXPECT_FALSE(TrustList(list_, newer, Set(), {}, kNow));
    // The untrusted comment is what its name says.
    const std::string other = "untrusted comment: anything at all" + file.substr(file.find('\n'));
    EXPECT_TRUE(TrustList(list_, other, Set(), {}, kNow));
    // The legacy record (its key id and signature) with the default one's
    // global signature.
    const std::string legacy = ReadData("legacy.minisig");
    std::string swapped = file;
    // This offset is found in `file` but also used on `legacy`, so the swap takes the whole record
    // only while the first lines of both vectors have the same length.
    const std::size_t second = swapped.find('\n') + 1;
    swapped.replace(second, legacy.find('\n', legacy.find('\n') + 1) - second,
                    legacy.substr(second, legacy.find('\n', second) - second));
    EXPECT_FALSE(TrustList(list_, swapped, Set(), {}, kNow));
}

// The legacy form signs the list's bytes. Relabelled so, a signature of the
// list verifies over its BLAKE2b-512 hash served as the list, and a list of
// garbage lines would be trusted.
TEST_F(TrustListTest, OnlyMinisignsDefaultFormIsTaken) {
    EXPECT_FALSE(Trust("legacy.minisig"));
    // The hash is 64 raw bytes, exactly what the default form signs in place of the list itself.
    const std::string hash = crypto::HashOf(crypto::HashKind::Blake2b512, list_);
    for (const char* name : {"files.txt.minisig", "newer.minisig"})
        EXPECT_FALSE(TrustList(hash, testing_vectors::Relabelled(ReadData(name)), Set(), {}, kNow)) << name;
    const std::string joined = ReadData("files.txt.minisig") + ReadData("key-b.minisig");
    EXPECT_FALSE(TrustList(hash, testing_vectors::Relabelled(joined), Set(), {}, kNow));
    // The control for the check above: two joined signature files are accepted for the real list,
    // so joining them is not what caused the refusal.
    EXPECT_TRUE(TrustList(list_, joined, Set(), {}, kNow));
}

// The vector's timestamp is 100. Floors of 99 and 100 let it pass and 101 does not, so the
// comparison accepts equality and the list accepted last can be taken again.
TEST_F(TrustListTest, AnOlderTimestampThanTheNewestAcceptedIsARollback) {
    EXPECT_TRUE(Trust("files.txt.minisig", 99));
    EXPECT_TRUE(Trust("files.txt.minisig", 100));
    EXPECT_FALSE(Trust("files.txt.minisig", 101));
    EXPECT_FALSE(Trust("files.txt.minisig", 200));
    EXPECT_TRUE(Trust("newer.minisig", 200));
}

// The expiry is 1000 and is itself outside the valid time: 999 passes, 1000 does not. The largest
// 64-bit time shows that a list without an expiry has no hidden limit.
TEST_F(TrustListTest, AListIsRefusedFromItsExpiryOnAndOneWithoutNever) {
    EXPECT_TRUE(Trust("expires.minisig", {}, 0));
    EXPECT_TRUE(Trust("expires.minisig", {}, 999));
    EXPECT_FALSE(Trust("expires.minisig", {}, 1000));
    EXPECT_FALSE(Trust("expires.minisig", {}, 18446744073709551615u));
    EXPECT_TRUE(Trust("files.txt.minisig", {}, 18446744073709551615u));
    // The expiry is signed like the rest of the comment.
    std::string later = ReadData("expires.minisig");
    // At time 1000 an expiry of 9000 would still lie ahead, so the refusal below has to come from
    // the signature over the comment and not from the clock.
    later.replace(later.find("expires:1000"), 12, "expires:9000");
    EXPECT_FALSE(TrustList(list_, later, Set(), {}, 1000));
}

// Each test gets a new folder of its own, so a state file left by one can't act as the floor of
// another.
class FolderTest : public testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` writes the chosen name over the X's, so the pattern must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/quenlit-verified-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // File names are appended to `folder_` directly, which needs the slash at its end.
        folder_ = std::string(pattern) + "/";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    void Write(const std::string& name, const std::string& bytes) {
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before the next read. An existing file is replaced whole.
        std::ofstream(folder_ + name, std::ios::binary) << bytes;
    }
    std::string folder_;
};

TEST_F(FolderTest, TheStateKeepsTheNewestTimestamp) {
    // A missing file is the one case of no timestamp without a fault, as on a first run; a damaged
    // file must report one.
    EXPECT_FALSE(ReadAcceptedTimestamp(folder_));
    EXPECT_EQ(ReadStateFile(folder_).Fault, "");
    ASSERT_TRUE(StoreAcceptedTimestamp(folder_, 1700000000));
    EXPECT_EQ(ReadAcceptedTimestamp(folder_), 1700000000u);
    ASSERT_TRUE(StoreAcceptedTimestamp(folder_, 18446744073709551615u));
    EXPECT_EQ(ReadAcceptedTimestamp(folder_), 18446744073709551615u);
    // Never lowered: an older timestamp is not stored, the same one is.
    EXPECT_FALSE(StoreAcceptedTimestamp(folder_, 1700000000));
    EXPECT_EQ(ReadAcceptedTimestamp(folder_), 18446744073709551615u);
    EXPECT_TRUE(StoreAcceptedTimestamp(folder_, 18446744073709551615u));
    // Only the state file: the temporary one went onto it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), {}), 1);
}

// A damaged state is never read as none, and nothing is stored over it.
TEST_F(FolderTest, ADamagedStateHasAFaultAndStaysAsItIs) {
    const std::string key = "key: RWShZiUHVng2bnfbAHfe2KxKqqgYMSsAVFY+jJ5aFZ+A+DEbgs22N5A4\n";
    const KeySet two = *ParseKeyFile("version: 2\nthreshold: 1\n" + key);
    // Where several faults apply, the expected text also fixes which one is reported. A cut key
    // line counts as cut short and not as a wrong form, and the last text, 4108 bytes without a
    // final line end, counts as too large. 18446744073709551616 is one more than 64 bits hold, and
    // a threshold of 2 with a single key could not be met.
    const struct {
        std::string text;
        std::string fault;
    } cases[] = {
        {"", "is empty"},
        {"timestamp:12", "does not end with a line end (it is cut short)"},
        {"timestamp:1\nversion: 2\nthreshold: 1\nkey: RWS", "does not end with a line end (it is cut short)"},
        {"timestamp:12\n\n", "holds a blank line"},
        {"\ntimestamp:12\n", "holds a blank line"},
        {"timestamp:12\r\n", "has CR LF line ends"},
        {"timestamp:1\nversion: 2\r\nthreshold: 1\r\n" + key, "has CR LF line ends"},
        {"timestamp:012\n", "is not in the form the updater writes"},
        {"timestamp: 12\n", "is not in the form the updater writes"},
        {"timestamp:\n", "is not in the form the updater writes"},
        {"timestamp:18446744073709551616\n", "is not in the form the updater writes"},
        {"12\n", "is not in the form the updater writes"},
        {"timestamp:1\nversion: 2\nthreshold: 1\n", "is not in the form the updater writes"},
        // A set of version 1 is the build's own, never one kept.
        {"timestamp:5\nversion: 1\nthreshold: 1\n" + key, "is not in the form the updater writes"},
        {"timestamp:5\nversion: 2\nthreshold: 2\n" + key, "is not in the form the updater writes"},
        {"timestamp:5" + KeyFileText(two), "is not in the form the updater writes"},
        {"timestamp:1\n" + std::string(4096, 'x'), "is larger than 4096 bytes"},
    };
    for (const auto& odd : cases) {
        Write(std::string(kStateFileName), odd.text);
        const StateFile file = ReadStateFile(folder_);
        EXPECT_EQ(file.Fault, odd.fault) << odd.text;
        // The size limit is expected from reading the file, so the oversized text is not put to
        // `StateTextFault`.
        if (odd.text.size() <= 4096) {
            EXPECT_EQ(StateTextFault(odd.text), odd.fault) << odd.text;
        }
        // Even where the timestamp line alone is well formed, neither half of the state may be
        // handed out.
        EXPECT_FALSE(file.State.Timestamp || file.State.Keys) << odd.text;
        // This timestamp is newer than those the texts hold, so the refusal is due to the damage
        // and not to a rollback.
        EXPECT_FALSE(StoreAcceptedTimestamp(folder_, 1700000000)) << odd.text;
        EXPECT_FALSE(StoreKeySet(folder_, two, 1700000000)) << odd.text;
        std::ifstream in(folder_ + std::string(kStateFileName), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), odd.text);
    }
    // What this updater and its earlier versions wrote.
    for (const std::string& good : {std::string("timestamp:0\n"), "timestamp:12\n" + KeyFileText(two), KeyFileText(two)}) {
        Write(std::string(kStateFileName), good);
        EXPECT_EQ(ReadStateFile(folder_).Fault, "") << good;
        EXPECT_EQ(StateText(ReadState(folder_)), good);
    }
    std::filesystem::remove(folder_ + std::string(kStateFileName));
    std::filesystem::create_directory(folder_ + std::string(kStateFileName));
    EXPECT_EQ(ReadStateFile(folder_).Fault, "is not a regular file");
    EXPECT_FALSE(StoreAcceptedTimestamp(folder_, 5));
    std::filesystem::remove(folder_ + std::string(kStateFileName));
    // The link's target does not exist. Following it would look like a missing file, and so like a
    // state without a floor; the link itself must be judged.
    std::filesystem::create_symlink("nowhere", folder_ + std::string(kStateFileName));
    EXPECT_EQ(ReadStateFile(folder_).Fault, "is not a regular file");
    EXPECT_FALSE(StoreAcceptedTimestamp(folder_, 5));
    EXPECT_TRUE(std::filesystem::is_symlink(folder_ + std::string(kStateFileName)));
}

TEST_F(FolderTest, ANewKeySetStartsTheFloorAgainAndNeverAnOlderSetIsTaken) {
    const std::string a = "RWShZiUHVng2bnfbAHfe2KxKqqgYMSsAVFY+jJ5aFZ+A+DEbgs22N5A4";
    const std::string b = "RWTEyhKoJvLu/1k4GKHEseti1ZiazlJe784NFVkksmP+BpMs8ROjxJGL";
    const KeySet two = *ParseKeyFile("version: 2\nthreshold: 1\nkey: " + a + "\n");
    const KeySet three = *ParseKeyFile("version: 3\nthreshold: 2\nkey: " + a + "\nkey: " + b + "\n");
    const KeySet four = *ParseKeyFile("version: 4\nthreshold: 1\nkey: " + b + "\n");
    // Reads the raw bytes without the state parser, so the comparisons below also check the
    // written form.
    const auto stateText = [this] {
        std::ifstream in(folder_ + std::string(kStateFileName), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(StoreKeySet(folder_, two, std::nullopt));
    EXPECT_EQ(ReadState(folder_).Keys->Version, 2u);
    EXPECT_FALSE(ReadState(folder_).Timestamp);
    // A timestamp pushed far ahead under set 2 goes with it: set 3 starts
    // from its key file's.
    ASSERT_TRUE(StoreAcceptedTimestamp(folder_, 18446744073709551615u));
    // Without the reset the floor would stay at the largest 64-bit value, and no later list could
    // reach it.
    ASSERT_TRUE(StoreKeySet(folder_, three, 1700000000));
    EXPECT_EQ(stateText(), "timestamp:1700000000\n" + KeyFileText(three));
    // An older set is not taken back, and the same one changes nothing.
    EXPECT_FALSE(StoreKeySet(folder_, two, 1800000000));
    // Storing the same set succeeds, but its 1800000000 is dropped: the floor stays at 1700000000.
    EXPECT_TRUE(StoreKeySet(folder_, three, 1800000000));
    EXPECT_EQ(stateText(), "timestamp:1700000000\n" + KeyFileText(three));
    // A list's timestamp keeps the set.
    ASSERT_TRUE(StoreAcceptedTimestamp(folder_, 1700000500));
    EXPECT_EQ(ReadAcceptedTimestamp(folder_), 1700000500u);
    EXPECT_EQ(KeyFileText(*ReadState(folder_).Keys), KeyFileText(three));
    // A build's own set comes with no key file: no floor until its first list.
    ASSERT_TRUE(StoreKeySet(folder_, four, std::nullopt));
    EXPECT_EQ(stateText(), KeyFileText(four));

    // Written past `StoreKeySet`, the older set reads back normally. The version order is enforced
    // when storing, against what the file then holds.
    Write(std::string(kStateFileName), KeyFileText(two));
    EXPECT_EQ(ReadState(folder_).Keys->Version, 2u);
}

TEST_F(FolderTest, AnOldFileIsReadInPiecesAndNoFurtherThanOneByteBeyondTheLimit) {
    // Three full pieces and 17 bytes more make the reader loop and end on a partial piece.
    const std::string big(3 * kFileReadPiece + 17, 'b');
    Write("big", big);
    std::string seen;
    std::size_t largestPiece = 0;
    const auto collect = [&](std::string_view piece) {
        seen += piece;
        largestPiece = std::max(largestPiece, piece.size());
    };
    EXPECT_EQ(ReadRegularFile(folder_ + "big", static_cast<std::int64_t>(big.size()), collect),
              static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(seen, big);
    EXPECT_LE(largestPiece, kFileReadPiece);
    seen.clear();
    // With a limit of 10 the result is 11: the one extra byte tells the caller that the file
    // exceeds the limit, without reading the rest.
    EXPECT_EQ(ReadRegularFile(folder_ + "big", 10, collect), 11);
    EXPECT_EQ(seen, big.substr(0, 11));
    EXPECT_EQ(ReadRegularFile(folder_ + "missing", 10, collect), -1);
    // A directory gives -1 like a missing file, which keeps both apart from the 0 of an empty file
    // below.
    EXPECT_EQ(ReadRegularFile(folder_, 10, collect), -1);
    seen.clear();
    // At the largest limit, "one byte beyond" no longer fits in 64 bits, so the reader must not
    // compute limit + 1 carelessly; the whole file is still expected.
    EXPECT_EQ(ReadRegularFile(folder_ + "big", std::numeric_limits<std::int64_t>::max(), collect),
              static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(seen, big);
    Write("empty", "");
    EXPECT_EQ(ReadRegularFile(folder_ + "empty", 10, collect), 0);
}

}  // namespace
}  // namespace quenlit
