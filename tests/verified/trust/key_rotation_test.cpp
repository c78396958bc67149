// Signatures counted against a key set's threshold, the step from one set
// to the next, and the walk over the steps a server offers; on vectors made
// by minisign (data/rotation: set 2 is b and c of which both must sign, set
// 3 is a alone, and set 1 here a and b of which one must).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base64.h"
#include "crypto.h"
#include "joined_signatures.h"
#include "key_rotation.h"
#include "key_threshold.h"
#include "../minisign_vectors.h"
#include "verified_list.h"

namespace quenlit {
namespace {

using testing_vectors::KeyLine;
using testing_vectors::ReadData;

minisign::PublicKey Key(const std::string& name) {
    return minisign::ParsePublicKey(KeyLine(name + ".pub")).value_or(minisign::PublicKey{});
}

// The signature files named, joined; "~" before a name damages the
// signature's bytes.
std::string Joined(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        std::string file = ReadData(name.starts_with('~') ? name.substr(1) : name);
        if (name.starts_with('~')) {
            const std::size_t at = file.find('\n') + 30;
            file[at] = file[at] == 'A' ? 'B' : 'A';
        }
        joined += file;
    }
    return joined;
}

const KeySet& SetOne() {
    static const KeySet set{1, 1, {Key("a"), Key("b")}};
    return set;
}

// A minisign signature of the file made here with test key a, for chains
// longer than the vectors and timestamps of its own.
std::string SignedByA(const std::string& file, const std::string& comment) {
    const std::string record = *Base64Decode(KeyLine("a.key"));
    const std::string keyId = record.substr(54, 8);
    const std::string seed = record.substr(62, 32);
    const std::string signature = *crypto::Ed25519Sign(seed, crypto::HashOf(crypto::HashKind::Blake2b512, file));
    const std::string global = *crypto::Ed25519Sign(seed, signature + comment);
    return "untrusted comment: made in a test\n" + Base64Encode("ED" + keyId + signature) +
           "\ntrusted comment: " + comment + "\n" + Base64Encode(global) + "\n";
}

class ThresholdTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(crypto::StartCryptoLibrary()); }
};

TEST_F(ThresholdTest, DistinctKeysOfTheSetAreCountedAndTheSmallestTimestampGiven) {
    const std::string list = ReadData("files.txt");
    const std::vector<minisign::PublicKey> ab{Key("a"), Key("b")};
    // Timestamps: 100 for each, 200 for newer (by a); expires at 1000.
    struct Case {
        std::vector<std::string> signatures;
        std::vector<minisign::PublicKey> keys;
        std::size_t threshold;
        std::uint64_t now;
        std::optional<std::uint64_t> timestamp;
    } cases[] = {
        {{"files.txt.minisig"}, ab, 1, 500, 100},
        {{"newer.minisig"}, ab, 1, 500, 200},
        {{"files.txt.minisig", "key-b.minisig"}, ab, 2, 500, 100},
        {{"newer.minisig", "key-b.minisig"}, ab, 2, 500, 100},
        {{"key-b.minisig", "newer.minisig"}, ab, 1, 500, 100},
        {{"files.txt.minisig"}, ab, 2, 500, std::nullopt},
        // One key counts once.
        {{"newer.minisig", "files.txt.minisig"}, ab, 2, 500, std::nullopt},
        // A key outside the set is passed over.
        {{"files.txt.minisig", "key-c.minisig"}, ab, 2, 500, std::nullopt},
        {{"key-c.minisig", "newer.minisig"}, ab, 1, 500, 200},
        // A damaged signature among good ones.
        {{"~key-b.minisig", "files.txt.minisig"}, ab, 1, 500, 100},
        {{"~key-b.minisig", "files.txt.minisig"}, ab, 2, 500, std::nullopt},
        // Every counted signature's comment holds to the rules.
        {{"key-b.minisig", "other-name.minisig"}, ab, 1, 500, std::nullopt},
        {{"key-b.minisig", "no-timestamp.minisig"}, ab, 1, 500, std::nullopt},
        {{"key-b.minisig", "expires.minisig"}, ab, 1, 999, 100},
        {{"key-b.minisig", "expires.minisig"}, ab, 1, 1000, std::nullopt},
        // ...but not one outside the set.
        {{"key-b.minisig", "other-name.minisig"}, {Key("b")}, 1, 500, 100},
        {{"files.txt.minisig"}, ab, 0, 500, std::nullopt},
    };
    for (const Case& each : cases) {
        const std::vector<minisign::Signature> signatures = *minisign::ParseJoinedSignatures(Joined(each.signatures));
        EXPECT_EQ(SignedByThreshold(list, signatures, each.keys, each.threshold, "files.txt", each.now), each.timestamp)
            << testing::PrintToString(each.signatures) << " threshold " << each.threshold;
    }
}

