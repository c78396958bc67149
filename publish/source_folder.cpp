#include "source_folder.h"

#include "crypto.h"
#include "file_names.h"
#include "own_files.h"
#include "publish_platform.h"
#include "published_names.h"
#include "signed_list.h"
#include "text_util.h"

#include <algorithm>
#include <map>
#include <set>

namespace quenlit::publish {

namespace {

using system::EntryKind;

// The least an updater installs.
constexpr std::uint64_t kLeastFileBytes = 6;
constexpr std::size_t kReadPieceBytes = 1u << 20;
constexpr std::string_view kOwnOutputNames[] = {kListFileName, kSignatureFileName};

// Whether the character is a bidirectional control, which shows the text
// after it in another order.
bool IsBidiControl(std::uint32_t code) {
    return code == 0x061c || code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
           (code >= 0x2066 && code <= 0x2069);
}

// The length of the UTF-8 sequence at the start of `text` that stands for a
// character a terminal shows as it is (no C1 or bidirectional control); 0
// when there is none.
std::size_t ShownSequence(std::string_view text) {
    std::uint32_t code = 0;
    const std::size_t length = Utf8Character(text, code);
    return code >= 0xa0 && !IsBidiControl(code) ? length : 0;
}

// An entry of the walk: its name relative to the source, and its path.
struct Place {
    std::string name;
    std::string path;
};

class Walk {
public:
    Walk(const std::string& source, const std::string& ownOutput) : ownOutput_(ownOutput) {
        pending_.push_back({"", source});
    }

    SourceFolder Run() {
        while (!pending_.empty()) {
            const Place folder = pending_.back();
            pending_.pop_back();
            Visit(folder);
        }
        RefuseCaseTwins();
        result_.subfolders.assign(subfolders_.begin(), subfolders_.end());
        return std::move(result_);
    }

private:
    void Refuse(std::string_view name, std::string_view why) {
        result_.problems.push_back(Shown(name) + ": " + std::string(why));
    }

    void Visit(const Place& folder) {
        std::vector<system::FolderEntry> entries;
        std::string error;
        if (!system::ReadFolder(folder.path, entries, error)) {
            // The top folder by the path it was given, any other by its own name.
            Refuse(folder.name.empty() ? folder.path : folder.name, "the folder cannot be read: " + error);
            return;
        }
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        const bool isOwnOutput = system::SameFolder(folder.path, ownOutput_);
        // Deepest last on the stack, so folders are read in name order.
        std::vector<Place> below;
        for (const system::FolderEntry& entry : entries) {
            Place place{folder.name.empty() ? entry.name : folder.name + "/" + entry.name,
                        system::ChildPath(folder.path, entry.name)};
            switch (entry.kind) {
            case EntryKind::Folder:
                below.push_back(std::move(place));
                break;
            case EntryKind::Link:
                Refuse(place.name, "a link, which is not followed; only regular files are published");
                break;
            case EntryKind::File:
                if (isOwnOutput && IsOwnOutputFile(place.name, entry.name)) break;
                TakeFile(place, entry.size);
                break;
            default:
                Refuse(place.name, "not a regular file");
            }
        }
        pending_.insert(pending_.end(), below.rbegin(), below.rend());
    }

    // The list, signature and lock file of this run's output folder are
    // skipped; a file whose name differs from one of the first two only in
    // letter case (as Windows folds it) is refused: the list would be written over it where names
    // ignore case, as on Windows.
    bool IsOwnOutputFile(const std::string& name, const std::string& fileName) {
        if (fileName == kLockFileName) return true;
        for (std::string_view own : kOwnOutputNames) {
            if (fileName == own) return true;
            if (CaseKey(fileName) == CaseKey(own)) {
                Refuse(name, "with the output folder the source, it would be taken for " + std::string(own) +
                                 ", whose name differs only in letter case");
                return true;
            }
        }
        return false;
    }

    // The name as Windows compares names that ignore case; one that is not
    // UTF-8 (a Linux name of bytes, which Windows cannot hold as it is) by its
    // ASCII letters alone.
    std::string CaseKey(std::string_view name) const {
        const bool utf8 = IsUtf8NameBeyondAscii(name) ||
                          std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
        return utf8 ? folding_.Folded(name) : UpperCase(name);
    }

