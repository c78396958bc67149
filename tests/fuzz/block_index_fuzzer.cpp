// The block index on arbitrary bytes, and the piece finder on an index and
// an old file that come from the input: whatever the server's index says,
// every piece reported as held must hold the bytes the index names there,
// and the finder's memory does not grow with the old file.
//
// Input layout: a control byte (the sizes of the pieces the old file is fed
// in, the block size of the old file's own index, and whether the old file
// is repeated to a few hundred KiB: now and then, as that takes long), the
// index's length (16 bits, little-endian), the index, then the old file. The
// whole input is parsed as an index too, and the index's bytes are also
// taken as a new file whose index is built here.

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "block_index.h"
#include "crypto.h"
#include "fuzz_check.h"
#include "fuzz_random.h"
#include "piece_finder.h"
#include "rolling_checksum.h"

namespace {

using namespace quenlit;

// The sizes of the pieces something is fed in: mostly small, now and then
// large, sometimes nothing at all.
std::size_t NextPieceSize(FuzzRandom& random) {
    const std::uint32_t value = random.Next();
    switch (value % 4) {
        case 0: return value % 7;
        case 1: return 1 + value % 300;
        case 2: return 1 + value % 5000;
        default: return 1 + value % 70000;
    }
}

template <typename Sink>
void FeedInPieces(std::string_view bytes, std::uint32_t seed, Sink&& sink) {
    FuzzRandom random(seed);
    while (!bytes.empty()) {
        const std::size_t size = std::min(NextPieceSize(random), bytes.size());
        sink(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
}

bool Holds(const BlockIndex& index, std::size_t block, std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    return WeakSum(data, bytes.size()) == index.Blocks[block].Weak && StrongSum(bytes) == index.Blocks[block].Strong;
}

void CheckParse(std::string_view input) {
    const std::optional<BlockIndex> index = ParseBlockIndex(input);
    if (!index) return;
    const std::uint32_t size = index->BlockSize;
    QUENLIT_FUZZ_CHECK(size >= kSmallestBlockSize && size <= kLargestBlockSize && (size & (size - 1)) == 0);
    QUENLIT_FUZZ_CHECK(index->FileSize >= 0 && index->FileSize <= kMostBlocks * std::int64_t{size});
    QUENLIT_FUZZ_CHECK(static_cast<std::int64_t>(index->Blocks.size()) == BlockCountOf(index->FileSize, size));
    std::int64_t total = 0;
    for (std::size_t block = 0; block < index->Blocks.size(); ++block) {
        const std::int64_t length = index->BlockLength(block);
        QUENLIT_FUZZ_CHECK(length > 0 && length <= size && index->BlockOffset(block) == total);
        total += length;
    }
    QUENLIT_FUZZ_CHECK(total == index->FileSize);
    // One written form: what parses is written back to the same bytes, and
    // a byte more or less is no index.
    QUENLIT_FUZZ_CHECK(WriteBlockIndex(*index) == input);
    QUENLIT_FUZZ_CHECK(!ParseBlockIndex(input.substr(0, input.size() - 1)));
    QUENLIT_FUZZ_CHECK(!ParseBlockIndex(std::string(input) + '\0'));
}

// What the finder may hold besides the index, whatever the old file's size:
// a few words per block and the old file's bytes of a read-ahead window.
std::size_t FinderMemoryBound(const BlockIndex& index) {
    return 64 * index.Blocks.size() + 2 * std::size_t{index.BlockSize} + 512 * 1024;
}
static_assert(64 * kMostBlocks + 2 * std::int64_t{kLargestBlockSize} + 512 * 1024 + kLargestBlockIndex <=
                  32 * 1024 * 1024,
              "the finder of the largest index fits the updater's memory goal");

constexpr std::size_t kRepeatedOldFile = 300 * 1024;

// Every full block whose bytes stand at some offset of the old file, by a
// plain scan: the finder tries every offset, so it must find these.
std::vector<bool> BlocksInOldFile(const BlockIndex& index, std::string_view old) {
    std::vector<bool> present(index.Blocks.size(), false);
    const std::size_t size = index.BlockSize;
    const auto fullBlocks = static_cast<std::size_t>(index.FileSize / size);
    if (fullBlocks == 0 || old.size() < size) return present;
    std::unordered_multimap<std::uint32_t, std::size_t> byWeak;
    for (std::size_t block = 0; block < fullBlocks; ++block) byWeak.emplace(index.Blocks[block].Weak, block);
    const auto* data = reinterpret_cast<const unsigned char*>(old.data());
    RollingChecksum sum(size);
    sum.Reset(data);
    for (std::size_t at = 0; at + size <= old.size(); ++at) {
        if (at > 0) sum.Roll(data[at - 1], data[at + size - 1]);
        const auto [first, last] = byWeak.equal_range(sum.Value());
        for (auto it = first; it != last; ++it)
            if (!present[it->second] && Holds(index, it->second, old.substr(at, size))) present[it->second] = true;
    }
    return present;
}

std::vector<FilePiece> FindPieces(const BlockIndex& index, std::string_view old, std::uint32_t seed) {
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    const auto checkMemory = [&] {
        const std::size_t now = __sanitizer_get_current_allocated_bytes();
        QUENLIT_FUZZ_CHECK(now < before || now - before <= FinderMemoryBound(index));
    };
    PieceFinder finder(index);
    checkMemory();
    FeedInPieces(old, seed, [&](std::string_view piece) {
        finder.Update(piece);
        checkMemory();
    });
    return finder.Finish();
}

// The finder's contract: pieces in order over the whole new file,
// neighbours of a kind joined, and every piece said to be held holds, at its
// old offset, the bytes the index names for each of its blocks.
void CheckPieces(const BlockIndex& index, std::string_view old, const std::vector<FilePiece>& pieces) {
    std::int64_t end = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const FilePiece& piece = pieces[i];
        QUENLIT_FUZZ_CHECK(piece.Offset == end && piece.Length > 0 && piece.Offset % index.BlockSize == 0);
        end += piece.Length;
        if (i > 0) {
            const FilePiece& before = pieces[i - 1];
            QUENLIT_FUZZ_CHECK(!(before.Fetched() && piece.Fetched()));
            QUENLIT_FUZZ_CHECK(before.Fetched() || piece.Fetched() ||
                               before.OldOffset + before.Length != piece.OldOffset);
        }
        if (piece.Fetched()) continue;
        QUENLIT_FUZZ_CHECK(piece.OldOffset + piece.Length <= static_cast<std::int64_t>(old.size()));
        for (std::int64_t at = piece.Offset; at < piece.Offset + piece.Length; at += index.BlockSize) {
            const auto block = static_cast<std::size_t>(at / index.BlockSize);
            const auto from = static_cast<std::size_t>(piece.OldOffset + (at - piece.Offset));
            const auto length = static_cast<std::size_t>(index.BlockLength(block));
            QUENLIT_FUZZ_CHECK(Holds(index, block, old.substr(from, length)));
        }
    }
    QUENLIT_FUZZ_CHECK(end == index.FileSize);
}

bool IsHeld(const std::vector<FilePiece>& pieces, std::int64_t offset) {
    for (const FilePiece& piece : pieces)
        if (offset >= piece.Offset && offset < piece.Offset + piece.Length) return !piece.Fetched();
    return false;
}

void CheckFinder(const BlockIndex& index, std::string_view old, std::uint32_t seed) {
    const std::vector<FilePiece> pieces = FindPieces(index, old, seed);
    CheckPieces(index, old, pieces);
    const std::vector<bool> present = BlocksInOldFile(index, old);
    for (std::size_t block = 0; block < present.size(); ++block)
        if (present[block]) QUENLIT_FUZZ_CHECK(IsHeld(pieces, index.BlockOffset(block)));
    // A short last block that ends the old file is found there.
    const std::size_t last = index.Blocks.size() - 1;
    const auto lastLength = static_cast<std::size_t>(index.Blocks.empty() ? 0 : index.BlockLength(last));
    if (!index.Blocks.empty() && lastLength < index.BlockSize && old.size() >= lastLength &&
        Holds(index, last, old.substr(old.size() - lastLength)))
        QUENLIT_FUZZ_CHECK(IsHeld(pieces, index.BlockOffset(last)));
}

// The index of a file, built whole and in pieces alike; it reads back the same.
BlockIndex IndexOf(std::string_view file, std::uint32_t blockSize, std::uint32_t seed) {
    const auto size = static_cast<std::int64_t>(file.size());
    BlockIndexBuilder whole(size, blockSize);
    whole.Update(file);
    const std::optional<BlockIndex> index = whole.Finish();
    BlockIndexBuilder pieced(size, blockSize);
    FeedInPieces(file, seed, [&](std::string_view piece) { pieced.Update(piece); });
    QUENLIT_FUZZ_CHECK(index && pieced.Finish() == index);
    QUENLIT_FUZZ_CHECK(ParseBlockIndex(WriteBlockIndex(*index)) == index);
    return *index;
}

// The old file as its own new version: every byte is found held.
void CheckUnchanged(std::string_view old, std::uint32_t blockSize, std::uint32_t seed) {
    const BlockIndex index = IndexOf(old, blockSize, seed);
    const std::vector<FilePiece> pieces = FindPieces(index, old, seed);
    CheckPieces(index, old, pieces);
    for (const FilePiece& piece : pieces) QUENLIT_FUZZ_CHECK(!piece.Fetched());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QUENLIT_FUZZ_CHECK(crypto::StartCryptoLibrary());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckParse(input);
    if (size < 3) return 0;
    const std::uint32_t seed = data[0];
    const std::size_t indexLength = std::min<std::size_t>(data[1] | (std::size_t{data[2]} << 8), size - 3);
    const std::string_view indexBytes = input.substr(3, indexLength);
    std::string_view old = input.substr(3 + indexLength);
    // With the control byte's four high bits, the old file's bytes again and
    // again, past the bytes the finder reads ahead: its window then moves on.
    std::string repeated;
    if ((seed & 0xf0) == 0xf0 && !old.empty()) {
        while (repeated.size() < kRepeatedOldFile) repeated += old;
        old = repeated;
    }
    CheckParse(indexBytes);
    if (const std::optional<BlockIndex> index = ParseBlockIndex(indexBytes)) CheckFinder(*index, old, seed);
    const std::uint32_t blockSize = kSmallestBlockSize << (seed % 3);
    CheckUnchanged(old, blockSize, seed);
    // The index's bytes as a new file of their own: what the fuzzer copies
    // between the two parts makes blocks the old file holds at any offset.
    CheckFinder(IndexOf(indexBytes, blockSize, seed), old, seed);
    return 0;
}
