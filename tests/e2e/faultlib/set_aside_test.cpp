// The save's replacement step on Linux with file operations failing on
// request (the fault library, preloaded by CTest): where no hard link can
// be made, the old file is renamed aside, and whatever fails, it keeps its
// name or gets it back. And a running program is replaced as any file.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform.h"
#include "save_rules.h"
#include "stale_file_sweep.h"

// Runs whole saves in a fresh folder under /tmp while environment variables name the paths whose
// link, rename or unlink calls a preloaded library is to fail. Each test puts an old file in
// place, sets or clears faults, calls Save, then compares the printed outcome and the content of
// the whole folder, so a leftover file fails a test as surely as a wrong one. SetUp makes hard
// links fail across the folder, and a test that wants them has to clear that fault itself. The
// variables belong to the process and not to the fixture, which is why TearDown unsets them.
extern char** environ;

namespace quenlit {
namespace {

class SetAsideTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/quenlit-set-aside-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = std::string(pattern) + "/";
        // Without the library every fault below would pass unnoticed.
        Fault("LINK", folder_ + "*");
        Put("probe", "");
        errno = 0;
        // A failure with any errno but EPERM does not count: a missing probe file, for instance,
        // would make link fail without the library's help.
        const bool faulted = ::link((folder_ + "probe").c_str(), (folder_ + "probe2").c_str()) != 0 && errno == EPERM;
        std::filesystem::remove(folder_ + "probe");
        // Exists only if the link was made after all. Both probes have to go, because the tests
        // compare the folder's full listing.
        std::filesystem::remove(folder_ + "probe2");
        ASSERT_TRUE(faulted) << "the fault library is not preloaded";
    }
    void TearDown() override {
        for (const char* kind : {"LINK", "RENAME", "UNLINK"}) ::unsetenv((std::string("QUENLIT_FAULT_") + kind).c_str());
        std::filesystem::remove_all(folder_);
    }

    void Fault(const std::string& kind, const std::string& pattern) {
        ::setenv(("QUENLIT_FAULT_" + kind).c_str(), pattern.c_str(), 1);
    }
    void Put(const std::string& name, const std::string& content) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the next call looks at it.
        std::ofstream(folder_ + name, std::ios::binary) << content;
    }
    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            std::ifstream in(entry.path(), std::ios::binary);
            files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return files;
    }
    // What follows "Updating: name .. " for a save of `content` over `name`.
    std::string Save(const std::string& name, const std::string& content) {
        std::string out;
        // The console appends to `out` by reference, so `out` is declared first and outlives it.
        Console console([&out](std::string_view text) { return out.append(text), true; }, false);
        StaleFileSweep sweep;
        const std::string target = SaveTarget(folder_, name);
        FileDownload download(TargetFolderOf(target), target, sweep);
        HttpTransaction response;
        // A finished 200 header filled in by hand takes the place of a server's answer; Begin gets
        // it before Write brings the body.
        response.ResultCode = 200;
        response.HeaderComplete = true;
        download.Begin(response);
        download.Write(content);
        SaveDownload(console, download);
        // `out` is read only after the flush, when the console has handed over what it may still
        // hold.
        console.Flush();
        return out;
    }

    std::string folder_;
};

TEST_F(SetAsideTest, TheOldFileKeepsItsNameOrGetsItBack) {
    struct Case {
        const char* about;
        const char* renameFault;  // below the folder; "" for none
        const char* outcome;
        const char* content;  // of old.dat afterwards
    };
    const Case cases[] = {
        {"set aside, replaced, the copy removed", "", "OK", "new bytes"},
        {"the rename fails: the move onto the name fails too", "old.dat", "ERROR", "old bytes"},
        {"the move fails: the copy is renamed back", ".quenlit-update-*", "ERROR", "old bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.about);
        // Written anew for each case, since the first one leaves "new bytes" under this name.
        Put("old.dat", "old bytes");
        // The pattern decides which renames fail. With "old.dat" both setting the file aside and
        // moving the new one onto its name are hit; with ".quenlit-update-*" the new file's move
        // fails, while renaming the copy back still works.
        if (*c.renameFault != '\0') Fault("RENAME", folder_ + c.renameFault);
        EXPECT_EQ(Save("old.dat", "new bytes"), c.outcome);
        const std::map<std::string, std::string> want{{"old.dat", c.content}};
        EXPECT_EQ(Files(), want);
        ::unsetenv("QUENLIT_FAULT_RENAME");
    }
}

TEST_F(SetAsideTest, ACopyThatCannotBeRemovedGoesWithTheNextSweep) {
    Put("old.dat", "old bytes");
    Fault("UNLINK", folder_ + ".quenlit-old-*");
    // Still OK: the new content is in place, and a copy that stays behind does not turn the save
    // into an error.
    EXPECT_EQ(Save("old.dat", "new bytes"), "OK");
    std::map<std::string, std::string> files = Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files["old.dat"], "new bytes");
    // The map is sorted by name and '.' comes before 'o', so the first entry is the copy and the
    // second is old.dat.
    EXPECT_TRUE(files.begin()->first.starts_with(".quenlit-old-")) << files.begin()->first;
    EXPECT_EQ(files.begin()->second, "old bytes");

    ::unsetenv("QUENLIT_FAULT_UNLINK");
    platform::RemoveStaleFiles(folder_);
    const std::map<std::string, std::string> want{{"old.dat", "new bytes"}};
    EXPECT_EQ(Files(), want);
}

TEST_F(SetAsideTest, ARunningProgramIsReplaced) {
    ::unsetenv("QUENLIT_FAULT_LINK");
    // Linux refuses to open a running executable for writing (ETXTBSY), so this save can succeed
    // only by giving the name to another file, not by writing into the old one.
    std::filesystem::copy_file("/bin/sleep", folder_ + "running");
    const std::string path = folder_ + "running";
    // posix_spawn takes pointers to non-const char, hence the casts. The 60 seconds are meant to
    // outlast the save; the child is killed right after it.
    char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("60"), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ), 0);

    const std::string outcome = Save("running", "new program");
    const bool stillRunning = ::kill(child, 0) == 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_EQ(outcome, "OK");
    EXPECT_TRUE(stillRunning);
    const std::map<std::string, std::string> want{{"running", "new program"}};
    EXPECT_EQ(Files(), want);
}

}  // namespace
}  // namespace quenlit
