// The build's own key set: the rules a set must meet before it is trusted.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "built_in_keys.h"

namespace quenlit {
namespace {

// The key text of a test key's .pub file: its second line.
std::string KeyText(const std::string& name) {
    // A file that cannot be opened leaves both strings empty, so the check on text below reports
    // it by name.
    std::ifstream in(std::string(QUENLIT_TEST_KEYS_DIR) + "/" + name + ".pub");
    std::string comment;
    std::string text;
    std::getline(in, comment);
    std::getline(in, text);
    // EXPECT and not ASSERT, since the fatal form returns without a value and does not compile in
    // a function that returns a string.
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

TEST(BuiltInKeySetTest, TakesDistinctKeysWithAThresholdWithinTheirNumber) {
    const std::string a = KeyText("a");
    const std::string b = KeyText("b");
    const std::string c = KeyText("c");
    struct Case {
        std::string what;
        std::string keys;
        std::size_t threshold;
        bool taken;
        std::size_t count;
    };
    // Keys are joined by ";". One bad entry refuses the whole set: the repeated key and the
    // unreadable one both come with a threshold of 1, which the remaining keys could meet.
    const std::vector<Case> cases = {
        {"one key", a, 1, true, 1},
        {"two keys, both to sign", a + ";" + b, 2, true, 2},
        {"three keys, two to sign", a + ";" + b + ";" + c, 2, true, 3},
        {"a threshold of none", a + ";" + b, 0, false, 0},
        {"a threshold above the keys", a + ";" + b, 3, false, 0},
        {"a key twice", a + ";" + b + ";" + a, 1, false, 0},
        {"a key that is no key", a + ";notakey", 1, false, 0},
        {"no keys", "", 1, false, 0},
    };
    for (const Case& c : cases) {
        const std::optional<KeySet> set = BuiltInKeySet(c.keys, c.threshold);
        ASSERT_EQ(set.has_value(), c.taken) << c.what;
        // A refused case ends here, so its count of 0 is never compared.
        if (!set) continue;
        // The built-in set is version 1, the start from which later key sets are numbered.
        EXPECT_EQ(set->Version, 1u) << c.what;
        EXPECT_EQ(set->Threshold, c.threshold) << c.what;
        EXPECT_EQ(set->Keys.size(), c.count) << c.what;
    }
}

}  // namespace
}  // namespace quenlit
