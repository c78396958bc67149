#pragma once
// The body of a 206 answer to a request for several ranges: a
// multipart/byteranges stream of parts, each with a head of its own that
// names its range (Content-Range) and then exactly that many bytes. It is
// read as it arrives; no part is held.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "byte_ranges.h"

namespace quenlit {

// The boundary that a Content-Type value of multipart/byteranges names (as a
// token or quoted, 1 to 70 characters); nothing for any other value.
std::optional<std::string> ByteRangesBoundary(std::string_view contentType);

class MultipartRangesReader {
public:
    // `part` is told each part's range before its bytes, which go to
    // `bytes`; either stops the reading with false.
    MultipartRangesReader(std::string boundary, std::function<bool(const ContentRange&)> part,
                          std::function<bool(std::string_view)> bytes);

    // False from the first oddity on: no delimiter where one must stand, a
    // part head without one valid Content-Range, a head line or a preamble
    // past its bound, a callback that refused.
    bool Feed(std::string_view piece);
    // Whether the closing delimiter has come; bytes after it are ignored.
    bool Ended() const { return state_ == State::Ended; }

private:
    enum class State { Preamble, PartHead, PartBytes, PartEnd, Delimiter, Ended, Failed };

    // A whole line has come (without its line end).
    bool Line(std::string_view line);
    bool IsDelimiter(std::string_view line, bool& closing) const;

    std::string delimiter_;
    std::function<bool(const ContentRange&)> part_;
    std::function<bool(std::string_view)> bytes_;
    State state_ = State::Preamble;
    std::string line_;
    std::size_t preambleBytes_ = 0;
    std::size_t headLines_ = 0;
    std::optional<ContentRange> range_;
    bool rangeTwice_ = false;
    std::int64_t remaining_ = 0;
};

}  // namespace quenlit