TEST_F(ThresholdTest, AListOfAThresholdSetTakesItsSmallestTimestampForTheRollbackRule) {
    const std::string list = ReadData("files.txt");
    const KeySet both{1, 2, {Key("a"), Key("b")}};
    const std::string signatures = Joined({"newer.minisig", "key-b.minisig"});
    ASSERT_TRUE(TrustList(list, signatures, both, 100, 500));
    EXPECT_EQ(TrustList(list, signatures, both, 100, 500)->Timestamp(), 100u);
    EXPECT_FALSE(TrustList(list, signatures, both, 101, 500));
    EXPECT_FALSE(TrustList(list, Joined({"newer.minisig"}), both, {}, 500));
    // The bound grows with the set: 4 KiB a key.
    std::string many;
    while (many.size() <= 4096) many += Joined({"files.txt.minisig"});
    ASSERT_LE(many.size(), 8192u);
    EXPECT_FALSE(TrustList(list, many, KeySet{1, 1, {Key("a")}}, {}, 500));
    EXPECT_TRUE(TrustList(list, many, KeySet{1, 1, {Key("a"), Key("c")}}, {}, 500));
}

TEST_F(ThresholdTest, AStepNeedsBothThresholdsAndTheNextVersionAndGivesItsSignedTimestamp) {
    const std::string two = ReadData("rotation/keys-2.txt");
    const std::string three = ReadData("rotation/keys-3.txt");
    const std::string wrong = ReadData("rotation/version-3-as-2.txt");
    const KeySet setTwo = *ParseKeyFile(two);
    const KeySet setThree = *ParseKeyFile(three);
    const std::string s2 = "rotation/keys-2.txt.";
    const std::string s3 = "rotation/keys-3.txt.";
    struct Case {
        const KeySet* from;
        const std::string* file;
        std::vector<std::string> signatures;
        std::uint64_t now;
        std::optional<std::uint64_t> timestamp;  // none: refused
    } cases[] = {
        {&SetOne(), &two, {s2 + "a.minisig", s2 + "b.minisig", s2 + "c.minisig"}, 500, 300},
        // b serves both sets: one of the old, and with c both of the new.
        {&SetOne(), &two, {s2 + "c.minisig", s2 + "b.minisig"}, 500, 300},
        {&SetOne(), &two, {s2 + "a.minisig", s2 + "b.minisig"}, 500, std::nullopt},
        {&SetOne(), &two, {s2 + "a.minisig", s2 + "c.minisig"}, 500, std::nullopt},
        {&SetOne(), &two, {s2 + "c.minisig"}, 500, std::nullopt},
        {&SetOne(), &two, {s2 + "a-other-name.minisig", s2 + "b.minisig", s2 + "c.minisig"}, 500, std::nullopt},
        {&SetOne(), &two, {s2 + "a-expired.minisig", s2 + "b.minisig", s2 + "c.minisig"}, 449, 300},
        {&SetOne(), &two, {s2 + "a-expired.minisig", s2 + "b.minisig", s2 + "c.minisig"}, 450, std::nullopt},
        // Set 3 says it is 3, signed as if it were 2.
        {&SetOne(), &wrong,
         {"rotation/version-3-as-2.txt.a.minisig", "rotation/version-3-as-2.txt.b.minisig",
          "rotation/version-3-as-2.txt.c.minisig"},
         500, std::nullopt},
        // From set 2: b and c hand over, a shows it holds its key; a, once
        // rotated out, no longer counts for the old set.
        {&setTwo, &three, {s3 + "a.minisig", s3 + "b.minisig", s3 + "c.minisig"}, 500, 400},
        {&setTwo, &three, {s3 + "a.minisig", s3 + "b.minisig"}, 500, std::nullopt},
        {&setTwo, &three, {s3 + "b.minisig", s3 + "c.minisig"}, 500, std::nullopt},
        // Set 3 offered straight after set 1.
        {&SetOne(), &three, {s3 + "a.minisig", s3 + "b.minisig", s3 + "c.minisig"}, 500, std::nullopt},
    };
    for (const Case& each : cases) {
        const KeySet next = *ParseKeyFile(*each.file);
        EXPECT_EQ(StepTimestamp(*each.from, next, *each.file, Joined(each.signatures), each.now), each.timestamp)
            << "from " << each.from->Version << ": " << testing::PrintToString(each.signatures);
    }
    // The smallest timestamp of the signatures counted for either set: an
    // earlier one by a, of the old set in the first step, of the new in the
    // second, beside b and c at 300 and 400.
    EXPECT_EQ(StepTimestamp(SetOne(), setTwo, two,
                            SignedByA(two, "timestamp:250\tfile:keys-2.txt") + Joined({s2 + "b.minisig", s2 + "c.minisig"}),
                            500),
              250u);
    EXPECT_EQ(StepTimestamp(setTwo, setThree, three,
                            SignedByA(three, "timestamp:350\tfile:keys-3.txt") + Joined({s3 + "b.minisig", s3 + "c.minisig"}),
                            500),
              350u);
    // The signatures cover the key file's bytes: a CR LF copy of it is another file.
    std::string crlf = two;
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, 1, '\r');
    EXPECT_FALSE(StepTimestamp(SetOne(), setTwo, crlf, Joined({s2 + "a.minisig", s2 + "b.minisig", s2 + "c.minisig"}), 500));
    EXPECT_FALSE(StepTimestamp(SetOne(), setTwo, two, "not a signature\n", 500));
}

