#pragma once

#include <functional>
#include <string>

#include "console.h"
#include "file_names.h"
#include "text_util.h"

namespace quenlit {

// The update run: banner, list, one download per line, prompt. Returns the
// exit code of a normal run; an error it does not handle escapes.
int RunUpdate(Console& console, const std::string& updateServerHost);

// The executable's folder: its path cut after the last separator.
std::string ExecutableFolder(const std::string& executablePath, std::string_view separators);

}  // namespace quenlit
