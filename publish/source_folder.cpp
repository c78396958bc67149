#include "source_folder.h"

#include "crypto.h"
#include "published_names.h"

#include <fstream>
#include <set>
#include <system_error>

namespace quenlit::publish {

namespace fs = std::filesystem;

namespace {

// The least an updater installs.
constexpr std::uintmax_t kLeastFileBytes = 6;
constexpr std::size_t kReadPieceBytes = 1u << 20;

bool IsOwnOutput(const fs::path& path, const fs::path& ownOutput) {
    const fs::path name = path.filename();
    if (name != "files.txt" && name != "files.txt.minisig") return false;
    std::error_code error;
    return fs::equivalent(path.parent_path(), ownOutput, error);
}

}  // namespace

std::string Shown(std::string_view name) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string shown = "\"";
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte >= 127 || c == '"' || c == '\\') {
            shown += "\\x";
            shown += kDigits[byte >> 4];
            shown += kDigits[byte & 15];
        } else {
            shown += c;
        }
    }
    return shown + "\"";
}

SourceFolder ReadSourceFolder(const fs::path& source, const fs::path& ownOutput) {
    SourceFolder folder;
    std::set<std::string> subfolders;
    std::error_code error;
    fs::recursive_directory_iterator entries(source, error);
    if (error) {
        folder.problems.push_back("cannot read the folder " + Shown(source.string()) + ": " + error.message());
        return folder;
    }
    for (; entries != fs::recursive_directory_iterator(); entries.increment(error)) {
        if (error) break;
        const fs::directory_entry& entry = *entries;
        const std::string name = entry.path().lexically_relative(source).generic_string();
        std::error_code kindError;
        const fs::file_status status = entry.status(kindError);
        if (fs::is_directory(status)) {
            // A link to a folder is not followed: it could lead back up.
            if (entry.is_symlink(kindError))
                folder.problems.push_back(Shown(name) + ": a link to a folder, which is not followed");
            continue;
        }
        if (!fs::is_regular_file(status)) {
            folder.problems.push_back(Shown(name) + ": not a regular file");
            continue;
        }
        if (IsOwnOutput(entry.path(), ownOutput)) continue;
        if (const std::optional<std::string> why = NameRefusal(name)) {
            folder.problems.push_back(Shown(name) + ": " + *why);
            continue;
        }
        const std::uintmax_t size = entry.file_size(kindError);
        if (kindError) {
            folder.problems.push_back(Shown(name) + ": " + kindError.message());
            continue;
        }
        if (size < kLeastFileBytes) {
            folder.problems.push_back(Shown(name) + ": " + std::to_string(size) +
                                      " bytes; the updater installs no file under 6 bytes");
            continue;
        }
        if (const std::size_t slash = name.rfind('/'); slash != std::string::npos)
            subfolders.insert(name.substr(0, slash));
        folder.files.push_back({name, size, {}});
    }
    if (error) folder.problems.push_back("cannot read the folder " + Shown(source.string()) + ": " + error.message());
    folder.subfolders.assign(subfolders.begin(), subfolders.end());
    return folder;
}

bool HashFiles(const fs::path& source, std::vector<ListedFile>& files, std::string& error) {
    std::string piece(kReadPieceBytes, '\0');
    for (ListedFile& file : files) {
        std::ifstream in(source / fs::path(file.name), std::ios::binary);
        crypto::Hash hash(crypto::HashKind::Sha256);
        std::uint64_t size = 0;
        while (in) {
            in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            const auto got = static_cast<std::size_t>(in.gcount());
            hash.Update(piece.data(), got);
            size += got;
        }
        if (!in.eof()) {
            error = Shown(file.name) + ": cannot be read";
            return false;
        }
        if (size != file.size) {
            error = Shown(file.name) + ": changed while it was read";
            return false;
        }
        file.sha256 = hash.Finish();
    }
    return true;
}

}  // namespace quenlit::publish
