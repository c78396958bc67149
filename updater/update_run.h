#pragma once

#include <functional>
#include <set>
#include <string>

#include "console.h"
#include "file_download.h"
#include "file_names.h"
#include "http_client.h"
#include "text_util.h"

namespace quenlit {

// The update run: banner, list, one download per line, prompt. Returns the
// exit code of a normal run; an error it does not handle escapes.
int RunUpdate(Console& console, const std::string& updateServerHost);

// The pieces of the run that a verified build's run shares.

// The built-in URL of the update list.
std::string UpdateListUrl(const std::string& updateServerHost);
// Fetches the URL into the sink, with progress on a console; true only for a
// complete 2xx response. `seen`, when given, gets what the fetch saw.
bool Download(Console& console, const std::string& url, BodySink& sink, const BodyWatch& watch = {},
              const std::string& extraHeader = {}, FetchStatus* seen = nullptr);
// The path a line's file is saved at; empty for a name the save refuses.
std::string SaveTarget(const std::string& folder, const std::string& name);
// The folder of a save's target, where its temporary file goes.
std::string TargetFolderOf(const std::string& target);
// The folders whose leftovers of killed runs this run has cleared: each
// folder once, before its first save, so that many files in one folder do
// not make it read over and over.
class StaleFileSweep {
public:
    void Before(const std::string& folder);
    // The executable's own folder, before the list is fetched: what earlier
    // runs set aside there while it was in use (the updater itself, above
    // all) is free once they have ended, even when nothing is saved now.
    void AtStart(const std::string& executableFolder);

private:
    std::set<std::string> swept_;
};
// Puts a finished download in its target's place; writes "OK", "ERROR" and
// "Cannot be deleted!" as the save goes.
void SaveDownload(Console& console, FileDownload& download);
// Each line's step followed by its closing step (two line ends), also when
// an error escapes the step.
void RunLineSteps(Console& console, std::size_t count, const std::function<void(std::size_t)>& step);
// The end of a run: the final empty line, the prompt and the wait for
// Enter. Gives the exit code of a normal run.
int FinishRun(Console& console);

// The executable's folder: its path cut after the last separator.
std::string ExecutableFolder(const std::string& executablePath, std::string_view separators);

}  // namespace quenlit
