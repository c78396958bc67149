/*
 * Runs the save and clean-up helpers of platform on real files in a folder made for each case, and
 * reads the outcome back as modes, contents and names. A save opens a temporary file, takes the
 * target's permissions, writes, closes and moves it onto the target; Save follows that order. The
 * clean-up cases plant leftovers by hand and compare the full listing, so a file wrongly removed
 * shows as well as one wrongly kept.
 */
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform.h"

namespace quenlit {
namespace {

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type but keeps the set-id and sticky bits, so a 04000 carried over would
    // show.
    return info.st_mode & 07777;
}

class TemporaryFileTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quenlit-tempfile-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = std::string(pattern) + "/";
        // The umask belongs to the whole process, so TearDown puts the old one back. With 027, the
        // 0666 of a new file becomes 0640.
        oldMask_ = ::umask(027);
    }
    void TearDown() override {
        ::umask(oldMask_);
        std::filesystem::remove_all(folder_);
    }

    // Saves "content" over `name` the way an update does, and says which
    // mode the file had before a byte was written.
    mode_t Save(const std::string& name) {
        platform::TemporaryFile file(folder_);
        EXPECT_TRUE(file.IsOpen());
        file.TakePermissionsOf(folder_ + name);
        // Read after the permissions are taken and before the first byte, so a mode set only at
        // the move would fail.
        const mode_t beforeWriting = ModeOf(file.Path());
        EXPECT_TRUE(file.WriteAll("content", 7));
        EXPECT_TRUE(file.Close());
        EXPECT_TRUE(file.MoveOnto(folder_ + name));
        return beforeWriting;
    }

    // Sets the mode by chmod, which the umask does not touch, so a row gets exactly its old mode,
    // special bits included.
    void MakeFile(const std::string& name, mode_t mode) {
        platform::TemporaryFile file(folder_);
        ASSERT_TRUE(file.Close());
        ASSERT_TRUE(file.MoveOnto(folder_ + name));
        ASSERT_EQ(::chmod((folder_ + name).c_str(), mode), 0);
    }

    void Put(const std::string& name, const std::string& content) {
        std::ofstream(folder_ + name, std::ios::binary) << content;
    }

    std::string Content(const std::string& name) {
        std::ifstream in(folder_ + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::set<std::string> Names() {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::string folder_;
    mode_t oldMask_ = 0;
};

TEST_F(TemporaryFileTest, ANewFileGetsWhatTheUmaskLeavesOf0666) {
    EXPECT_EQ(Save("new.dat"), 0640u);
    EXPECT_EQ(ModeOf(folder_ + "new.dat"), 0640u);
}

// A program file must stay executable, and a private one private from the
// first byte on; special bits are not carried over to downloaded bytes.
TEST_F(TemporaryFileTest, AReplacementTakesTheOldFilesPermissionsBeforeItsBytes) {
    const struct {
        mode_t old;
        mode_t expected;
    } cases[] = {{0755, 0755}, {0600, 0600}, {0604, 0604}, {04755, 0755}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.old);
        MakeFile("old.dat", c.old);
        EXPECT_EQ(Save("old.dat"), c.expected);
        EXPECT_EQ(ModeOf(folder_ + "old.dat"), c.expected);
    }
}

// The folder has mode 0700, so 0640 shows that nothing was taken from it.
TEST_F(TemporaryFileTest, AFolderAtTheTargetLendsNoPermissions) {
    ASSERT_EQ(::mkdir((folder_ + "dir").c_str(), 0700), 0);
    platform::TemporaryFile file(folder_);
    file.TakePermissionsOf(folder_ + "dir");
    EXPECT_EQ(ModeOf(file.Path()), 0640u);
}

// What a killed run left goes; what a running one holds, and every name of
// another pattern, stays.
TEST_F(TemporaryFileTest, StaleTemporaryFilesGoAndHeldOnesStay) {
    Put(".quenlit-update-4711-0", "killed while writing");
    Put(".quenlit-update-4711-1", "killed as well");
    // Near misses: a suffix after the last number, a missing number, letters in place of one, or
    // no leading dot.
    const std::set<std::string> others = {
        "quenlit-updater.state", ".quenlit-update-4711-2.bak", ".quenlit-update--1", ".quenlit-update-x-1",
        ".quenlit-update-12", ".quenlit-old-4711-0", ".quenlit-old-4711-0-", "quenlit-update-1-1"};
    for (const std::string& name : others) Put(name, "not a leftover");
    // These two names fit the pattern, but belong to a folder and a symbolic link, which the
    // clean-up must leave alone.
    ASSERT_EQ(::mkdir((folder_ + ".quenlit-update-1-2").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("quenlit-updater.state", (folder_ + ".quenlit-update-1-3").c_str()), 0);
    platform::TemporaryFile held(folder_);
    ASSERT_TRUE(held.IsOpen());
    ASSERT_TRUE(held.WriteAll("in use", 6));
    const std::string heldName = std::filesystem::path(held.Path()).filename().string();

    platform::RemoveStaleFiles(folder_);

    std::set<std::string> expected = others;
    expected.insert({".quenlit-update-1-2", ".quenlit-update-1-3", heldName});
    EXPECT_EQ(Names(), expected);
    // Held past its close, until it is moved.
    ASSERT_TRUE(held.Close());
    platform::RemoveStaleFiles(folder_);
    EXPECT_TRUE(Names().count(heldName));
    EXPECT_TRUE(held.MoveOnto(folder_ + "new.dat"));
    EXPECT_EQ(Content("new.dat"), "in use");
}

TEST_F(TemporaryFileTest, StaleSecondNamesGiveTheOldFileItsNameBackOrGo) {
    Put(".quenlit-old-4711-0-gone.dat", "only copy of gone");
    Put(".quenlit-old-4711-1-here.dat", "older copy of here");
    Put("here.dat", "here now");
    // A running save holds its second name while the old name is missing.
    Put("busy.dat", "busy old");
    platform::KeptOldFile kept(folder_, folder_ + "busy.dat");
    // From here only what kept holds can bring busy.dat back, so the clean-up must neither remove
    // nor rename it.
    ASSERT_EQ(::unlink((folder_ + "busy.dat").c_str()), 0);
    const std::set<std::string> held = Names();

    platform::RemoveStaleFiles(folder_);

    std::set<std::string> expected = held;
    // gone.dat was missing, so its second name is turned back into it. here.dat exists, so the
    // older copy goes and the present bytes stay.
    expected.erase(".quenlit-old-4711-0-gone.dat");
    expected.erase(".quenlit-old-4711-1-here.dat");
    expected.insert("gone.dat");
    EXPECT_EQ(Names(), expected);
    EXPECT_EQ(Content("gone.dat"), "only copy of gone");
    EXPECT_EQ(Content("here.dat"), "here now");
    EXPECT_TRUE(kept.Restore());
    EXPECT_EQ(Content("busy.dat"), "busy old");
}

}  // namespace
}  // namespace quenlit
#endif
