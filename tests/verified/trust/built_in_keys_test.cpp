// The build's own key set: the rules a set must meet before it is trusted.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "built_in_keys.h"

namespace quenlit {
namespace {

// The key text of a test key's .pub file: its second line.
std::string KeyText(const std::string& name) {
    std::ifstream in(std::string(QUENLIT_TEST_KEYS_DIR) + "/" + name + ".pub");
    std::string comment;
    std::string text;
    // The first line is read only to step past it; the second read gives the key text.
    std::getline(in, comment);
    std::getline(in, text);
    // A file that cannot be opened leaves the text empty, so it is reported here by name.
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

TEST(BuiltInKeySetTest, TakesDistinctKeysWithAThresholdWithinTheirNumberAtTheVersionGiven) {
    const std::string a = KeyText("a");
    const std::string b = KeyText("b");
    const std::string c = KeyText("c");
    struct Case {
        std::string what;
        std::string keys;
        std::size_t threshold;
        std::uint64_t version;
        bool taken;
        // Compared only for a set that is taken; refused rows carry 0.
        std::size_t count;
    };
    // Keys are joined by semicolons. The threshold must lie from 1 to the number of keys, so 3 of
    // two keys is refused, and the version from 1 up to the largest 64-bit value. A repeated or
    // unreadable key refuses the whole set, even where the other keys would meet the threshold of
    // 1.
    const std::vector<Case> cases = {
        {"one key", a, 1, 1, true, 1},
        {"two keys, both to sign", a + ";" + b, 2, 1, true, 2},
        {"three keys, two to sign", a + ";" + b + ";" + c, 2, 1, true, 3},
        {"a later set", a + ";" + b, 1, 3, true, 2},
        {"the last version there is", a, 1, 18446744073709551615u, true, 1},
        {"a version of none", a, 1, 0, false, 0},
        {"a threshold of none", a + ";" + b, 0, 1, false, 0},
        {"a threshold above the keys", a + ";" + b, 3, 1, false, 0},
        {"a key twice", a + ";" + b + ";" + a, 1, 1, false, 0},
        {"a key that is no key", a + ";notakey", 1, 1, false, 0},
        {"no keys", "", 1, 1, false, 0},
    };
    for (const Case& c : cases) {
        const std::optional<KeySet> set = BuiltInKeySet(c.keys, c.threshold, c.version);
        // Stops the test at the first wrong answer; a set rightly refused has nothing further to
        // compare and is skipped below.
        ASSERT_EQ(set.has_value(), c.taken) << c.what;
        if (!set) continue;
        EXPECT_EQ(set->Version, c.version) << c.what;
        EXPECT_EQ(set->Threshold, c.threshold) << c.what;
        EXPECT_EQ(set->Keys.size(), c.count) << c.what;
    }
}

}  // namespace
}  // namespace quenlit
