#include "console.h"

namespace quenlit {

std::string ShownName(std::string_view name) {
    std::string shown(name);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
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
