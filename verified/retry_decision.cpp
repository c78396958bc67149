/*
 * Decides from one try's result and the counts so far what to do next; nothing is stored here, so
 * the tries stay bounded only when each decision is passed through Counted.
 */
#include "retry_decision.h"

namespace quenlit {

NextTry NextTryAfter(const TryOutcome& outcome, const TriesSoFar& tries) {
    switch (outcome.result) {
        case TryResult::Listed: return NextTry::Save;
        case TryResult::NotListed:
            return outcome.continued && !tries.fetchedFromStartAgain && !outcome.outOfTime ? NextTry::FromStart
                                                                                           : NextTry::GiveUp;
        case TryResult::Cut:
            // With kContinuations at 3, counts of 0, 1 and 2 allow another continuation and 3
            // gives up.
            return outcome.broughtBytes && tries.continuations < kContinuations && !outcome.outOfTime
                       ? NextTry::FromPartial
                       : NextTry::GiveUp;
        case TryResult::Unfit:
            return tries.fetchedFromStartAgain || outcome.outOfTime ? NextTry::GiveUp : NextTry::FromStart;
        case TryResult::Failed: return NextTry::GiveUp;
    }
    return NextTry::GiveUp;
}

TriesSoFar Counted(TriesSoFar tries, NextTry next) {
    if (next == NextTry::FromPartial) ++tries.continuations;
    // Never cleared again, so both routes to FromStart share one restart.
    if (next == NextTry::FromStart) tries.fetchedFromStartAgain = true;
    return tries;
}

}  // namespace quenlit
