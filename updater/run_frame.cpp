#include "run_frame.h"

#include <cstdint>
#include <deque>
#include <string_view>

#include "platform.h"
#include "save_rules.h"
#include "signed_list.h"

namespace quenlit {

namespace {

void WaitForEnter() {
    char byte = 0;
    while (platform::ReadStandardInputByte(byte)) {
        if (byte == '\n' || byte == '\x1a') return;
    }
}

// The lines with their fetches on a pool: each made ahead of its turn, in a
// window after the current line, and taken in list order.
void RunLinesAhead(Console& console, std::size_t count, std::size_t inFlight, RunMode& mode, RunPlace& place) {
    // The pool goes first, so no fetch still runs into a line that has gone.
    std::deque<std::unique_ptr<LineAhead>> lines;
    DownloadPool pool(inFlight, OpenedAhead(inFlight));
    RunLineStepsAhead(
        console, count, LinesAhead(inFlight),
        [&](std::size_t index) {
            lines.push_back(mode.Prepare(place, index));
            if (DownloadPool::Job* job = lines.back()->Job()) pool.Start(*job);
        },
        [&](std::size_t) {
            const std::unique_ptr<LineAhead> line = std::move(lines.front());
            lines.pop_front();
            line->Turn(console, pool);
        });
}

}  // namespace

int RunInFrame(Console& console, const std::string& updateServerHosts, std::size_t inFlight, RunMode& mode) {
    console.WriteLine("Quenlit updater v1.1b");
    RunPlace place;
    place.folder = ExecutableFolder(platform::ExecutablePath(), platform::FolderCutCharacters());
    place.sweep.AtStart(place.folder);
    console.Write("Getting update list .. ");
    const std::size_t count = mode.TakeList(console, UpdateHosts(updateServerHosts), place);
    console.WriteLine();

    mode.BeforeLines(place);
    if (inFlight <= 1) {
        RunLineSteps(console, count, [&](std::size_t index) { mode.Step(console, place, index); });
    } else if (count > 0) {
        RunLinesAhead(console, count, inFlight, mode, place);
    }
    mode.DropList();
    return FinishRun(console);
}

std::vector<std::string> UpdateHosts(const std::string& updateServerHosts) {
    // The setting is checked when the build is configured: no host is empty.
    std::vector<std::string> hosts;
    std::string_view rest = updateServerHosts;
    for (std::size_t comma = rest.find(','); comma != std::string_view::npos; comma = rest.find(',')) {
        hosts.emplace_back(rest.substr(0, comma));
        rest.remove_prefix(comma + 1);
    }
    hosts.emplace_back(rest);
    return hosts;
}

std::string UpdateListUrl(const std::string& updateServerHost) {
    return BuiltInUrl(updateServerHost, "/quenlit/" + std::string(kListFileName));
}

void RunLineSteps(Console& console, std::size_t count, const std::function<void(std::size_t)>& step) {
    for (std::int32_t index = 0; index < static_cast<std::int32_t>(count); ++index) {
        try {
            step(static_cast<std::size_t>(index));
        } catch (...) {
            // The closing step runs also for an error that ends the run.
            console.WriteLine();
            console.WriteLine();
            throw;
        }
        console.WriteLine();
        console.WriteLine();
    }
}

void RunLineStepsAhead(Console& console, std::size_t count, std::size_t window,
                       const std::function<void(std::size_t)>& ahead, const std::function<void(std::size_t)>& step) {
    std::size_t prepared = 0;
    RunLineSteps(console, count, [&](std::size_t index) {
        for (; prepared < count && prepared <= index + window; ++prepared) ahead(prepared);
        step(index);
    });
}

int FinishRun(Console& console) {
    console.WriteLine();
    console.WriteLine("Press Enter to continue...");
    // Whoever waits at the prompt must be able to see it.
    console.Flush();
    WaitForEnter();
    return 0;
}

}  // namespace quenlit