// A server of key files by version; what is not there is missing.
class FakeSource : public KeyFileSource {
public:
    WalkAnswer KeyFile(std::uint64_t version) override {
        asked.push_back(KeyFileName(version));
        return Answer(keyFiles, version);
    }
    WalkAnswer SignatureFile(std::uint64_t version, std::int64_t maxBytes) override {
        asked.push_back(KeyFileName(version) + ".minisig");
        WalkAnswer answer = Answer(signatures, version);
        if (answer.Bytes.size() > static_cast<std::size_t>(maxBytes)) answer = {};
        return answer;
    }
    static WalkAnswer Answer(const std::map<std::uint64_t, WalkAnswer>& files, std::uint64_t version) {
        const auto found = files.find(version);
        return found == files.end() ? WalkAnswer{WalkAnswer::Kind::Missing, {}} : found->second;
    }
    std::map<std::uint64_t, WalkAnswer> keyFiles;
    std::map<std::uint64_t, WalkAnswer> signatures;
    std::vector<std::string> asked;
};

WalkAnswer Fetched(std::string bytes) { return {WalkAnswer::Kind::Fetched, std::move(bytes)}; }

class WalkTest : public ThresholdTest {
protected:
    void SetUp() override {
        ThresholdTest::SetUp();
        source_.keyFiles[2] = Fetched(ReadData("rotation/keys-2.txt"));
        source_.signatures[2] = Fetched(Joined({"rotation/keys-2.txt.a.minisig", "rotation/keys-2.txt.b.minisig",
                                                "rotation/keys-2.txt.c.minisig"}));
        source_.keyFiles[3] = Fetched(ReadData("rotation/keys-3.txt"));
        source_.signatures[3] = Fetched(Joined({"rotation/keys-3.txt.c.minisig", "rotation/keys-3.txt.b.minisig",
                                                "rotation/keys-3.txt.a.minisig"}));
    }
    FakeSource source_;
};

