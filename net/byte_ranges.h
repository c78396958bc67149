#pragma once
// Parts of a resource asked for by their byte offsets, and what a 206 answer
// says it holds.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenlit {

class HttpTransaction;

// The bytes First to Last of a resource, both included; Last -1: to its end.
struct ByteRange {
    std::int64_t First = 0;
    std::int64_t Last = -1;
};

// The request line that asks for `ranges`, in their order: "Range: bytes=10-"
// for the bytes from 10 on, "Range: bytes=0-99,200-" for two. Empty for no
// range: the whole resource.
std::string RangeRequestLine(std::span<const ByteRange> ranges);
inline std::string RangeRequestLine(const ByteRange& range) { return RangeRequestLine(std::span(&range, 1)); }

// What a Content-Range field says a part holds: the bytes First to Last of a
// resource of CompleteLength bytes (-1 when the server gave "*").
struct ContentRange {
    std::int64_t First = 0;
    std::int64_t Last = 0;
    std::int64_t CompleteLength = -1;
};

// A Content-Range value ("bytes 10-99/100"), read strictly: the unit
// "bytes", one space, numbers of decimal digits without leading zeros, no
// blanks between; First not past Last and Last inside a known length.
// Nothing for any other text.
std::optional<ContentRange> ParseContentRange(std::string_view value);

// Whether the response's first Content-Range line says it holds exactly
// `asked` of a resource of `completeLength` bytes (a range to the end ends
// at completeLength - 1).
bool HoldsRange(const HttpTransaction& response, const ByteRange& asked, std::int64_t completeLength);

}  // namespace quenlit
