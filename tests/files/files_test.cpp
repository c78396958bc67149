// The shared file operations on a real folder: the updater's sweep of
// partial files, the listing it stands on, and the clock.

#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "leftovers.h"

namespace quenlit::files {
namespace {

TEST(ClockTest, TheClockReadsAsUnixSeconds) {
    // Between this code's writing (2026) and a bound far ahead of any test run.
    EXPECT_GT(ClockSeconds(), 1766000000u);
    EXPECT_LT(ClockSeconds(), 4102444800u);
}

class FolderTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quenlit-files-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = std::string(pattern) + "/";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void Put(const std::string& name) { std::ofstream(folder_ + name, std::ios::binary) << "bytes"; }

    std::set<std::string> Names() {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::string folder_;
};

TEST_F(FolderTest, ListedAreTheNamesWithThePrefix) {
    for (const char* name : {"a.dat", "ab.dat", "b.dat", ".a"}) Put(name);
    const std::vector<std::string> withA = ListFiles(folder_, "a");
    EXPECT_EQ(std::set<std::string>(withA.begin(), withA.end()), (std::set<std::string>{"a.dat", "ab.dat"}));
    EXPECT_EQ(ListFiles(folder_, "c").size(), 0u);
    EXPECT_EQ(ListFiles(folder_ + "missing/", "").size(), 0u);
}

// Partial files whose hash the list still names stay, and so does one a
// running updater holds; the others go, and no other name is touched.
TEST_F(FolderTest, PartialFilesGoUnlessKeptOrHeld) {
    const std::string keep(64, 'a');
    const std::string gone(64, 'b');
    const std::string held(64, 'c');
    for (const std::string& hash : {keep, gone, held}) Put(PartialFileName(hash));
    const std::set<std::string> others = {PartialFileName(std::string(64, 'B')), PartialFileName(std::string(63, 'b')),
                                          PartialFileName(gone) + ".x", "b.dat"};
    for (const std::string& name : others) Put(name);
    const int lock = ::open((folder_ + PartialFileName(held)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    std::vector<std::string> asked;
    struct Context {
        const std::string& keep;
        std::vector<std::string>& asked;
    } context{keep, asked};
    RemovePartialFiles(
        folder_,
        [](std::string_view hash, const void* raw) {
            const auto& c = *static_cast<const Context*>(raw);
            c.asked.emplace_back(hash);
            return hash == c.keep;
        },
        &context);
    ::close(lock);

    std::set<std::string> expected = others;
    expected.insert({PartialFileName(keep), PartialFileName(held)});
    EXPECT_EQ(Names(), expected);
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), (std::set<std::string>{keep, gone, held}));
}

}  // namespace
}  // namespace quenlit::files
#endif