TEST_F(WalkTest, TheWalkTakesEachNextSetUntilNoneIsThereWithTheLastKeyFilesTimestamp) {
    const std::optional<WalkEnd> reached = WalkKeyRotation(SetOne(), source_, 500);
    ASSERT_TRUE(reached);
    EXPECT_EQ(reached->Keys.Version, 3u);
    EXPECT_EQ(KeyFileText(reached->Keys), ReadData("rotation/keys-3.txt"));
    // keys-3.txt's, not keys-2.txt's (300).
    EXPECT_EQ(reached->KeyFileTimestamp, 400u);
    EXPECT_EQ(source_.asked, (std::vector<std::string>{"keys-2.txt", "keys-2.txt.minisig", "keys-3.txt",
                                                       "keys-3.txt.minisig", "keys-4.txt"}));
    // From set 3 on, nothing further: the set stays, no step brought it,
    // and nothing else is asked.
    source_.asked.clear();
    const std::optional<WalkEnd> again = WalkKeyRotation(reached->Keys, source_, 500);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Keys.Version, 3u);
    EXPECT_FALSE(again->KeyFileTimestamp);
    EXPECT_EQ(source_.asked, std::vector<std::string>{"keys-4.txt"});
}

TEST_F(WalkTest, AnyStepThatDoesNotPassRefusesTheWalk) {
    struct Case {
        const char* what;
        std::uint64_t version;
        bool keyFile;  // else its signature file
        WalkAnswer answer;
        std::vector<std::string> asked;
    } cases[] = {
        {"key file fails", 3, true, WalkAnswer{}, {"keys-2.txt", "keys-2.txt.minisig", "keys-3.txt"}},
        {"signature missing", 3, false, WalkAnswer{WalkAnswer::Kind::Missing, {}},
         {"keys-2.txt", "keys-2.txt.minisig", "keys-3.txt", "keys-3.txt.minisig"}},
        {"signature fails", 2, false, WalkAnswer{}, {"keys-2.txt", "keys-2.txt.minisig"}},
        {"not a key file", 2, true, Fetched("version: 2\n"), {"keys-2.txt"}},
        {"another version", 2, true, Fetched(ReadData("rotation/keys-3.txt")), {"keys-2.txt"}},
        {"signed by the rotated-out key alone", 3, false, Fetched(Joined({"rotation/keys-3.txt.a.minisig"})),
         {"keys-2.txt", "keys-2.txt.minisig", "keys-3.txt", "keys-3.txt.minisig"}},
    };
    for (const Case& each : cases) {
        FakeSource source = source_;
        (each.keyFile ? source.keyFiles : source.signatures)[each.version] = each.answer;
        EXPECT_FALSE(WalkKeyRotation(SetOne(), source, 500)) << each.what;
        EXPECT_EQ(source.asked, each.asked) << each.what;
    }
    // A missing key file is no refusal, and its signature is not asked for.
    source_.keyFiles.erase(2);
    EXPECT_EQ(WalkKeyRotation(SetOne(), source_, 500)->Keys.Version, 1u);
    EXPECT_EQ(source_.asked, std::vector<std::string>{"keys-2.txt"});
}

TEST_F(WalkTest, OneWalkTakesAtMost32StepsAndTheNextGoesOn) {
    FakeSource source;
    const KeySet start{1, 1, {Key("a")}};
    for (std::uint64_t version = 2; version <= 40; ++version) {
        const KeySet next{version, 1, {Key("a")}};
        const std::string file = KeyFileText(next);
        source.keyFiles[version] = Fetched(file);
        source.signatures[version] = Fetched(SignedByA(file, "timestamp:1\tfile:" + KeyFileName(version)));
    }
    const std::optional<WalkEnd> first = WalkKeyRotation(start, source, 500);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Keys.Version, 33u);
    EXPECT_EQ(source.asked.back(), "keys-33.txt.minisig");
    EXPECT_EQ(WalkKeyRotation(first->Keys, source, 500)->Keys.Version, 40u);
}

}  // namespace
}  // namespace quenlit
