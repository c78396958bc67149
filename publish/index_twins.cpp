/*
 * Makes the block indexes of large files in two phases. TakeOutIndexTwins first drops the twins of
 * earlier runs from the list, so that they are neither hashed nor listed as files. Make then needs
 * each file's SHA-256 to be set already; it stages the new twins and fills in the index fields
 * that the list is built from. The staged files wait in `staged_` until MoveIntoPlace, which the
 * caller runs once list and signature are staged.
 */
#include "index_twins.h"

#include <map>
#include <set>

#include "block_index.h"
#include "crypto.h"
#include "source_folder.h"

namespace quenlit::publish {

namespace {

constexpr std::size_t kReadPieceBytes = 1u << 20;

bool GetsIndex(const ListedFile& file) {
    return file.Size >= kIndexedFileMinimum && BlockSizeFor(file.Size) != 0;
}

// The folder a name relative to the source stands in.
std::string FolderOf(const std::string& source, const std::string& name) {
    // "a/b.bin" gives the folder "a" under the source; a name without "/" stands in the source
    // itself.
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? source : system::ChildPath(source, name.substr(0, slash));
}

}  // namespace

void TakeOutIndexTwins(std::vector<ListedFile>& files, std::vector<std::string>& problems) {
    std::map<std::string, const ListedFile*> byName;
    // The pointers lead into `files`, so nothing may be added or removed until the loop over the
    // map is done.
    for (const ListedFile& file : files) byName.emplace(file.Name, &file);
    std::set<std::string> twins;
    for (const auto& [name, file] : byName) {
        if (name.size() <= kBlockIndexSuffix.size() || !name.ends_with(kBlockIndexSuffix)) continue;
        // Every name with the suffix goes, even one that is reported as a problem below.
        twins.insert(name);
        const auto indexed = byName.find(name.substr(0, name.size() - kBlockIndexSuffix.size()));
        if (indexed == byName.end() || !GetsIndex(*indexed->second))
            problems.push_back(Shown(name) + ": a block index twin's name, but no file of at least 1 MiB stands "
                                             "beside it to be its file; remove it or rename it");
    }
    std::erase_if(files, [&twins](const ListedFile& file) { return twins.count(file.Name) > 0; });
}

std::vector<std::string> IndexTwins::Make(const std::string& source, std::vector<ListedFile>& files) {
    std::vector<std::string> problems;
    std::string piece(kReadPieceBytes, '\0');
    for (ListedFile& file : files) {
        if (!GetsIndex(file)) continue;
        system::InputFile in(system::ChildPath(source, file.Name));
        BlockIndexBuilder builder(file.Size);
        // Hashed again: the index must be of the bytes the line names.
        crypto::Hash sha256(crypto::HashKind::Sha256);
        // A file that did not open skips the loop with -1 and so ends in the same error branch as
        // a failed read.
        long long got = in.IsOpen() ? 0 : -1;
        while (in.IsOpen() && (got = in.Read(piece.data(), piece.size())) > 0) {
            builder.Update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
            sha256.Update(piece.data(), static_cast<std::size_t>(got));
        }
        if (got < 0) {
            problems.push_back(Shown(file.Name) + ": cannot be read: " + in.Error());
            // The other files are still tried, so one run reports all the problems it finds.
            continue;
        }
        const std::optional<BlockIndex> index = builder.Finish();
        // A digest other than the one taken earlier means that the index describes different bytes
        // from those the line would name.
        if (!index || sha256.Finish() != file.Sha256) {
            problems.push_back(Shown(file.Name) + ": changed while it was read");
            continue;
        }
        const std::string bytes = WriteBlockIndex(*index);
        // Appended in place: GCC 12 for 32-bit Windows warns of an overlap
        // that cannot be (-Wrestrict) where a new string is made of the two.
        std::string twinName = file.Name;
        twinName.append(kBlockIndexSuffix);
        const std::string target = system::ChildPath(source, twinName);
        // Staged in the file's own folder, so the later move stays within one folder.
        auto staged = std::make_unique<system::StagedFile>(FolderOf(source, file.Name));
        // Readable by whoever may read the file.
        if (staged->IsOpen()) staged->TakePermissionsOf(system::ChildPath(source, file.Name));
        if (!staged->IsOpen() || !staged->WriteAll(bytes.data(), bytes.size()) || !staged->Close()) {
            problems.push_back(Shown(twinName) + ": cannot be written");
            continue;
        }
        // Set only after the twin was written and closed, so a file whose twin failed names no
        // index.
        file.IndexSize = static_cast<std::int64_t>(bytes.size());
        file.IndexSha256 = crypto::HashOf(crypto::HashKind::Sha256, bytes);
        staged_.emplace_back(std::move(staged), target);
    }
    return problems;
}

bool IndexTwins::MoveIntoPlace(std::string& failedName) {
    for (auto& [staged, target] : staged_) {
        // Stops at the first failure; twins moved before it stay in place, and the name handed
        // back is the full target path.
        if (!staged->MoveOnto(target)) {
            failedName = target;
            return false;
        }
    }
    staged_.clear();
    return true;
}

}  // namespace quenlit::publish
