#include "file_names.h"

#include <algorithm>
#include <vector>

#include "text_util.h"

namespace quenlit {

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameLetters(std::string_view text, std::string_view upper) {
    return text.size() == upper.size() && std::equal(text.begin(), text.end(), upper.begin(),
                                                     [](char a, char b) { return Upper(a) == b; });
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Windows opens a device for these in any folder, also with an extension
// ("nul.txt") and with spaces before it ("con .txt").
bool IsDeviceName(std::string_view component) {
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (SameLetters(base, device)) return true;
    if (base.size() != 4 && base.size() != 5) return false;
    const std::string_view stem = base.substr(0, 3);
    if (!SameLetters(stem, "COM") && !SameLetters(stem, "LPT")) return false;
    // Windows documents 0 to 9 and the superscript digits one to three as
    // reserved here: in the Western code page, and in UTF-8.
    const std::string_view digits = base.substr(3);
    if (digits.size() == 2) return digits == "\xC2\xB9" || digits == "\xC2\xB2" || digits == "\xC2\xB3";
    const auto digit = static_cast<unsigned char>(digits[0]);
    return (digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

}  // namespace

std::string LineFileName(std::string_view line) { return TextAfter(line, "f="); }

bool NameHasParentPart(std::string_view name, std::string_view separators) {
    while (true) {
        const std::size_t end = name.find_first_of(separators);
        if (name.substr(0, end) == "..") return true;
        if (end == std::string_view::npos) return false;
        name.remove_prefix(end + 1);
    }
}

bool NamesFileInFolder(std::string_view name, std::string_view file, std::string_view separators, bool ignoreCase) {
    // The components left once "." and ".." have had their effect.
    std::vector<std::string_view> path;
    while (true) {
        const std::size_t end = name.find_first_of(separators);
        const std::string_view part = name.substr(0, end);
        if (part == "..") {
            if (path.empty()) return false;
            path.pop_back();
        } else if (!part.empty() && part != ".") {
            path.push_back(part);
        }
        if (end == std::string_view::npos) break;
        name.remove_prefix(end + 1);
    }
    if (path.size() != 1) return false;
    if (!ignoreCase) return path.front() == file;
    return path.front().size() == file.size() &&
           std::equal(file.begin(), file.end(), path.front().begin(),
                      [](char a, char b) { return Upper(a) == Upper(b); });
}

bool IsWindowsReservedName(std::string_view name) {
    // "\\server\share", "\\.\device" and "\\?\C:\..." name other places.
    if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) return true;
    // A colon makes a drive-relative path or names a stream of another file;
    // the rest are wildcards or characters no Windows file name may hold.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 32 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
            return true;
    while (!name.empty()) {
        const std::size_t end = std::min(name.find_first_of("\\/"), name.size());
        const std::string_view component = name.substr(0, end);
        // Windows drops trailing dots and spaces, so such a name would be
        // another file (".. " would even be the parent folder).
        if (component != "." && component != ".." && !component.empty() &&
            (component.back() == '.' || component.back() == ' '))
            return true;
        if (IsDeviceName(component)) return true;
        name.remove_prefix(std::min(end + 1, name.size()));
    }
    return false;
}

std::size_t Utf8Character(std::string_view text, std::uint32_t& code) {
    if (text.empty()) return 0;
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xc2 && lead <= 0xdf                ? 2
                                                                             : 0;
    if (length == 0 || text.size() < length) return 0;
    code = lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xc0) != 0x80) return 0;
        code = code << 6 | (next & 0x3f);
    }
    constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return length;
}

bool IsUtf8NameBeyondAscii(std::string_view name) {
    bool beyond = false;
    while (!name.empty()) {
        std::size_t length = 1;
        if (static_cast<unsigned char>(name[0]) > 127) {
            std::uint32_t code = 0;
            length = Utf8Character(name, code);
            if (length == 0) return false;
            beyond = true;
        }
        name.remove_prefix(length);
    }
    return beyond;
}

}  // namespace quenlit
