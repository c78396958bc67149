/*
 * Takes a multipart/byteranges body apart as it arrives, in pieces that may be cut anywhere, even
 * inside a delimiter. The boundary from the Content-Type value sets up the reader, which then
 * alternates between two modes: lines are gathered across pieces and judged by the current state,
 * while a part's bytes go straight to the callback, counted down from its Content-Range. Part data
 * is therefore not searched for the boundary. A failure is final, and the end counts as reached
 * only through the closing delimiter.
 */
#include "multipart_ranges.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "http_head.h"

namespace quenlit {

namespace {

// Bounds on what comes besides the parts' bytes.
constexpr std::size_t kLongestLine = 1024;
constexpr std::size_t kLongestPreamble = 1024;
// Blank lines are not counted, and the count starts again for each part.
constexpr std::size_t kMostHeadLines = 16;
constexpr std::size_t kLongestBoundary = 70;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// A control character in a boundary could not be told from a line's end.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string> ByteRangesBoundary(std::string_view contentType) {
    std::size_t semicolon = contentType.find(';');
    if (!SameIgnoringCase(Trimmed(contentType.substr(0, semicolon)), "multipart/byteranges")) return std::nullopt;
    std::optional<std::string> boundary;
    while (semicolon != std::string_view::npos) {
        contentType.remove_prefix(semicolon + 1);
        semicolon = contentType.find(';');
        const std::string_view parameter = Trimmed(contentType.substr(0, semicolon));
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos || !SameIgnoringCase(Trimmed(parameter.substr(0, equals)), "boundary"))
            continue;
        // A second boundary parameter refuses the whole value, even when both agree.
        if (boundary) return std::nullopt;
        std::string_view value = Trimmed(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.empty() || value.size() > kLongestBoundary || value.find_first_of("\"\\") != std::string_view::npos ||
            std::any_of(value.begin(), value.end(), IsControl))
            return std::nullopt;
        boundary = std::string(value);
    }
    return boundary;
}

MultipartRangesReader::MultipartRangesReader(std::string boundary, std::function<bool(const ContentRange&)> part,
                                             std::function<bool(std::string_view)> bytes)
    : delimiter_("--" + std::move(boundary)), part_(std::move(part)), bytes_(std::move(bytes)) {}

// The rest after the boundary must be blank, so with boundary "ab" the line "--abc" is no
// delimiter. `closing` means something only when the result is true.
bool MultipartRangesReader::IsDelimiter(std::string_view line, bool& closing) const {
    if (!line.starts_with(delimiter_)) return false;
    line.remove_prefix(delimiter_.size());
    closing = line.starts_with("--");
    if (closing) line.remove_prefix(2);
    // Blanks may pad a delimiter line.
    return Trimmed(line).empty();
}

bool MultipartRangesReader::Line(std::string_view line) {
    bool closing = false;
    switch (state_) {
        case State::Preamble:
            if (IsDelimiter(line, closing)) {
                // A closing delimiter here would end a body that had no part, so it counts as a
                // failure.
                state_ = closing ? State::Failed : State::PartHead;
                return !closing;
            }
            return true;
        case State::PartHead: {
            if (!line.empty()) {
                if (++headLines_ > kMostHeadLines) return false;
                const std::size_t colon = line.find(':');
                if (colon != std::string_view::npos && SameIgnoringCase(line.substr(0, colon), "content-range")) {
                    // A repeated Content-Range is only noted here, and the blank line that ends
                    // the head then refuses the part, before its callback is told of it.
                    rangeTwice_ = rangeTwice_ || range_.has_value();
                    range_ = ParseContentRange(FieldValue(line));
                    if (!range_) return false;
                }
                return true;
            }
            // A range of every offset there is has a length past any count.
            if (!range_ || rangeTwice_ || range_->Last - range_->First == std::numeric_limits<std::int64_t>::max() ||
                !part_(*range_))
                return false;
            // Both ends are inclusive: First 0 and Last 499 give 500 bytes. The check above keeps
            // the + 1 from overflowing.
            remaining_ = range_->Last - range_->First + 1;
            state_ = State::PartBytes;
            return true;
        }
        case State::PartEnd:
            // The line end after a part's bytes belongs to the delimiter that follows.
            if (!line.empty()) return false;
            state_ = State::Delimiter;
            return true;
        case State::Delimiter:
            if (!IsDelimiter(line, closing)) return false;
            state_ = closing ? State::Ended : State::PartHead;
            // Without this, a part lacking its own Content-Range would pass with the previous
            // part's. rangeTwice_ needs no reset, since a head that set it never gets this far.
            range_.reset();
            headLines_ = 0;
            return true;
        default:
            return false;
    }
}

bool MultipartRangesReader::Feed(std::string_view piece) {
    while (!piece.empty()) {
        if (state_ == State::Failed) return false;
        if (state_ == State::Ended) return true;
        if (state_ == State::PartBytes) {
            // With 200 bytes remaining and a piece of 300, 200 go to the callback and the other
            // 100 are read as lines.
            const std::size_t take =
                remaining_ < static_cast<std::int64_t>(piece.size()) ? static_cast<std::size_t>(remaining_) : piece.size();
            if (!bytes_(piece.substr(0, take))) {
                state_ = State::Failed;
                return false;
            }
            piece.remove_prefix(take);
            remaining_ -= static_cast<std::int64_t>(take);
            if (remaining_ == 0) state_ = State::PartEnd;
            continue;
        }
        const std::size_t end = piece.find('\n');
        const std::string_view taken = piece.substr(0, end);
        // Counted per piece, so a long preamble without line ends is stopped too. The first
        // delimiter line counts towards it, as the state changes only after that line.
        if (state_ == State::Preamble) preambleBytes_ += taken.size() + (end != std::string_view::npos ? 1 : 0);
        if (line_.size() + taken.size() > kLongestLine || preambleBytes_ > kLongestPreamble) {
            state_ = State::Failed;
            return false;
        }
        // The bound was checked before this append, so line_ never outgrows it.
        line_.append(taken);
        if (end == std::string_view::npos) return true;
        piece.remove_prefix(end + 1);
        std::string_view line = line_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool good = Line(line);
        // `line` is a view into line_, so the clearing has to wait until Line has returned.
        line_.clear();
        if (!good) {
            state_ = State::Failed;
            return false;
        }
    }
    // Reached with Failed only when an empty piece comes after a failure.
    return state_ != State::Failed;
}

}  // namespace quenlit
