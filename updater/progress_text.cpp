/*
 * Redraws one piece of console text in place by backing over it, so nothing else may be written
 * between a Show and the next Show or Erase. The drawn length, shown_, passes from call to call; 0
 * means there is nothing to back over.
 */
#include "progress_text.h"

#include <cstdio>

namespace quenlit {

void ProgressText::Show(std::int64_t received, std::int64_t total, std::string_view label) {
    const Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::milliseconds(500)) return;
    const bool complete = total > 0 && received >= total;
    const bool sameKind = label == label_;
    // A completed count passes the 100 ms limit once; completeShown_ then holds its repeats to the
    // interval.
    if (shown_ > 0 && sameKind && now - lastDrawn_ < std::chrono::milliseconds(100) && (!complete || completeShown_))
        return;
    lastDrawn_ = now;
    if (!sameKind) label_ = label;
    completeShown_ = complete;
    const std::string text = Describe(received, total, label);
    std::string out(shown_, '\b');
    out += text;
    // Going from 12 characters to 9 blanks the old tail with 3 spaces, then steps back 3.
    if (text.size() < shown_) {
        const std::size_t surplus = shown_ - text.size();
        out.append(surplus, ' ');
        out.append(surplus, '\b');
    }
    shown_ = text.size();
    console_.Write(out);
}

void ProgressText::Erase() {
    if (shown_ == 0) return;
    std::string out(shown_, '\b');
    out.append(shown_, ' ');
    out.append(shown_, '\b');
    shown_ = 0;
    console_.Write(out);
}

std::string ProgressText::Describe(std::int64_t received, std::int64_t total, std::string_view label) {
    char text[96];
    constexpr double kMiB = 1024.0 * 1024.0;
    if (total > 0) {
        // Integer division rounds down: 999 of 1000 gives 99, so 100 appears only on completion.
        const long long percent = received >= total ? 100 : received * 100 / total;
        std::snprintf(text, sizeof text, "%.1f of %.1f MiB (%lld%%)", static_cast<double>(received) / kMiB,
                      static_cast<double>(total) / kMiB, percent);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(received) / kMiB);
    }
    if (label.empty()) return text;
    return std::string(label) + " " + text;
}

}  // namespace quenlit
