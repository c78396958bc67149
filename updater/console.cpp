#include "console.h"

namespace quenlit {

namespace {

// The length of the UTF-8 form of a C1 control (U+0080 to U+009F) or of a
// bidirectional control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069) at the start of `text`; 0 when none is there. A terminal takes
// the first as commands (CSI is U+009B) and the second reorder what follows.
std::size_t InvisibleControlLength(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return 2;
    if (byte(0) == 0xD8 && byte(1) == 0x9C) return 2;
    if (byte(0) != 0xE2) return 0;
    const unsigned char second = byte(1);
    const unsigned char third = byte(2);
    if (second == 0x80 && (third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE))) return 3;
    if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 3;
    return 0;
}

}  // namespace

std::string ShownName(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) {
            shown += '?';
            ++i;
        } else if (const std::size_t length = InvisibleControlLength(name.substr(i)); length > 0) {
            shown += '?';
            i += length;
        } else {
            shown += name[i];
            ++i;
        }
    }
    return shown;
}

void Console::Flush() {
    // The buffer is emptied first, so a failed output is not tried again;
    // its room comes back for the next output.
    if (buffer_.empty()) return;
    std::string pending;
    pending.swap(buffer_);
    const bool handed = sink_(pending);
    pending.clear();
    buffer_.swap(pending);
    if (!handed) throw ConsoleOutputError("writing to standard output failed");
}

void Console::Write(std::string_view text) {
    buffer_.append(text);
    Flush();
}

void Console::WriteLine(std::string_view text) {
    buffer_.append(text);
    buffer_.append("\r\n");
    if (isConsole_ || buffer_.size() >= kBufferSize) Flush();
}

}  // namespace quenlit
