#pragma once
// Which pieces of a new file an old version of it already holds, found with
// the new file's block index: every offset of the old file is tried as the
// start of a block (a rolling weak sum, then the strong sum on a weak hit),
// so blocks that moved because bytes were inserted or removed before them
// are found too. A block found is looked for no more; once all are found,
// the rest of the old file is passed over. What is not found is fetched.

#include <cstdint>
#include <string_view>
#include <vector>

#include "block_index.h"
#include "rolling_checksum.h"

namespace quenlit {

// A stretch of the new file: copied from the old file at `OldOffset`, or
// fetched (`OldOffset` -1).
struct FilePiece {
    std::int64_t Offset = 0;
    std::int64_t Length = 0;
    std::int64_t OldOffset = -1;

    bool Fetched() const { return OldOffset < 0; }
    bool operator==(const FilePiece&) const = default;
};

class PieceFinder {
public:
    // The index must outlive the finder.
    explicit PieceFinder(const BlockIndex& index);

    // The old file's bytes, in order, in pieces of any size.
    void Update(std::string_view oldBytes);
    // Whether every block of the new file was found: nothing the rest of
    // the old file holds can add to the pieces.
    bool Done() const { return unfound_ == 0 && (!shortLast_ || found_.back() >= 0); }
    // After the old file's last byte: the new file from its start to its end
    // in pieces, neighbours of the same kind joined.
    std::vector<FilePiece> Finish();

private:
    struct Entry {
        std::uint32_t Key;
        std::uint32_t Block;
    };

    void Scan();
    void Compact();
    void Match(std::size_t at, std::uint32_t weak);
    void CheckLastBlock(std::int64_t oldOffset);
    void CheckLastBlockCandidates();
    void MarkFound(std::size_t block, std::int64_t oldOffset);

    const BlockIndex& index_;
    std::size_t blockSize_;
    // Blocks of full size; a short last block is looked for apart.
    std::size_t fullBlocks_;
    bool shortLast_;
    // Every full block by the mixed key of its weak sum, in buckets by the
    // key's high bits, and a bit per finer slice of keys that says whether
    // any block is there at all: most offsets stop at that one bit.
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> bucketStarts_;
    // Where each bucket's blocks not found yet end.
    std::vector<std::uint32_t> bucketEnds_;
    std::size_t unfound_ = 0;
    int bucketShift_ = 32;
    std::vector<std::uint64_t> filter_;
    int filterShift_ = 32;
    // Per block: the old file's offset of its bytes, or -1.
    std::vector<std::int64_t> found_;
    // Old offsets where the short last block may be: after the block before it.
    std::vector<std::int64_t> lastBlockCandidates_;

    // The old file's bytes from `bufferStart_` on; the window under test starts at `position_`.
    std::vector<unsigned char> buffer_;
    std::size_t bufferLimit_;
    std::int64_t bufferStart_ = 0;
    std::size_t position_ = 0;
    RollingChecksum roller_;
    // The weak sum of the window at `position_`, when `weakValid_`; whether
    // that window was looked up already (the buffer ended after it).
    std::uint32_t weak_ = 0;
    bool weakValid_ = false;
    bool tested_ = false;
};

}  // namespace quenlit
