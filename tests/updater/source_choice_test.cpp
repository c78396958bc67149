#include "source_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenlit {
namespace {

constexpr HostRecord F = HostRecord::Fine;
constexpr HostRecord U = HostRecord::Unreachable;
constexpr HostRecord W = HostRecord::SentWrong;

struct ChoiceCase {
    const char* about;
    std::vector<SourceView> sources;
    std::optional<std::size_t> chosen;
};

TEST(SourceChoiceTest, ATryGoesToTheFirstUntriedCopyWhoseHostNothingIsKnownAgainst) {
    const ChoiceCase cases[] = {
        {"the line's own URL first", {{F, false}, {F, false}}, 0},
        {"the next once the own one failed", {{F, true}, {F, false}, {F, false}}, 1},
        {"an unreachable host goes after the others", {{U, false}, {F, false}}, 1},
        {"and is still asked when the others have failed", {{U, false}, {F, true}}, 0},
        {"the first of the unreachable ones", {{F, true}, {U, false}, {U, false}}, 1},
        {"a host that sent a wrong file never", {{W, false}, {F, false}}, 1},
        {"nor when it is all that is left", {{W, false}, {F, true}}, std::nullopt},
        {"every copy tried", {{F, true}, {U, true}}, std::nullopt},
        {"one copy is tried whatever its host did", {{W, false}}, 0},
        {"one unreachable copy too", {{U, false}}, 0},
        {"but only once", {{F, true}}, std::nullopt},
        {"no copy", {}, std::nullopt},
    };
    for (const ChoiceCase& c : cases) EXPECT_EQ(ChooseTrySource(c.sources), c.chosen) << c.about;
}

TEST(HostBookTest, ALineOnAnUpdateHostHasCopiesOnTheOthersInTheirOrder) {
    const HostBook book({"updates.example.org", "127.0.0.1:8080", "[::1]:81"});
    const std::string scheme = BuiltInUrl("x", "/").substr(0, BuiltInUrl("x", "/").find(':'));
    EXPECT_EQ(book.CopiesOf(scheme + "://127.0.0.1:8080/q/a.bin?size=1&f=a.bin"),
              (std::vector<std::string>{scheme + "://127.0.0.1:8080/q/a.bin?size=1&f=a.bin",
                                        scheme + "://updates.example.org/q/a.bin?size=1&f=a.bin",
                                        scheme + "://[::1]:81/q/a.bin?size=1&f=a.bin"}));
    // The host in another case, the port left to its default, credentials kept.
    EXPECT_EQ(book.CopiesOf(scheme + "://u:p@UPDATES.example.org/x"),
              (std::vector<std::string>{scheme + "://u:p@UPDATES.example.org/x", scheme + "://u:p@127.0.0.1:8080/x",
                                        scheme + "://u:p@[::1]:81/x"}));
    // Another host, or an update host's name on another port: the line alone.
    EXPECT_EQ(book.CopiesOf("http://cdn.example.com/x"), std::vector<std::string>{"http://cdn.example.com/x"});
    EXPECT_EQ(book.CopiesOf(scheme + "://127.0.0.1:8081/x"), std::vector<std::string>{scheme + "://127.0.0.1:8081/x"});
}

TEST(HostBookTest, WhatAFailedTryTeachesHoldsForEveryLineOfTheRun) {
    HostBook book({"a:1", "b:2"});
    const std::vector<std::string> copies = book.CopiesOf("http://a:1/f");
    const std::vector<bool> none(2, false);
    FetchStatus busy;
    busy.Answered = true;
    busy.HeaderComplete = true;
    busy.ResultCode = 503;
    book.Failed(copies[0], busy);
    EXPECT_EQ(book.Choose(copies, none), 0u) << "an answer that failed says nothing of the host";
    FetchStatus silent;
    silent.Failure = FailureKind::TimedOut;
    book.Failed(copies[0], silent);
    EXPECT_EQ(book.Choose(copies, none), 1u);
    EXPECT_EQ(book.Choose(book.CopiesOf("http://b:2/g"), none), 0u) << "b's own line";
    book.SentWrong("http://b:2/other");
    EXPECT_EQ(book.Choose(copies, none), 0u) << "the unreachable host before one that sent a wrong file";
    EXPECT_EQ(book.Choose(copies, {true, false}), std::nullopt);

    LineSources sources(book, "http://a:1/f");
    EXPECT_EQ(sources.Next(), "http://a:1/f");
    sources.Failed("http://a:1/f", silent);
    EXPECT_EQ(sources.Next(), std::nullopt);
    EXPECT_EQ(sources.NextOrAgain(), "http://a:1/f") << "once more, for a cut try's continuation";
}

}  // namespace
}  // namespace quenlit
