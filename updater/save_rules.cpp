#include "save_rules.h"

#include <optional>

#include "file_names.h"
#include "platform.h"

namespace quenlit {

namespace {

// The replacement, once the temporary file holds all of the download: the
// old file goes aside under a name of our own (or keeps a second name),
// the new file takes its name, and the copy goes. When the move fails, the
// old file gets its name back. Without such a copy the old file is not
// deleted first: the move then replaces it in one step or not at all.
void ReplaceWith(Console& console, platform::TemporaryFile& temporary, const std::string& target,
                 const std::string& targetFolder, bool replacing) {
    std::optional<platform::KeptOldFile> old;
    if (replacing) old.emplace(targetFolder, target);
    if (platform::RegularFileExists(target)) {
        const bool deletable = old && old->Kept() ? platform::DeleteRegularFile(target)
                                                  : platform::CanDeleteRegularFile(target, targetFolder);
        if (!deletable) console.Write("Cannot be deleted!");
    }
    if (temporary.MoveOnto(target)) {
        console.Write("OK");
    } else {
        if (old) old->Restore();
        temporary.Discard();
        console.Write("ERROR");
    }
}

}  // namespace

std::string SaveTarget(const std::string& folder, const std::string& listedName) {
    const std::string name = platform::PathName(listedName);
    // A short name that stands for a file of another long name would write
    // over that other file.
    if (folder.empty() || NameHasParentPart(name, platform::FolderSeparators()) || platform::IsReservedFileName(name) ||
        platform::NamesOtherLongName(folder, name))
        return {};
    return folder + name;
}

std::string TargetFolderOf(const std::string& target) {
    // Beside the target, so that the move never crosses file systems.
    return ExecutableFolder(target, platform::FolderSeparators());
}

std::string ExecutableFolder(const std::string& executablePath, std::string_view separators) {
    const std::size_t cut = executablePath.find_last_of(separators);
    return cut == std::string::npos ? std::string() : executablePath.substr(0, cut + 1);
}

// The download's bytes are in a temporary file beside the target; only when
// all of them are there does the old file go and the new one take its name,
// so a failed save never costs the old file.
void SaveDownload(Console& console, FileDownload& download) {
    if (download.Target().empty()) {
        console.Write("ERROR");
        return;
    }
    const std::string& target = download.Target();
    const std::string& targetFolder = download.TargetFolder();
    const bool replacing = download.Replacing();
    if (!download.Kept() || !download.File().Close()) {
        download.Discard();
        // The old file stays; it is still told when it could not have been deleted.
        if (replacing && !platform::CanDeleteRegularFile(target, targetFolder))
            console.Write("Cannot be deleted!");
        console.Write("ERROR");
        return;
    }
    ReplaceWith(console, download.File(), target, targetFolder, replacing);
}

}  // namespace quenlit
