// The updater's own names on both platforms, on a table of cases: what its
// sweep takes for its own and what quenlit-publish refuses.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "own_names.h"

namespace quenlit::files {
namespace {

// Puts each name of a table to six recognisers, for temporary, kept and partial names on Linux and
// on Windows, and compares every answer. No row expects more than one yes, so a pattern that grows
// to take another's names fails here, as does one that takes a near miss. For kept names the old
// name recovered from the text is compared too. The second test goes the other way: it makes
// Windows temporary names from numbers and hands them to the recogniser, so that maker and
// recogniser agree.
TEST(OwnNamesTest, EachPatternTakesItsNamesOnly) {
    // Exactly 64 digits are wanted; the rows with `hex.substr(1)` and `hex + "0"` try 63 and 65.
    const std::string hex(64, 'f');
    const struct {
        std::string name;
        // Rows fill these by position, and two swapped columns would still compile.
        bool linuxTemporary, linuxKept, windowsTemporary, windowsKept, linuxPartial, windowsPartial;
        // Everything after the dash that ends the second number, further dashes included:
        // ".quenlit-old-4711-0-sub-x" gives "sub-x". Empty in the rows that no kept pattern takes.
        std::string_view oldName;
    } cases[] = {
        {".quenlit-update-4711-0", true, false, false, false, false, false, ""},
        {".quenlit-update-4711-0-x", false, false, false, false, false, false, ""},
        {".quenlit-update--1", false, false, false, false, false, false, ""},
        {".quenlit-update-12", false, false, false, false, false, false, ""},
        {".quenlit-update-1a-1", false, false, false, false, false, false, ""},
        {".quenlit-old-4711-0-a.dat", false, true, false, false, false, false, "a.dat"},
        {".quenlit-old-4711-0-sub-x", false, true, false, false, false, false, "sub-x"},
        {".quenlit-old-4711-0-", false, false, false, false, false, false, ""},
        {".quenlit-old-4711-0", false, false, false, false, false, false, ""},
        {"~qu0123abcd", false, false, true, false, false, false, ""},
        {"~qu0123ABCD", false, false, false, false, false, false, ""},
        {"~qu0123abc", false, false, false, false, false, false, ""},
        {"~qu0123abcde", false, false, false, false, false, false, ""},
        {"~qo1f4-3-a.dat", false, false, false, true, false, false, "a.dat"},
        {"~qo1f4-x-a.dat", false, false, false, false, false, false, ""},
        {"~qoG-3-a.dat", false, false, false, false, false, false, ""},
        {"~qo1f4-3-", false, false, false, false, false, false, ""},
        {".quenlit-partial-" + hex, false, false, false, false, true, false, ""},
        {"~qp" + hex, false, false, false, false, false, true, ""},
        {"~qp" + hex.substr(1), false, false, false, false, false, false, ""},
        {"~qp" + hex + "0", false, false, false, false, false, false, ""},
        {".quenlit-partial-" + std::string(64, 'F'), false, false, false, false, false, false, ""},
        {"quenlit-update-1-1", false, false, false, false, false, false, ""},
        {"", false, false, false, false, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string_view linuxOld, windowsOld;
        EXPECT_EQ(IsLinuxTemporaryName(c.name), c.linuxTemporary);
        EXPECT_EQ(IsLinuxKeptName(c.name, linuxOld), c.linuxKept);
        EXPECT_EQ(IsWindowsTemporaryName(c.name), c.windowsTemporary);
        EXPECT_EQ(IsWindowsKeptName(c.name, windowsOld), c.windowsKept);
        EXPECT_EQ(IsPartialName(c.name, kLinuxPartialPrefix), c.linuxPartial);
        EXPECT_EQ(IsPartialName(c.name, kWindowsPartialPrefix), c.windowsPartial);
        // The old name is compared only where the name is taken; the table makes no promise about
        // the output of a refused one.
        if (c.linuxKept) {
            EXPECT_EQ(linuxOld, c.oldName);
        }
        if (c.windowsKept) {
            EXPECT_EQ(windowsOld, c.oldName);
        }
    }
}

TEST(OwnNamesTest, WindowsTemporaryNamesAreEightLowerHexDigits) {
    // Zero needs padding to all eight digits, 0xffffffff is the largest value, and 0x0123abcd has
    // both a leading zero and letters whose case matters.
    for (std::uint32_t number : {0u, 0x0123abcdu, 0xffffffffu}) {
        const std::string name = WindowsTemporaryName(number);
        EXPECT_TRUE(IsWindowsTemporaryName(name)) << name;
    }
    EXPECT_EQ(WindowsTemporaryName(0x0123abcdu), "~qu0123abcd");
    EXPECT_EQ(WindowsTemporaryName(0), "~qu00000000");
}

}  // namespace
}  // namespace quenlit::files
