// The rules for the names a list gives, on tables of cases.

#include <gtest/gtest.h>

#include <string_view>

#include "file_names.h"

namespace quenlit {
namespace {

// Checks on tables three rules for names from a list: which part of a line is the name, whether a
// name has a parent part, and whether it leads to the state file. The functions work on text alone
// and take the separators, and for the state file the case rule, as arguments. So the rows for
// both platforms run on either one.
TEST(LineFileNameTest, TheTextAfterTheFirstNameMarkOrTheWholeLine) {
    const struct {
        std::string_view line;
        std::string_view name;
    } cases[] = {
        {"http://h/a?size=6&f=sub/a.dat", "sub/a.dat"},
        {"http://h/a?f=x&f=y", "x&f=y"},
        {"http://h/a.dat", "http://h/a.dat"},
        {"http://h/a?f=", ""},
        {"f=", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LineFileName(c.line), c.name) << c.line;
}

TEST(NameHasParentPartTest, AnyParentPartCounts) {
    struct Case {
        const char* name;
        const char* separators;
        bool has;
    };
    // A part counts only if it is exactly "..", so "..a", "a.." and "..." pass. Where the path
    // ends up does not matter: "sub/../a.dat" counts although it stays inside the folder.
    const Case cases[] = {
        {"a.dat", "/", false},
        {"", "/", false},
        {"sub/a.dat", "/", false},
        {"sub/../a.dat", "/", true},
        {"a/..", "/", true},
        {"sub\\..\\a.dat", "/", false},  // a plain name on Linux
        {"sub\\..\\a.dat", "\\/", true},
        {".../x", "/", false},
        {"./a.dat", "/", false},
        {"/abs/x", "/", false},  // appended to the folder, it stays inside
        {"..a", "/", false},
        {"a..", "/", false},
        {"..", "/", true},
        {"../x", "/", true},
        {"./../x", "/", true},
        {"a/../../x", "/", true},
        {"sub//../../x", "/", true},
        {"..\\x", "/", false},  // a plain name on Linux
        {"..\\x", "\\/", true},
        {"a\\..\\..\\x", "\\/", true},
        {"a/..\\..\\x", "\\/", true},
    };
    for (const Case& c : cases) EXPECT_EQ(NameHasParentPart(c.name, c.separators), c.has) << c.name;
}

TEST(StateFileNameTest, NamesOfTheStateFileInTheFolderAreFound) {
    const std::string_view file = kStateFileName;
    // Here parts are resolved and not just looked for: in "sub//..//./quenlit-updater.state" the
    // empty and "." parts drop out and ".." takes back "sub", which leaves the bare name.
    for (const char* name : {"quenlit-updater.state", "./quenlit-updater.state", "sub/../quenlit-updater.state",
                             "sub//..//./quenlit-updater.state"})
        EXPECT_TRUE(NamesFileInFolder(name, file, "/", false)) << name;
    // A ".." with nothing before it leads out of the folder, so the same file name there is
    // another file. With the last argument false, a difference in case makes another name too.
    for (const char* name : {"Quenlit-Updater.state", "sub/quenlit-updater.state", "quenlit-updater.state/x",
                             "../quenlit-updater.state", "quenlit-updater.state.old", "", "."})
        EXPECT_FALSE(NamesFileInFolder(name, file, "/", false)) << name;
    // The last argument true makes the comparison ignore case.
    EXPECT_TRUE(NamesFileInFolder("QUENLIT-updater.STATE", file, "\\/", true));
    EXPECT_TRUE(NamesFileInFolder("sub\\..\\Quenlit-Updater.State", file, "\\/", true));
    EXPECT_FALSE(NamesFileInFolder("sub\\Quenlit-Updater.State", file, "\\/", true));
}

}  // namespace
}  // namespace quenlit
