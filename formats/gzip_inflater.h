#pragma once
// Inflates one gzip stream as its bytes arrive, within bounds set before it
// starts: a few KiB that would inflate to GiBs are given up as soon as the
// inflated bytes pass their bound, so they cost neither memory nor disk nor
// time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace quenlit {

class GzipInflater {
public:
    // Takes pieces of the inflated bytes in order; false stops the stream.
    using Output = std::function<bool(std::string_view inflated)>;

    // At most `maxCompressed` bytes may be fed, and they may inflate to at
    // most `maxInflated` bytes. Raises std::bad_alloc when zlib finds no memory.
    GzipInflater(std::int64_t maxCompressed, std::int64_t maxInflated);
    ~GzipInflater();
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    // Inflates `compressed` and hands what it gives to `output` before it
    // returns. False at the first fault, after which every call is false:
    // bytes that are no gzip stream or fail its checks, bytes after the end
    // of the stream, a bound passed, or `output` saying false.
    bool Feed(std::string_view compressed, const Output& output);

    // True once the stream has ended, with its checks passed, at the last
    // byte fed: a stream cut short never is.
    bool Ended() const { return ended_ && !failed_; }

    std::int64_t InflatedBytes() const { return inflated_; }
    // Whether it failed because the stream would inflate past its bound.
    bool PassedInflatedBound() const { return passedInflatedBound_; }

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
    std::int64_t maxCompressed_;
    std::int64_t maxInflated_;
    std::int64_t compressed_ = 0;
    std::int64_t inflated_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    bool passedInflatedBound_ = false;
};

}  // namespace quenlit
