#pragma once

#include <functional>
#include <set>
#include <string>

#include "console.h"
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
// Fetches the URL into the (empty) download, with progress on a console;
// true only for a complete 2xx response.
bool Download(Console& console, const std::string& url, MemoryStream& download, const BodyWatch& watch = {});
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
// Writes "OK", "ERROR" and "Cannot be deleted!" as the save goes; the
// download is used up.
void SaveDownload(Console& console, const std::string& folder, const std::string& name, MemoryStream& download,
                  StaleFileSweep& sweep);
// Each line's step followed by its closing step (two line ends), also when
// an error escapes the step.
void RunLineSteps(Console& console, std::size_t count, const std::function<void(std::size_t)>& step);
// The end of a run: the final empty line, the prompt and the wait for
// Enter. Gives the exit code of a normal run.
int FinishRun(Console& console);

// The executable's folder: its path cut after the last separator.
std::string ExecutableFolder(const std::string& executablePath, std::string_view separators);

}  // namespace quenlit
