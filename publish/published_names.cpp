#include "published_names.h"

#include "file_names.h"
#include "own_files.h"
#include "own_names.h"

#include <algorithm>
#include <cstdint>

namespace quenlit::publish {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool PartEndsInDotOrSpace(std::string_view name) {
    while (true) {
        const std::size_t end = name.find('/');
        const std::string_view part = name.substr(0, end);
        if (!part.empty() && (part.back() == '.' || part.back() == ' ')) return true;
        if (end == std::string_view::npos) return false;
        name.remove_prefix(end + 1);
    }
}

// The names the updater gives the files it makes beside the ones it
// installs, on Linux and on Windows. Its clean-up removes files of these
// names, or renames them to the name they end in.
bool IsUpdaterOwnName(std::string_view name) {
    std::string_view oldName;
    return files::IsPartialName(name, files::kLinuxPartialPrefix) ||
           files::IsPartialName(name, files::kWindowsPartialPrefix) || files::IsLinuxTemporaryName(name) ||
           files::IsLinuxKeptName(name, oldName) || files::IsWindowsTemporaryName(name) ||
           files::IsWindowsKeptName(name, oldName);
}

}  // namespace

std::optional<std::string> UrlTextRefusal(std::string_view text, bool isBaseUrl) {
    // Outside these the URL would change on its way to the server (a space,
    // "#" or "?"), or the query the updater reads would (a "&" or "+").
    // The characters URLs may not hold raw count too: servers and proxies
    // may escape or refuse them.
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) return "a control character";
        if (byte > 127 && isBaseUrl) return "a byte above 127";
        if (byte > 127) {
            // A name's characters beyond ASCII, in UTF-8: the updater takes
            // them raw, and the URL's path carries them percent-encoded.
            std::uint32_t code = 0;
            const std::size_t length = Utf8Character(text.substr(at), code);
            if (length == 0) return "a byte above 127 that is no part of a UTF-8 character";
            if (code < 0xa0) return "a control character";
            at += length - 1;
            continue;
        }
        if (c == ' ') return "a space";
        if (isBaseUrl && std::string_view("%&+[]").find(c) != std::string_view::npos) continue;
        if (std::string_view("%#?&+\"<>[\\]^`{|}").find(c) != std::string_view::npos) {
            std::string quoted(3, '"');
            quoted[1] = c;
            return quoted;
        }
    }
    return std::nullopt;
}

std::optional<std::string> NameRefusal(std::string_view name) {
    if (name.empty()) return "it is empty";
    if (NameHasParentPart(name, "/\\"))
        return "it has a \"..\" part, which climbs out of the updater's folder or may through a linked folder";
    // Matched in any letter case, as the Windows updater does.
    if (SameIgnoringCase(name, kStateFileName)) return "it is the updater's own state file";
    if (SameIgnoringCase(name, kStateLockFileName)) return "it is the lock file of the updater's state";
    const std::string_view fileName = name.substr(name.rfind('/') + 1);
    if (IsUpdaterOwnName(fileName))
        return "it has a name the updater gives its own temporary files, which every updater would clear away";
    if (IsOwnTemporaryName(fileName) || fileName == kLockFileName)
        return "it has the name of a file of quenlit-publish's own, which is no file to publish";
    if (const std::optional<std::string> what = UrlTextRefusal(name, false))
        return "it holds " + *what + ", which cannot stand raw in a URL query";
    // The updater takes the name from the first "f=" in the line.
    if (name.find("f=") != std::string_view::npos)
        return "it holds \"f=\", where the updater would take the name to begin";
    if (IsWindowsReservedName(name)) {
        if (name.find_first_of(":*") != std::string_view::npos)
            return "it holds \":\" or \"*\", which Windows file names cannot hold";
        if (PartEndsInDotOrSpace(name)) return "a part of it ends in a dot or a space, which Windows drops";
        return "Windows takes it as a device, not a file";
    }
    return std::nullopt;
}

}  // namespace quenlit::publish
