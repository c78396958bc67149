#include <gtest/gtest.h>

#if defined(__linux__)
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "file_download.h"
#include "http_client.h"
#include "platform.h"
#include "stale_file_sweep.h"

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

TEST_F(TemporaryFileTest, AFolderAtTheTargetLendsNoPermissions) {
    ASSERT_EQ(::mkdir((folder_ + "dir").c_str(), 0700), 0);
    platform::TemporaryFile file(folder_);
    file.TakePermissionsOf(folder_ + "dir");
    EXPECT_EQ(ModeOf(file.Path()), 0640u);
}

// What a killed run left goes, and a symbolic link at such a name goes as a
// link; what a running one holds, and every name of another pattern, stays.
TEST_F(TemporaryFileTest, StaleTemporaryFilesGoAndHeldOnesStay) {
    Put(".quenlit-update-4711-0", "killed while writing");
    Put(".quenlit-update-4711-1", "killed as well");
    const std::set<std::string> others = {
        "quenlit-updater.state", ".quenlit-update-4711-2.bak", ".quenlit-update--1", ".quenlit-update-x-1",
        ".quenlit-update-12", ".quenlit-old-4711-0", ".quenlit-old-4711-0-", "quenlit-update-1-1"};
    for (const std::string& name : others) Put(name, "not a leftover");
    ASSERT_EQ(::mkdir((folder_ + ".quenlit-update-1-2").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("quenlit-updater.state", (folder_ + ".quenlit-update-1-3").c_str()), 0);
    platform::TemporaryFile held(folder_);
    ASSERT_TRUE(held.IsOpen());
    ASSERT_TRUE(held.WriteAll("in use", 6));
    const std::string heldName = std::filesystem::path(held.Path()).filename().string();

    platform::RemoveStaleFiles(folder_);

    std::set<std::string> expected = others;
    expected.insert({".quenlit-update-1-2", heldName});
    EXPECT_EQ(Names(), expected);
    EXPECT_EQ(Content("quenlit-updater.state"), "not a leftover");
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
    ASSERT_EQ(::unlink((folder_ + "busy.dat").c_str()), 0);
    const std::set<std::string> held = Names();

    platform::RemoveStaleFiles(folder_);

    std::set<std::string> expected = held;
    expected.erase(".quenlit-old-4711-0-gone.dat");
    expected.erase(".quenlit-old-4711-1-here.dat");
    expected.insert("gone.dat");
    EXPECT_EQ(Names(), expected);
    EXPECT_EQ(Content("gone.dat"), "only copy of gone");
    EXPECT_EQ(Content("here.dat"), "here now");
    EXPECT_TRUE(kept.Restore());
    EXPECT_EQ(Content("busy.dat"), "busy old");
}

// What may stand at a partial file's name, planted by someone else, beside
// a file outside the folder that must never be read or written through it.
struct PlantedPartial {
    const char* what;
    // Makes it at `path`; `outside` is the outside file. False: cannot here.
    std::function<bool(const std::string& path, const std::string& outside)> plant;
    // Whether the name is free once the updater has looked at it.
    bool goes;
};

// The uid of "nobody" when this runs as root, who can give a file away.
uid_t OtherUser() {
    const passwd* nobody = ::getpwnam("nobody");
    return ::geteuid() == 0 && nobody != nullptr ? nobody->pw_uid : 0;
}

const std::vector<PlantedPartial>& PlantedPartials() {
    static const std::vector<PlantedPartial> rows = {
        {"a symbolic link to the outside file",
         [](const std::string& path, const std::string& outside) { return ::symlink(outside.c_str(), path.c_str()) == 0; },
         true},
        {"a hard link to the outside file",
         [](const std::string& path, const std::string& outside) { return ::link(outside.c_str(), path.c_str()) == 0; },
         true},
        {"an empty folder", [](const std::string& path, const std::string&) { return ::mkdir(path.c_str(), 0700) == 0; },
         true},
        {"a folder with a file in it",
         [](const std::string& path, const std::string&) {
             return ::mkdir(path.c_str(), 0700) == 0 && std::ofstream(path + "/inside") << "x";
         },
         false},
        {"a FIFO", [](const std::string& path, const std::string&) { return ::mkfifo(path.c_str(), 0600) == 0; }, true},
        {"another user's file",
         [](const std::string& path, const std::string&) {
             const uid_t other = OtherUser();
             if (other == 0) return false;
             std::ofstream(path, std::ios::binary) << "0123456789";
             return ::chown(path.c_str(), other, static_cast<gid_t>(-1)) == 0;
         },
         true},
    };
    return rows;
}

const std::string kPartialName = ".quenlit-partial-" + std::string(64, 'a');

// Only the updater's own partial is continued; anything else at its name
// goes as itself, and a download then starts from nothing in a new file.
TEST_F(TemporaryFileTest, OnlyAnOwnPartialIsContinuedAndAnythingElseGoesAsItself) {
    const std::string outside = folder_ + "../" + std::filesystem::path(folder_).parent_path().filename().string() +
                                "-outside";
    for (const PlantedPartial& row : PlantedPartials()) {
        SCOPED_TRACE(row.what);
        std::ofstream(outside, std::ios::binary) << "must stay as it is";
        const std::string path = folder_ + kPartialName;
        if (!row.plant(path, outside)) {
            std::cout << "not tried here: " << row.what << "\n";
            continue;
        }
        {
            platform::TemporaryFile continued(folder_, kPartialName, platform::TemporaryFile::Partial::Continue);
            EXPECT_FALSE(continued.IsOpen());
        }
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info) != 0, row.goes);
        {
            platform::TemporaryFile fresh(folder_, kPartialName, platform::TemporaryFile::Partial::Afresh);
            ASSERT_TRUE(fresh.IsOpen());
            EXPECT_EQ(fresh.Size(), 0);
            // Where the name stays taken, a file under another name.
            EXPECT_EQ(fresh.Path() == path, row.goes);
            ASSERT_TRUE(fresh.WriteAll("abc", 3));
            const std::string written = fresh.Path();
            fresh.Keep();
            struct stat own {};
            ASSERT_EQ(::lstat(written.c_str(), &own) == 0, row.goes);
            if (row.goes) {
                EXPECT_TRUE(S_ISREG(own.st_mode));
                EXPECT_EQ(own.st_nlink, 1u);
                EXPECT_EQ(own.st_uid, ::geteuid());
            }
        }
        std::ifstream in(outside, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "must stay as it is");
        std::filesystem::remove_all(path);
        std::filesystem::remove(outside);
    }
}

