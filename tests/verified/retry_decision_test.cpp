// When a verified run tries a listed file again, and from what.

#include <gtest/gtest.h>

#include <vector>

#include "retry_decision.h"

namespace quenlit {
namespace {

// Checks the rule that picks what follows a download try: save the file, continue from the partial
// body, fetch from the start again, or give up. NextTryAfter decides from one try's outcome and
// the tries counted before it, and Counted adds that decision to the count for the next round. The
// first test asks for single decisions from a table, while the other two feed the count back in to
// follow a line through several tries. Decisions are compared as text, so a failed check prints a
// word instead of a raw enum value.
const char* Named(NextTry next) {
    switch (next) {
        case NextTry::Save: return "Save";
        case NextTry::FromPartial: return "FromPartial";
        case NextTry::FromStart: return "FromStart";
        case NextTry::GiveUp: return "GiveUp";
    }
    return "?";
}

TEST(RetryDecisionTest, TheNextTryFollowsFromWhatTheTryBroughtAndTheTriesBefore) {
    struct Case {
        const char* what;
        // The flags go by position: the body continued an earlier one, there are bytes to continue
        // from, and time has run out. Most rows leave the last one out.
        TryOutcome outcome;
        TriesSoFar tries;
        NextTry next;
    };
    // Rows come in near pairs that differ in one input, to pin each limit: a cut body after
    // kContinuations - 1 continuations still goes on, after kContinuations it gives up. Running
    // out of time turns every further try into GiveUp but leaves Save as it is.
    const std::vector<Case> cases = {
        {"the listed file", {TryResult::Listed, false, true}, {}, NextTry::Save},
        {"the listed file after every other try", {TryResult::Listed, true, true}, {kContinuations, true},
         NextTry::Save},
        {"a continued body that is not the file", {TryResult::NotListed, true, true}, {}, NextTry::FromStart},
        {"the same after continuations", {TryResult::NotListed, true, true}, {kContinuations, false},
         NextTry::FromStart},
        {"the same once fetched from the start again", {TryResult::NotListed, true, true}, {0, true},
         NextTry::GiveUp},
        {"a body from the start that is not the file", {TryResult::NotListed, false, true}, {}, NextTry::GiveUp},
        {"a cut body with bytes", {TryResult::Cut, false, true}, {}, NextTry::FromPartial},
        {"a cut continued body with bytes", {TryResult::Cut, true, true}, {kContinuations - 1, false},
         NextTry::FromPartial},
        {"a cut body once fetched from the start again", {TryResult::Cut, false, true}, {1, true},
         NextTry::FromPartial},
        {"a cut body past the continuations", {TryResult::Cut, true, true}, {kContinuations, false},
         NextTry::GiveUp},
        {"a cut body without bytes", {TryResult::Cut, true, false}, {}, NextTry::GiveUp},
        {"a continuation answered in a way it cannot take", {TryResult::Unfit, false, false}, {}, NextTry::FromStart},
        {"the same after continuations", {TryResult::Unfit, false, false}, {kContinuations, false},
         NextTry::FromStart},
        {"the same once fetched from the start again", {TryResult::Unfit, false, false}, {1, true},
         NextTry::GiveUp},
        {"nothing of use", {TryResult::Failed, true, true}, {}, NextTry::GiveUp},
        {"nothing of use, first try", {TryResult::Failed, false, false}, {}, NextTry::GiveUp},
        // Out of time: the bytes wait for the next run.
        {"a cut body with bytes, out of time", {TryResult::Cut, false, true, true}, {}, NextTry::GiveUp},
        {"a cut continued body, out of time", {TryResult::Cut, true, true, true}, {1, false}, NextTry::GiveUp},
        {"a continued body that is not the file, out of time", {TryResult::NotListed, true, true, true}, {},
         NextTry::GiveUp},
        {"the listed file, out of time", {TryResult::Listed, true, true, true}, {}, NextTry::Save},
        {"a continuation that does not fit, out of time", {TryResult::Unfit, false, false, true}, {},
         NextTry::GiveUp},
    };
    for (const Case& c : cases) EXPECT_STREQ(Named(NextTryAfter(c.outcome, c.tries)), Named(c.next)) << c.what;
}

// The same outcome every time: how many tries a line gets, and how they end.
TEST(RetryDecisionTest, EveryLineComesToAnEnd) {
    struct Case {
        const char* what;
        TryOutcome outcome;
        // Counts the first try too, so a body cut each time makes 1 + kContinuations tries.
        int tries;
        NextTry last;
    };
    const std::vector<Case> cases = {
        {"cut with bytes each time", {TryResult::Cut, true, true}, 1 + kContinuations, NextTry::GiveUp},
        {"continued and not the file each time", {TryResult::NotListed, true, true}, 2, NextTry::GiveUp},
        {"a continuation that does not fit each time", {TryResult::Unfit, false, false}, 2, NextTry::GiveUp},
        {"the file at once", {TryResult::Listed, false, true}, 1, NextTry::Save},
        {"nothing of use", {TryResult::Failed, false, false}, 1, NextTry::GiveUp},
        {"cut by the floor or the budget", {TryResult::Cut, false, true, true}, 1, NextTry::GiveUp},
    };
    for (const Case& c : cases) {
        TriesSoFar tries;
        int made = 0;
        NextTry next = NextTry::GiveUp;
        do {
            ++made;
            next = NextTryAfter(c.outcome, tries);
            // Counted only after the decision, so NextTryAfter sees just the tries before this
            // one. The loop's cap of 100 makes a rule that never ends fail the count below instead
            // of hanging the test.
            tries = Counted(tries, next);
        } while ((next == NextTry::FromPartial || next == NextTry::FromStart) && made < 100);
        EXPECT_EQ(made, c.tries) << c.what;
        EXPECT_STREQ(Named(next), Named(c.last)) << c.what;
    }
}

// Tries of both kinds at one line: fetching from the start again spends
// no continuation, and continuing does not spend the fetch from the start.
TEST(RetryDecisionTest, TheTwoKindsOfTryAreCountedApart) {
    const TryOutcome cut{TryResult::Cut, true, true};
    const TryOutcome notTheFile{TryResult::NotListed, true, true};
    const std::vector<TryOutcome> outcomes = {cut, cut, notTheFile, cut, cut};
    // Holds for a kContinuations of 3: the three FromPartial use them up, with the FromStart
    // between them neither spending one nor setting the count back, so the fifth try gives up.
    const std::vector<NextTry> expected = {NextTry::FromPartial, NextTry::FromPartial, NextTry::FromStart,
                                           NextTry::FromPartial, NextTry::GiveUp};
    TriesSoFar tries;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const NextTry next = NextTryAfter(outcomes[i], tries);
        EXPECT_STREQ(Named(next), Named(expected[i])) << "try " << i + 1;
        tries = Counted(tries, next);
    }
    // The one fetch from the start was spent at the third try, so a wrong body now ends the line.
    EXPECT_STREQ(Named(NextTryAfter(notTheFile, tries)), "GiveUp");
}

}  // namespace
}  // namespace quenlit
