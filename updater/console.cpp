#include "console.h"

namespace quenlit {

void Console::Hand(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!sink_(bytes)) throw ConsoleOutputError("writing to standard output failed");
}

void Console::Flush() {
    // The buffer is emptied first, so a failed output is not tried again.
    std::string pending;
    pending.swap(buffer_);
    Hand(pending);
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
