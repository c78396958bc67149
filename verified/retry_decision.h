#pragma once
// When a verified run tries a listed file again, and from what: the partial
// file a cut try left, or the file's start.

namespace quenlit {

// A cut download is continued at once this many times in a run.
inline constexpr int kContinuations = 3;

// What one try at a listed file brought.
enum class TryResult {
    // The whole file, of the listed size and hash.
    Listed,
    // A whole body that is not the listed file, or a compressed one that
    // does not inflate to it.
    NotListed,
    // A body cut short, whose bytes so far are kept in the partial file.
    Cut,
    // A continuation answered in a way its partial cannot take (a 206 of
    // another range, a multipart body): the server does not continue it, so
    // the partial goes.
    Unfit,
    // Nothing of use: no 2xx body, a refused name, a failed write.
    Failed,
};

struct TryOutcome {
    TryResult result = TryResult::Failed;
    // Whether the body continued the partial file (a 206 that fit).
    bool continued = false;
    // Whether the body brought any bytes.
    bool broughtBytes = false;
    // Whether the floor rate or the line's budget cut it, or the budget ran
    // out before its end: the line has no time for another try.
    bool outOfTime = false;
};

// The tries at a line so far, after its first.
struct TriesSoFar {
    int continuations = 0;
    bool fetchedFromStartAgain = false;
};

enum class NextTry {
    Save,
    // From the partial file on: what the cut try kept stays.
    FromPartial,
    // From the file's start: the partial went.
    FromStart,
    // "ERROR".
    GiveUp,
};

// A whole body that continued a partial and is not the listed file may owe
// that to the partial (another file's bytes, a changed file), so it is
// fetched once more from its start; a cut one that brought bytes is
// continued, up to kContinuations times; a continuation whose answer does
// not fit is fetched from its start, once. None of them while the line is
// out of time: a cut one's bytes then wait for the next run.
NextTry NextTryAfter(const TryOutcome& outcome, const TriesSoFar& tries);

// The tries counted once `next` is taken.
TriesSoFar Counted(TriesSoFar tries, NextTry next);

}  // namespace quenlit
