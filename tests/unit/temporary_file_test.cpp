#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform.h"

namespace quenlit {
namespace {

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class TemporaryFileTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quenlit-tempfile-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = std::string(pattern) + "/";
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
        const mode_t beforeWriting = ModeOf(file.Path());
        EXPECT_TRUE(file.WriteAll("content", 7));
        EXPECT_TRUE(file.Close());
        EXPECT_TRUE(file.MoveOnto(folder_ + name));
        return beforeWriting;
    }

    void MakeFile(const std::string& name, mode_t mode) {
        platform::TemporaryFile file(folder_);
        ASSERT_TRUE(file.Close());
        ASSERT_TRUE(file.MoveOnto(folder_ + name));
        ASSERT_EQ(::chmod((folder_ + name).c_str(), mode), 0);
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

TEST_F(TemporaryFileTest, AFolderAtTheTargetLendsNoPermissions) {
    ASSERT_EQ(::mkdir((folder_ + "dir").c_str(), 0700), 0);
    platform::TemporaryFile file(folder_);
    file.TakePermissionsOf(folder_ + "dir");
    EXPECT_EQ(ModeOf(file.Path()), 0640u);
}

}  // namespace
}  // namespace quenlit
#endif