    void TakeFile(const Place& place, std::uint64_t size) {
        if (const std::optional<std::string> why = NameRefusal(place.name)) return Refuse(place.name, *why);
        if (size < kLeastFileBytes)
            return Refuse(place.name, std::to_string(size) + " bytes; the updater installs no file under 6 bytes");
        const system::InputFile probe(place.path);
        if (!probe.IsOpen()) return Refuse(place.name, "cannot be read: " + probe.Error());
        if (const std::size_t slash = place.name.rfind('/'); slash != std::string::npos)
            subfolders_.insert(place.name.substr(0, slash));
        result_.files.push_back({place.name, static_cast<std::int64_t>(size), {}, {}, {}, {}});
    }

    // The list is for Windows updaters too, where two names that differ only
    // in letter case are one file: both would be written there on each run.
    // A file may not share a name that way with a folder either.
    void RefuseCaseTwins() {
        std::map<std::string, std::string> folders;  // by CaseKey
        for (const ListedFile& file : result_.files)
            for (std::size_t slash = file.Name.find('/'); slash != std::string::npos;
                 slash = file.Name.find('/', slash + 1))
                folders.emplace(CaseKey(file.Name.substr(0, slash)), file.Name.substr(0, slash));
        std::map<std::string, std::string> files;
        std::vector<ListedFile> kept;
        for (ListedFile& file : result_.files) {
            const std::string key = CaseKey(file.Name);
            const auto twin = files.find(key);
            const auto folder = folders.find(key);
            if (twin != files.end() || folder != folders.end()) {
                const std::string& other = twin != files.end() ? twin->second : folder->second;
                Refuse(file.Name, "it and " + Shown(other) + (twin != files.end() ? "" : " (a folder)") +
                                      " differ only in letter case, which Windows takes as one name");
                continue;
            }
            files.emplace(key, file.Name);
            kept.push_back(std::move(file));
        }
        result_.files = std::move(kept);
    }

    const std::string& ownOutput_;
    const system::NameCaseFolding folding_;
    std::vector<Place> pending_;
    std::set<std::string> subfolders_;
    SourceFolder result_;
};

}  // namespace

std::string Shown(std::string_view name) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string shown = "\"";
    while (!name.empty()) {
        const auto byte = static_cast<unsigned char>(name[0]);
        std::size_t length = byte >= 32 && byte < 127 ? 1 : byte >= 128 ? ShownSequence(name) : 0;
        if (length == 0) {
            shown += "\\x";
            shown += kDigits[byte >> 4];
            shown += kDigits[byte & 15];
            length = 1;
        } else {
            shown += name.substr(0, length);
        }
        name.remove_prefix(length);
    }
    return shown + "\"";
}

SourceFolder ReadSourceFolder(const std::string& source, const std::string& ownOutput) {
    return Walk(source, ownOutput).Run();
}

std::vector<std::string> HashFiles(const std::string& source, std::vector<ListedFile>& files) {
    std::vector<std::string> problems;
    std::string piece(kReadPieceBytes, '\0');
    for (ListedFile& file : files) {
        system::InputFile in(system::ChildPath(source, file.Name));
        crypto::Hash hash(crypto::HashKind::Sha256);
        std::uint64_t size = 0;
        long long got = in.IsOpen() ? 0 : -1;
        while (in.IsOpen() && (got = in.Read(piece.data(), piece.size())) > 0) {
            hash.Update(piece.data(), static_cast<std::size_t>(got));
            size += static_cast<std::uint64_t>(got);
        }
        if (got < 0) {
            problems.push_back(Shown(file.Name) + ": cannot be read: " + in.Error());
        } else if (size != static_cast<std::uint64_t>(file.Size)) {
            problems.push_back(Shown(file.Name) + ": changed while it was read");
        } else {
            file.Sha256 = hash.Finish();
        }
    }
    return problems;
}

}  // namespace quenlit::publish
