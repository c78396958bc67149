#pragma once
// Building a new file in order from the pieces its old version holds and the
// ones fetched: the old file's pieces are copied up to where the next
// fetched one starts, the fetched bytes follow, and so on to the end. The
// fetched pieces are asked for in groups, several ranges to a request.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "piece_finder.h"

namespace quenlit {

// At most this many ranges in one request, and its Range line at most this
// long: servers cap both (nginx's header buffers, Apache's MaxRanges).
inline constexpr std::size_t kRangesPerRequest = 64;
inline constexpr std::size_t kLongestRangeLine = 2048;

// The fetched pieces in requests of their order: as many to a request as
// the bounds allow, or one each.
std::vector<std::vector<FilePiece>> GroupFetches(const std::vector<FilePiece>& pieces, bool oneEach);

class DeltaAssembly {
public:
    // Reads `size` bytes of the old file from `offset` into `into`; false when it cannot.
    using OldReader = std::function<bool(std::int64_t offset, std::size_t size, char* into)>;
    // Takes the new file's bytes in order; false stops the assembly.
    using Output = std::function<bool(std::string_view bytes)>;

    DeltaAssembly(std::vector<FilePiece> pieces, OldReader old, Output out);

    // A fetched part of the new file begins: it must be the next fetched
    // piece, whole. The old file's pieces before it are copied first.
    bool BeginPart(std::int64_t first, std::int64_t last);
    // Bytes of the part begun; no more than it holds.
    bool PartBytes(std::string_view bytes);
    // Whether the part begun has come whole.
    bool PartComplete() const { return partLeft_ == 0; }
    // Copies the old file's pieces after the last part; whether the whole
    // file was written then.
    bool Finish();

    // The new file's bytes written so far.
    std::int64_t Written() const { return written_; }

private:
    bool CopyOldUpTo(std::int64_t offset);

    std::vector<FilePiece> pieces_;
    OldReader old_;
    Output out_;
    std::size_t next_ = 0;  // the first piece not written yet
    std::int64_t written_ = 0;
    std::int64_t partLeft_ = 0;
    bool failed_ = false;
};

}  // namespace quenlit
