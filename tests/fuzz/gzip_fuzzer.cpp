// The bounded inflater on arbitrary bytes, and on the input itself
// compressed by zlib. The first byte picks the size of the pieces fed, the
// second the bound on the inflated bytes; the rest is the stream.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gzip_inflater.h"

namespace {

using quenlit::GzipInflater;

struct Result {
    bool fed = true;
    bool ended = false;
    std::string inflated;
};

Result Inflate(std::string_view stream, std::size_t piece, std::int64_t maxInflated) {
    GzipInflater inflater(static_cast<std::int64_t>(stream.size()), maxInflated);
    Result result;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const bool fed = inflater.Feed(stream.substr(at, piece), [&](std::string_view bytes) {
            result.inflated += bytes;
            return true;
        });
        // Once failed, always failed.
        if (!result.fed) QUENLIT_FUZZ_CHECK(!fed);
        result.fed = result.fed && fed;
    }
    result.ended = inflater.Ended();
    QUENLIT_FUZZ_CHECK(!result.ended || result.fed);
    QUENLIT_FUZZ_CHECK(static_cast<std::int64_t>(result.inflated.size()) <= maxInflated);
    QUENLIT_FUZZ_CHECK(inflater.InflatedBytes() == static_cast<std::int64_t>(result.inflated.size()));
    return result;
}

std::string Gzip(std::string_view data) {
    z_stream z{};
    QUENLIT_FUZZ_CHECK(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    QUENLIT_FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = 1 + data[0];
    const std::int64_t maxInflated = std::int64_t{data[1]} * 1024;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    // Whatever the pieces, a stream that ends gives the same bytes.
    const Result pieces = Inflate(stream, piece, maxInflated);
    const Result whole = Inflate(stream, stream.size() + 1, maxInflated);
    QUENLIT_FUZZ_CHECK(pieces.ended == whole.ended);
    if (pieces.ended) QUENLIT_FUZZ_CHECK(pieces.inflated == whole.inflated);

    // A real stream inflates to its bytes within exact bounds, and not
    // within one byte less.
    const std::string compressed = Gzip(stream);
    const auto length = static_cast<std::int64_t>(stream.size());
    const Result round = Inflate(compressed, piece, length);
    QUENLIT_FUZZ_CHECK(round.ended && round.inflated == stream);
    if (length > 0) QUENLIT_FUZZ_CHECK(!Inflate(compressed, piece, length - 1).ended);
    return 0;
}
