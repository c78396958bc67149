/*
 * Checks how a program's folder is cut out of its path, and when Console hands its bytes on. The
 * console cases share Sink in place of a real output: each call of its callback adds one entry to
 * handed, so the entries show both the bytes and how they were grouped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "file_names.h"
#include "save_rules.h"

namespace quenlit {
namespace {

TEST(ExecutableFolderTest, CutsAfterTheLastSeparator) {
    struct Case {
        const char* path;
        const char* separators;
        const char* folder;
    };
    // The separators decide the cut: with "/" alone the colon in /opt/a:b/ is ordinary text, with
    // all three "C:quenlit-updater.exe" gives "C:". Without a separator the folder is empty.
    const Case cases[] = {
        {"/opt/quenlit/quenlit-updater", "/", "/opt/quenlit/"},
        {"/opt/a:b/quenlit-updater", "/", "/opt/a:b/"},
        {"C:\\Program Files\\Quenlit\\quenlit-updater.exe", "\\/:", "C:\\Program Files\\Quenlit\\"},
        {"C:quenlit-updater.exe", "\\/:", "C:"},
        {"D:/mixed\\dir/up.exe", "\\/:", "D:/mixed\\dir/"},
        {"quenlit-updater", "/", ""},
        {"", "/", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ExecutableFolder(c.path, c.separators), c.folder) << c.path;
}

struct Sink {
    std::vector<std::string> handed;
    bool fail = false;
    Console::Sink Make() {
        // The callback holds a pointer to this Sink, which must therefore outlive the Console; the
        // cases declare it first.
        return [this](std::string_view bytes) {
            if (fail) return false;
            handed.emplace_back(bytes);
            return true;
        };
    }
};

TEST(ConsoleTest, TextWithoutLineEndGoesOutAtOnceWithWhatWasBuffered) {
    Sink sink;
    Console console(sink.Make(), false);
    console.WriteLine("banner");
    EXPECT_TRUE(sink.handed.empty());
    console.Write("step .. ");
    ASSERT_EQ(sink.handed.size(), 1u);
    EXPECT_EQ(sink.handed[0], "banner\r\nstep .. ");
    console.WriteLine("OK");
    console.WriteLine();
    EXPECT_EQ(sink.handed.size(), 1u);
    console.Flush();
    ASSERT_EQ(sink.handed.size(), 2u);
    EXPECT_EQ(sink.handed[1], "OK\r\n\r\n");
}

TEST(ConsoleTest, LinesWaitUntilTheBufferIsFullWhenNotAConsole) {
    Sink sink;
    Console console(sink.Make(), false);
    const std::string line(60, 'x');
    console.WriteLine(line);  // 62 bytes
    EXPECT_TRUE(sink.handed.empty());
    console.WriteLine(line);  // 124 bytes
    EXPECT_TRUE(sink.handed.empty());
    console.WriteLine(line);  // past 128
    ASSERT_EQ(sink.handed.size(), 1u);
    // 3 * 62 = 186 bytes: the line that passes the limit is not split but goes out with the others
    // in one call.
    EXPECT_EQ(sink.handed[0], line + "\r\n" + line + "\r\n" + line + "\r\n");
}

TEST(ConsoleTest, LinesGoOutAtOnceOnAConsole) {
    Sink sink;
    Console console(sink.Make(), true);
    console.WriteLine("banner");
    ASSERT_EQ(sink.handed.size(), 1u);
    EXPECT_EQ(sink.handed[0], "banner\r\n");
}

TEST(ConsoleTest, AFailedOutputRaisesAndIsNotTriedAgain) {
    Sink sink;
    Console console(sink.Make(), false);
    console.WriteLine("kept");
    sink.fail = true;
    EXPECT_THROW(console.Write("step .. "), ConsoleOutputError);
    sink.fail = false;
    // The output works again, yet nothing arrives: the failed write has dropped the buffered line
    // too.
    console.Flush();
    EXPECT_TRUE(sink.handed.empty());
}

}  // namespace
}  // namespace quenlit
