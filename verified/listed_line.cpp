#include "listed_line.h"

#include <string_view>

#include "background_hash.h"
#include "crypto.h"
#include "file_names.h"
#include "file_reading.h"
#include "hex.h"
#include "platform.h"
#include "save_rules.h"

namespace quenlit {

namespace {

bool NamesStateFile(const std::string& name) {
    const auto names = [&name](std::string_view file) {
        return NamesFileInFolder(name, file, platform::FolderSeparators(), platform::FileNamesIgnoreCase());
    };
    return names(kStateFileName) || names(kStateLockFileName);
}

}  // namespace

bool WouldBeWritten(const std::string& folder, const std::string& name) {
    return !folder.empty() && !NameHasParentPart(name, platform::FolderSeparators()) &&
           !platform::IsReservedFileName(name) && !NamesStateFile(name);
}

bool IsCurrent(const std::string& path, const ListedFile& listed) {
    BackgroundHash sha256(crypto::HashKind::Sha256);
    const std::int64_t size =
        ReadRegularFile(path, listed.Size, [&sha256](std::string_view piece) { sha256.Update(piece); });
    return size == listed.Size && sha256.Finish() == listed.Sha256;
}

std::string PartialKey(const ListedFile& listed) {
    if (!listed.GzipSize) return HexEncode(listed.Sha256);
    crypto::Hash key(crypto::HashKind::Sha256);
    key.Update(listed.Sha256);
    key.Update("gzip=" + std::to_string(*listed.GzipSize));
    return HexEncode(key.Finish());
}

ListedLine::ListedLine(const std::string& url, const std::string& folder)
    : line(url), name(LineFileName(url)), listed(ParseListedFile(url)) {
    if (!listed) return;
    written = WouldBeWritten(folder, name);
    // The state file is refused like a name outside the folder.
    target = written ? SaveTarget(folder, name) : std::string();
    targetFolder = TargetFolderOf(target);
    // Only a file that would be written has a partial: what it holds is
    // trusted no more than the listed size and hash say at the end.
    partialName = target.empty() ? std::string() : platform::PartialFileName(PartialKey(*listed));
    // A compressed file travels as gzip= bytes, which inflate to its size.
    compressed = listed->GzipSize.has_value();
    wireSize = listed->GzipSize.value_or(listed->Size);
}

}  // namespace quenlit
