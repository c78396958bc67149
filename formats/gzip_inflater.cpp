#include "gzip_inflater.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>

namespace quenlit {

namespace {

// Large enough that zlib's call overhead vanishes, small enough to stay in
// the processor's cache while it is hashed and written.
constexpr std::size_t kOutputPiece = 128 * 1024;
// zlib's windowBits for a gzip stream only (no zlib or raw deflate data):
// the largest window, plus 16.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

struct GzipInflater::Stream {
    Stream() {
        if (inflateInit2(&z, kGzipWindowBits) != Z_OK) throw std::bad_alloc();
    }
    ~Stream() { inflateEnd(&z); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    z_stream z{};
    std::string output = std::string(kOutputPiece, '\0');
};

GzipInflater::GzipInflater(std::int64_t maxCompressed, std::int64_t maxInflated)
    : stream_(std::make_unique<Stream>()), maxCompressed_(maxCompressed), maxInflated_(maxInflated) {}

GzipInflater::~GzipInflater() = default;

bool GzipInflater::Feed(std::string_view compressed, const Output& output) {
    if (failed_) return false;
    if (compressed.empty()) return true;
    // Nothing may follow the end of the stream, not even a second member.
    if (ended_ || static_cast<std::uint64_t>(compressed.size()) >
                      static_cast<std::uint64_t>(maxCompressed_ - compressed_)) {
        failed_ = true;
        return false;
    }
    compressed_ += static_cast<std::int64_t>(compressed.size());
    z_stream& z = stream_->z;
    while (!compressed.empty()) {
        // zlib counts in 32 bits.
        const std::size_t take = std::min<std::size_t>(compressed.size(), std::numeric_limits<uInt>::max());
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        z.avail_in = static_cast<uInt>(take);
        do {
            z.next_out = reinterpret_cast<Bytef*>(stream_->output.data());
            z.avail_out = static_cast<uInt>(stream_->output.size());
            const int result = inflate(&z, Z_NO_FLUSH);
            const std::size_t produced = stream_->output.size() - z.avail_out;
            // Z_BUF_ERROR only says that no progress was possible: the input is used up.
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) failed_ = true;
            if (static_cast<std::uint64_t>(produced) > static_cast<std::uint64_t>(maxInflated_ - inflated_)) {
                passedInflatedBound_ = true;
                failed_ = true;
            }
            if (failed_) return false;
            inflated_ += static_cast<std::int64_t>(produced);
            if (produced > 0 && !output(std::string_view(stream_->output.data(), produced))) {
                failed_ = true;
                return false;
            }
            if (result == Z_STREAM_END) {
                ended_ = true;
                if (z.avail_in > 0 || take < compressed.size()) {
                    failed_ = true;
                    return false;
                }
                return true;
            }
            if (result == Z_BUF_ERROR) break;
        } while (z.avail_in > 0 || z.avail_out == 0);
        compressed.remove_prefix(take);
    }
    return true;
}

}  // namespace quenlit
