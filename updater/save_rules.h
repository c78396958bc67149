#pragma once
// Where a line's file is saved, what counts as a file to save, and the
// save itself: the download's temporary file put in its target's place.

#include <cstdint>
#include <string>
#include <string_view>

#include "console.h"
#include "file_download.h"

namespace quenlit {

// A download of fewer bytes is no file to install.
inline constexpr std::int64_t kSmallestAcceptedDownload = 6;

// The path a line's file is saved at; empty for a name the save refuses.
std::string SaveTarget(const std::string& folder, const std::string& name);
// The folder of a save's target, where its temporary file goes.
std::string TargetFolderOf(const std::string& target);
// The executable's folder: its path cut after the last separator.
std::string ExecutableFolder(const std::string& executablePath, std::string_view separators);

// Puts a finished download in its target's place; writes "OK", "ERROR" and
// "Cannot be deleted!" as the save goes.
void SaveDownload(Console& console, FileDownload& download);

}  // namespace quenlit