TEST_F(TemporaryFileTest, AnOwnPartialIsReadFromItsStartAndContinuedAtItsEnd) {
    Put(kPartialName, "0123456789");
    platform::TemporaryFile partial(folder_, kPartialName, platform::TemporaryFile::Partial::Continue);
    ASSERT_TRUE(partial.IsOpen());
    EXPECT_EQ(partial.Size(), 10);
    std::string read;
    EXPECT_EQ(partial.ReadFromStart(4, [&read](std::string_view piece) { read.append(piece); }), 5);
    EXPECT_EQ(read, "01234");
    ASSERT_TRUE(partial.WriteAll("ab", 2));
    // Held: another run takes nothing of it, neither to continue nor afresh.
    EXPECT_FALSE(platform::TemporaryFile(folder_, kPartialName, platform::TemporaryFile::Partial::Continue).IsOpen());
    EXPECT_FALSE(platform::TemporaryFile(folder_, kPartialName, platform::TemporaryFile::Partial::Afresh).IsOpen());
    partial.Keep();
    EXPECT_EQ(Content(kPartialName), "0123456789ab");
    platform::TemporaryFile again(folder_, kPartialName, platform::TemporaryFile::Partial::Afresh);
    ASSERT_TRUE(again.IsOpen());
    EXPECT_EQ(again.Path(), folder_ + kPartialName);
    EXPECT_EQ(Content(kPartialName), "");
}

// The sweep of partials removes only this updater's own files; a link goes
// as a link, another user's file stays.
TEST_F(TemporaryFileTest, TheSweepOfPartialsRemovesOnlyOwnFilesAndLinksAsLinks) {
    const std::string outside = folder_ + "outside/";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    std::ofstream(outside + "file", std::ios::binary) << "must stay as it is";
    const std::string stale = ".quenlit-partial-" + std::string(64, 'b');
    const std::string symbolic = ".quenlit-partial-" + std::string(64, 'c');
    const std::string hard = ".quenlit-partial-" + std::string(64, 'd');
    const std::string others = ".quenlit-partial-" + std::string(64, 'e');
    Put(stale, "stale");
    ASSERT_EQ(::symlink((outside + "file").c_str(), (folder_ + symbolic).c_str()), 0);
    ASSERT_EQ(::link((outside + "file").c_str(), (folder_ + hard).c_str()), 0);
    const bool otherUser = OtherUser() != 0;
    if (otherUser) {
        Put(others, "another user's");
        ASSERT_EQ(::chown((folder_ + others).c_str(), OtherUser(), static_cast<gid_t>(-1)), 0);
    }

    platform::RemovePartialFiles(folder_, [](std::string_view, const void*) { return false; }, nullptr);

    std::set<std::string> expected = {"outside"};
    if (otherUser) expected.insert(others);
    EXPECT_EQ(Names(), expected);
    std::ifstream in(outside + "file", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "must stay as it is");
}

// A continued try whose answer is no 2xx leaves the partial as it was: an
// error page, or the line ending a head that never came (read as a body
// without a status line), adds no byte to the file's start.
TEST_F(TemporaryFileTest, AnAnswerThatIsNoTwoHundredLeavesTheContinuedPartialAsItWas) {
    struct Row {
        std::int32_t code;
        bool headComplete;
        std::string body;
    };
    for (const Row& row : {Row{0, false, "\r\n"}, Row{404, true, "Not Found"}, Row{503, true, "busy"}}) {
        SCOPED_TRACE(row.code);
        Put(kPartialName, "0123456789");
        {
            StaleFileSweep sweep;
            FileDownload download(folder_, folder_ + "a.bin", sweep);
            ASSERT_EQ(download.ContinuePartial(kPartialName, 20, [](std::string_view) {}), 10);
            HttpTransaction response;
            response.ResultCode = row.code;
            response.HeaderComplete = row.headComplete;
            EXPECT_TRUE(download.Begin(response));
            download.Write(row.body);
            EXPECT_FALSE(download.Accepted());
        }
        EXPECT_EQ(Content(kPartialName), "0123456789");
    }
}

}  // namespace
}  // namespace quenlit
#endif
