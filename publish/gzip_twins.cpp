/*
 * Decides which listed files travel compressed. UseGzipTwins pairs names by their suffix and has
 * TwinMismatch inflate each candidate against its file, then either records the twin's size in the
 * file or reports a problem. The twins leave the list only after the last pair, because the
 * pairing works with indexes into that list.
 */
#include "gzip_twins.h"

#include "gzip_inflater.h"
#include "publish_platform.h"
#include "source_folder.h"

#include <cstring>
#include <map>
#include <set>

namespace quenlit::publish {

namespace {

constexpr std::string_view kTwinSuffix = ".gz";
constexpr std::size_t kReadPieceBytes = 1u << 20;

// Empty when the twin inflates to exactly the file's bytes (with the same
// inflater and bounds as an updater), else why not.
std::string TwinMismatch(const std::string& source, const ListedFile& file, const ListedFile& twin) {
    system::InputFile original(system::ChildPath(source, file.Name));
    system::InputFile compressed(system::ChildPath(source, twin.Name));
    if (!original.IsOpen()) return "cannot be compared: " + Shown(file.Name) + " cannot be read: " + original.Error();
    if (!compressed.IsOpen()) return "cannot be read: " + compressed.Error();
    GzipInflater inflater(twin.Size, file.Size);
    std::string expected;
    bool same = true;
    bool readable = true;
    const auto compare = [&](std::string_view inflated) {
        // Reads as many bytes of the original as were just inflated, which keeps both files at the
        // same offset from call to call. One Read may return less than asked, hence the loop.
        expected.resize(inflated.size());
        std::size_t have = 0;
        while (have < expected.size()) {
            const long long got = original.Read(expected.data() + have, expected.size() - have);
            if (got <= 0) {
                // Zero is the end of the file and counts as a mismatch, since `have` stays short;
                // a negative result is a failed read.
                readable = got == 0;
                break;
            }
            have += static_cast<std::size_t>(got);
        }
        same = have == inflated.size() && std::memcmp(expected.data(), inflated.data(), inflated.size()) == 0;
        return same;
    };
    std::string piece(kReadPieceBytes, '\0');
    bool fed = true;
    long long got = 0;
    while (fed && (got = compressed.Read(piece.data(), piece.size())) > 0)
        fed = inflater.Feed(std::string_view(piece.data(), static_cast<std::size_t>(got)), compare);
    if (got < 0) return "cannot be read: " + compressed.Error();
    // A failed read of the original also leaves `same` false, so it has to be told apart before
    // the mismatch is reported.
    if (!readable) return "cannot be compared: " + Shown(file.Name) + " cannot be read: " + original.Error();
    if (!same) return "does not inflate to the bytes of " + Shown(file.Name);
    if (inflater.PassedInflatedBound()) return "inflates to more bytes than " + Shown(file.Name) + " has";
    if (!fed || !inflater.Ended())
        return "is not one whole gzip stream, so it does not inflate to the bytes of " + Shown(file.Name);
    // Only a shortfall is left here. If the file has 10 bytes and the twin yields just the first
    // 6, every comparison matched and the stream ended, but 6 is not 10.
    if (inflater.InflatedBytes() != file.Size)
        return "inflates to fewer bytes than " + Shown(file.Name) + " has";
    return {};
}

}  // namespace

void UseGzipTwins(const std::string& source, std::vector<ListedFile>& files, std::vector<std::string>& problems) {
    std::map<std::string, std::size_t> byName;
    for (std::size_t i = 0; i < files.size(); ++i) byName.emplace(files[i].Name, i);
    std::set<std::string> twins;
    for (const auto& [name, index] : byName) {
        if (name.size() <= kTwinSuffix.size() || !name.ends_with(kTwinSuffix)) continue;
        const auto file = byName.find(name.substr(0, name.size() - kTwinSuffix.size()));
        if (file == byName.end()) continue;
        // Noted before the comparison, so a twin that fails it leaves the list too; its problem
        // then stops the run.
        twins.insert(name);
        const std::string mismatch = TwinMismatch(source, files[file->second], files[index]);
        if (mismatch.empty()) {
            files[file->second].GzipSize = files[index].Size;
        } else {
            problems.push_back(Shown(name) + ": the compressed twin of " + Shown(file->first) + " " + mismatch);
        }
    }
    std::erase_if(files, [&twins](const ListedFile& file) { return twins.count(file.Name) > 0; });
}

}  // namespace quenlit::publish
