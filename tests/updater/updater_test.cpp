/*
 * Tests three text helpers: cutting the folder from an executable's path, buffering console
 * output, and masking control characters in names. The console tests put a recording Sink under a
 * Console, so each hand-over of bytes becomes one string in the list. Counting those strings shows
 * when lines are held back and when they leave, and their content shows that order and line ends
 * are kept.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "file_names.h"
#include "save_rules.h"

namespace quenlit {
namespace {

// The caller chooses the separators. With "/" alone the colon in /opt/a:b/ is an ordinary
// character; with the colon among them, C:quenlit-updater.exe is cut to C: and keeps the colon. A
// path without a separator gives an empty folder.
TEST(ExecutableFolderTest, CutsAfterTheLastSeparator) {
    struct Case {
        const char* path;
        const char* separators;
        const char* folder;
    };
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
    // The callback captures this, so the Sink must stay in place and outlive the Console that uses
    // it. While fail is set, it refuses the bytes and records nothing.
    Console::Sink Make() {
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
    // The held banner and the new text leave in a single call, so their order is kept. The lines
    // after it are held again until Flush.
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
    // Three lines make 3 * 62 = 186 bytes. They leave as one string, neither cut at 128 nor
    // without the line that passed the limit.
    console.WriteLine(line);  // past 128
    ASSERT_EQ(sink.handed.size(), 1u);
    EXPECT_EQ(sink.handed[0], line + "\r\n" + line + "\r\n" + line + "\r\n");
}

TEST(ConsoleTest, LinesGoOutAtOnceOnAConsole) {
    Sink sink;
    Console console(sink.Make(), true);
    console.WriteLine("banner");
    ASSERT_EQ(sink.handed.size(), 1u);
    EXPECT_EQ(sink.handed[0], "banner\r\n");
}

TEST(ConsoleTest, ControlsOfANameAreShownAsQuestionMarksAndTheRestAsItIs) {
    // One question mark stands for one character, not one byte: the two bytes c2 9b give a single
    // mark. Only the escape byte itself is replaced, so the printable [2J after it remains.
    const struct {
        std::string_view name;
        std::string_view shown;
    } cases[] = {
        {"plain/name.dat", "plain/name.dat"},
        {"bell\a tab\t esc\x1b[2J del\x7f", "bell? tab? esc?[2J del?"},
        {"csi \xc2\x9b" "2J, first \xc2\x80, last \xc2\x9f", "csi ?2J, first ?, last ?"},
        {"nbsp \xc2\xa0 caf\xc3\xa9 \xe6\x97\xa5", "nbsp \xc2\xa0 caf\xc3\xa9 \xe6\x97\xa5"},
        {"alm \xd8\x9c lrm \xe2\x80\x8e rlm \xe2\x80\x8f", "alm ? lrm ? rlm ?"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xaetxt.exe", "?????txt.exe"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "????"},
        // Neighbours of those ranges, and sequences cut short, stay as they are.
        {"\xe2\x80\x8d \xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xd8\x9b",
         "\xe2\x80\x8d \xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xd8\x9b"},
        {"cut \xe2\x80", "cut \xe2\x80"},
        {"cut \xc2", "cut \xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(ShownName(c.name), c.shown) << c.name;
}

TEST(ConsoleTest, AFailedOutputRaisesAndIsNotTriedAgain) {
    Sink sink;
    Console console(sink.Make(), false);
    console.WriteLine("kept");
    sink.fail = true;
    EXPECT_THROW(console.Write("step .. "), ConsoleOutputError);
    sink.fail = false;
    // The failed call dropped the buffer, so neither "kept" nor the step text appears once the
    // sink works again.
    console.Flush();
    EXPECT_TRUE(sink.handed.empty());
}

}  // namespace
}  // namespace quenlit
