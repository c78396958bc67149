#pragma once
// The updater's console output: text without a line end is handed out at
// once; text with a line end is handed out at once on a console and kept in
// a 128-byte buffer otherwise.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quenlit {

class ConsoleOutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A name from the update list as the console shows it: its control bytes
// (0x00 to 0x1F and 0x7F), C1 controls and bidirectional controls (in
// UTF-8) each as one "?", so that no name can move the cursor, clear the
// screen, hide lines or show its text in another order. Only what is shown
// changes.
std::string ShownName(std::string_view name);

class Console {
public:
    using Sink = std::function<bool(std::string_view)>;
    static constexpr std::size_t kBufferSize = 128;

    Console(Sink sink, bool isConsole) : sink_(std::move(sink)), isConsole_(isConsole) {}

    // Both raise ConsoleOutputError when the output fails.
    void Write(std::string_view text);
    void WriteLine(std::string_view text = {});
    void Flush();
    bool IsConsole() const { return isConsole_; }

private:
    Sink sink_;
    bool isConsole_;
    std::string buffer_;
};

}  // namespace quenlit
