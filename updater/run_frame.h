#pragma once
// The frame every update run has, whatever its mode: the banner, the list,
// the lines in list order (one at a time, or with the lines ahead of the
// current one fetched on a pool), the prompt. A mode gives the list and
// each line's step.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "download_pool.h"
#include "line_fetch.h"
#include "stale_file_sweep.h"

namespace quenlit {

// Where a run saves: the executable's folder (empty when it cannot be told),
// and the sweep of the folders it saves in.
struct RunPlace {
    std::string folder;
    StaleFileSweep sweep;
};

// A line of the list made before its turn, so that its fetch can run ahead.
class LineAhead {
public:
    virtual ~LineAhead() = default;
    // The work to start on the pool now (its fetch, or its rebuild); none
    // for a line that takes all its steps on its turn.
    virtual DownloadPool::Job* Job() = 0;
    // The line's steps on its turn, its fetch awaited there.
    virtual void Turn(Console& console, DownloadPool& pool) = 0;
};

// What a run's mode decides.
class RunMode {
public:
    virtual ~RunMode() = default;
    // After "Getting update list .. ": fetches the list from the first of
    // the update `hosts` that gives one, in their order, and writes its one
    // outcome; how many lines the run takes (none without a list).
    virtual std::size_t TakeList(Console& console, const std::vector<std::string>& hosts, RunPlace& place) = 0;
    // Once the list's outcome is on the console, before the first line (also
    // for a list without lines, or none).
    virtual void BeforeLines(RunPlace&) {}
    // A line's steps, all on its turn (one download at a time).
    virtual void Step(Console& console, RunPlace& place, std::size_t index) = 0;
    // A line made ahead of its turn, in list order, up to a window after it.
    virtual std::unique_ptr<LineAhead> Prepare(RunPlace& place, std::size_t index) = 0;
    // After the last line: the list is no longer needed.
    virtual void DropList() = 0;
};

// The whole run in `mode`, with the list from the update hosts that
// `updateServerHosts` names ("a,b:8080", the build setting). Returns the
// exit code of a normal run; an error it does not handle escapes. `inFlight` is how many downloads may be in
// flight at once (the build setting); with 1 they run one after the other on
// the run's own thread.
int RunInFrame(Console& console, const std::string& updateServerHosts, std::size_t inFlight, RunMode& mode);

// The hosts of the build setting, in its order: the list's and the mirrors'.
std::vector<std::string> UpdateHosts(const std::string& updateServerHosts);

// The built-in URL of the update list.
std::string UpdateListUrl(const std::string& updateServerHost);

// Each line's step followed by its closing step (two line ends), also when
// an error escapes the step.
void RunLineSteps(Console& console, std::size_t count, const std::function<void(std::size_t)>& step);

// How many lines after the current one a run prepares, so that the places
// in flight stay busy while a slow line holds the turn, yet the finished
// downloads that wait for their turn (each an open temporary file) stay few.
inline std::size_t LinesAhead(std::size_t inFlight) { return 4 * inFlight; }

// How many connections a run opens ahead for the downloads next in line:
// as many as are in flight, so that each place in flight finds the next
// connection open when its download ends (a connection takes a round trip
// to open, as long as a small file's answer). The connections open at once
// stay within twice the setting.
inline std::size_t OpenedAhead(std::size_t inFlight) { return inFlight; }

// Each line's step in list order, with its closing step as RunLineSteps;
// `ahead` is called on this thread, in list order, for a line before its
// step and for up to `window` lines after the current one.
void RunLineStepsAhead(Console& console, std::size_t count, std::size_t window,
                       const std::function<void(std::size_t)>& ahead, const std::function<void(std::size_t)>& step);

// The end of a run: the final empty line, the prompt and the wait for
// Enter. Gives the exit code of a normal run.
int FinishRun(Console& console);

}  // namespace quenlit
