#pragma once
// How far a download has come, drawn after " .. " while it runs on a console
// and erased again before its outcome is written, so that the final screen
// holds only the outcome.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console.h"

namespace quenlit {

class ProgressText {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressText(Console& console) : console_(console), start_(Clock::now()) {}

    // Drawn only after the first half second, and then at most every 100 ms;
    // but a count that reaches its total, or a text of another `label` (a
    // step of a line that comes in several), is drawn at once, so that the
    // last text seen is the step's own. An empty label shows the count alone.
    void Show(std::int64_t received, std::int64_t total, std::string_view label = {});
    void Erase();

private:
    static std::string Describe(std::int64_t received, std::int64_t total, std::string_view label);

    Console& console_;
    Clock::time_point start_;
    Clock::time_point lastDrawn_{};
    std::size_t shown_ = 0;
    std::string label_;
    bool completeShown_ = false;
};

}  // namespace quenlit
