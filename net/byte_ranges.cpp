/*
 * Writes the byte ranges of a request and checks what the answer says it holds. RangeRequestLine
 * builds the outgoing line; HoldsRange later parses the answer's Content-Range and compares it
 * with the range asked for. No state is kept between the calls.
 */
#include "byte_ranges.h"

#include "http_client.h"

namespace quenlit {

namespace {

// A byte offset or length as a Content-Range writes it: decimal digits, no
// leading zero unless it is the only one, at most 2^63-1.
std::optional<std::int64_t> OffsetValue(std::string_view text) {
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    return DecimalByteCount(text);
}

}  // namespace

std::string RangeRequestLine(std::span<const ByteRange> ranges) {
    if (ranges.empty()) return {};
    std::string line = "Range: bytes=";
    for (const ByteRange& range : ranges) {
        // Told by address, not by value, so a repeated range still gets its comma.
        if (&range != ranges.data()) line += ',';
        line += std::to_string(range.First);
        line += '-';
        if (range.Last >= 0) line += std::to_string(range.Last);
    }
    return line;
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
    constexpr std::string_view kUnit = "bytes ";
    if (!value.starts_with(kUnit)) return std::nullopt;
    value.remove_prefix(kUnit.size());
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    const std::optional<std::int64_t> first = OffsetValue(value.substr(0, dash));
    const std::optional<std::int64_t> last = OffsetValue(value.substr(dash + 1, slash - dash - 1));
    const std::string_view length = value.substr(slash + 1);
    if (!first || !last || *first > *last) return std::nullopt;
    ContentRange range{*first, *last, -1};
    if (length != "*") {
        const std::optional<std::int64_t> complete = OffsetValue(length);
        // Offsets count from zero: of 100 bytes the last is 99, so "10-100/100" is refused.
        if (!complete || *last >= *complete) return std::nullopt;
        range.CompleteLength = *complete;
    }
    return range;
}

bool HoldsRange(const HttpTransaction& response, const ByteRange& asked, std::int64_t completeLength) {
    const std::optional<ContentRange> held = ParseContentRange(response.HeaderValue("CONTENT-RANGE:"));
    const std::int64_t last = asked.Last >= 0 ? asked.Last : completeLength - 1;
    // A missing header parses to nothing, and a "*" length stays -1, which matches no known
    // length.
    return held && held->First == asked.First && held->Last == last && held->CompleteLength == completeLength;
}

}  // namespace quenlit
