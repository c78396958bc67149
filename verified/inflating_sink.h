#pragma once
// A compressed body on its way to disk. The compressed bytes go to a file of
// their own (the partial file, which a cut download is continued from), and
// each piece is inflated as it arrives; the inflated bytes go on to the next
// sink (the hash, the file to install). Neither is ever held whole.

#include <cstdint>
#include <optional>
#include <string_view>

#include "file_download.h"
#include "gzip_inflater.h"
#include "http_client.h"

namespace quenlit {

class InflatingSink : public BodySink {
public:
    // The compressed bytes may be at most `maxCompressed`, one gzip stream
    // that inflates to at most `maxInflated` bytes.
    InflatingSink(FileDownload& compressed, BodySink& inflated, std::int64_t maxCompressed,
                  std::int64_t maxInflated);

    // Every body starts the stream anew. One that continues the compressed
    // file follows the bytes already there, which are inflated again first,
    // from the file's start; false when they fail.
    bool Begin(const HttpTransaction& response) override;
    // False, which abandons the body at once, when the bytes are no gzip
    // stream, follow its end or inflate past the bound, or a sink refuses them.
    bool Write(std::string_view piece) override;

    // Whether the compressed bytes were one whole gzip stream that passed its checks.
    bool Ended() const { return inflater_ && inflater_->Ended(); }
    // Whether the stream failed: the compressed file is then of no use.
    bool Failed() const { return failed_; }

private:
    bool Inflate(std::string_view compressed);

    FileDownload& compressed_;
    BodySink& inflated_;
    std::int64_t maxCompressed_;
    std::int64_t maxInflated_;
    std::optional<GzipInflater> inflater_;
    bool failed_ = false;
};

}  // namespace quenlit
