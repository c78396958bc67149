/*
 * Writes each piece of a gzip body to the compressed file first, then inflates it into the second
 * sink. Begin must run before Write, as it makes the fresh inflater; when the body continues a
 * partial file, it also replays the bytes on disk through Inflate.
 */
#include "inflating_sink.h"

#include <algorithm>


namespace quenlit {

InflatingSink::InflatingSink(FileDownload& compressed, BodySink& inflated, std::int64_t maxCompressed,
                             std::int64_t maxInflated)
    : compressed_(compressed), inflated_(inflated), maxCompressed_(maxCompressed), maxInflated_(maxInflated) {}

bool InflatingSink::Begin(const HttpTransaction& response) {
    if (!compressed_.Begin(response)) return false;
    inflater_.emplace(maxCompressed_, maxInflated_);
    failed_ = false;
    if (!inflated_.Begin(response)) return false;
    if (!compressed_.Continued()) return true;
    // Another run changed the partial file: it is not this one's to continue.
    if (!compressed_.Kept()) return false;
    // Only the first Offset() bytes are replayed: with 10 left, a 16-byte piece gives 10 and later
    // pieces give none.
    std::int64_t left = compressed_.Offset();
    const std::int64_t read =
        compressed_.File().ReadFromStart(left, [this, &left](std::string_view piece) {
            const auto take = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(piece.size())));
            left -= static_cast<std::int64_t>(take);
            if (!failed_ && take > 0) Inflate(piece.substr(0, take));
        });
    // A short read would leave a gap in the stream before the body's first byte, so the body is
    // refused.
    return read >= compressed_.Offset() && !failed_;
}

bool InflatingSink::Write(std::string_view piece) {
    if (!compressed_.Write(piece)) return false;
    // An error page is nothing to inflate; the fetch fails on its status.
    if (!compressed_.Accepted()) return true;
    return Inflate(piece);
}

bool InflatingSink::Inflate(std::string_view compressed) {
    // A failure sticks until the next Begin: later pieces never reach the inflater.
    if (failed_ || !inflater_) return false;
    if (!inflater_->Feed(compressed, [this](std::string_view inflated) { return inflated_.Write(inflated); }))
        failed_ = true;
    return !failed_;
}

}  // namespace quenlit
