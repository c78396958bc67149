// Two ways of finding what a client already has of a new file, measured on
// pairs of real files: the block index of the updater (a rolling weak sum
// over fixed blocks of the new file, tried at every offset of the old one)
// and content-defined chunks (cut points picked by a rolling gear hash over
// both files, chunks matched by their strong sums). For each pair: the index
// bytes, the bytes left to fetch, and the client's time to find them.
//
// Usage: quenlit_delta_methods <old> <new> <label> [<old> <new> <label> ...]
// Prints one JSON object per pair and method.

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "block_index.h"
#include "crypto.h"
#include "piece_finder.h"

namespace {

std::string ReadAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Content-defined chunks of about the index's block size on average: a gear
// hash, a cut where its top bits are zero, at least 2 KiB and at most 64 KiB.
constexpr std::size_t kMinChunk = 2 * 1024;
constexpr std::size_t kMaxChunk = 64 * 1024;
constexpr std::uint64_t kCutMask = std::uint64_t{(1 << 13) - 1} << 51;  // one cut in 8 KiB past the minimum

std::array<std::uint64_t, 256> GearTable() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x6765617274616231ULL;
    for (std::uint64_t& value : table) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        value = z ^ (z >> 31);
    }
    return table;
}

struct Chunk {
    std::size_t offset;
    std::size_t length;
};

std::vector<Chunk> ChunksOf(const std::string& file) {
    static const std::array<std::uint64_t, 256> gear = GearTable();
    std::vector<Chunk> chunks;
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    std::size_t start = 0;
    while (start < file.size()) {
        const std::size_t end = std::min(file.size(), start + kMaxChunk);
        std::size_t at = std::min(end, start + kMinChunk);
        std::uint64_t hash = 0;
        for (; at < end; ++at) {
            hash = (hash << 1) + gear[bytes[at]];
            if ((hash & kCutMask) == 0) {
                ++at;
                break;
            }
        }
        chunks.push_back(Chunk{start, at - start});
        start = at;
    }
    return chunks;
}

std::string Sum(const std::string& file, const Chunk& chunk) {
    return quenlit::crypto::HashOf(quenlit::crypto::HashKind::Sha256, std::string_view(file).substr(chunk.offset, chunk.length))
        .substr(0, quenlit::kStrongSumBytes);
}

void Report(const std::string& label, const char* method, std::size_t newSize, std::size_t indexBytes,
            std::int64_t fetched, double seconds, std::size_t oldSize) {
    std::printf(
        "{\"pair\": \"%s\", \"method\": \"%s\", \"new_bytes\": %zu, \"index_bytes\": %zu, \"fetched_bytes\": %lld, "
        "\"wire_share\": %.5f, \"find_seconds\": %.4f, \"find_mb_per_s\": %.1f}\n",
        label.c_str(), method, newSize, indexBytes, static_cast<long long>(fetched),
        static_cast<double>(indexBytes + static_cast<std::size_t>(fetched)) / static_cast<double>(newSize), seconds,
        static_cast<double>(oldSize) / 1e6 / seconds);
}

void FixedBlocks(const std::string& oldFile, const std::string& newFile, const std::string& label) {
    quenlit::BlockIndexBuilder builder(static_cast<std::int64_t>(newFile.size()));
    builder.Update(newFile);
    const quenlit::BlockIndex index = *builder.Finish();
    const std::size_t indexBytes = quenlit::WriteBlockIndex(index).size();
    const auto start = std::chrono::steady_clock::now();
    quenlit::PieceFinder finder(index);
    for (std::size_t at = 0; at < oldFile.size(); at += 64 * 1024) finder.Update(std::string_view(oldFile).substr(at, 64 * 1024));
    std::int64_t fetched = 0;
    for (const quenlit::FilePiece& piece : finder.Finish())
        if (piece.Fetched()) fetched += piece.Length;
    Report(label, "fixed blocks, rolling sum", newFile.size(), indexBytes, fetched, Seconds(start), oldFile.size());
}

void ContentDefinedChunks(const std::string& oldFile, const std::string& newFile, const std::string& label) {
    // The index: per chunk its strong sum and its length (4 bytes).
    const std::vector<Chunk> newChunks = ChunksOf(newFile);
    std::vector<std::string> newSums;
    for (const Chunk& chunk : newChunks) newSums.push_back(Sum(newFile, chunk));
    const std::size_t indexBytes = quenlit::kBlockIndexHeaderBytes + newChunks.size() * (quenlit::kStrongSumBytes + 4);
    const auto start = std::chrono::steady_clock::now();
    std::unordered_set<std::string> have;
    for (const Chunk& chunk : ChunksOf(oldFile)) have.insert(Sum(oldFile, chunk));
    std::int64_t fetched = 0;
    for (std::size_t i = 0; i < newChunks.size(); ++i)
        if (have.count(newSums[i]) == 0) fetched += static_cast<std::int64_t>(newChunks[i].length);
    Report(label, "content-defined chunks", newFile.size(), indexBytes, fetched, Seconds(start), oldFile.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (argc - 1) % 3 != 0) {
        std::cerr << "usage: quenlit_delta_methods <old> <new> <label> ...\n";
        return 2;
    }
    if (!quenlit::crypto::StartCryptoLibrary()) return 1;
    for (int i = 1; i + 2 < argc; i += 3) {
        const std::string oldFile = ReadAll(argv[i]);
        const std::string newFile = ReadAll(argv[i + 1]);
        FixedBlocks(oldFile, newFile, argv[i + 2]);
        ContentDefinedChunks(oldFile, newFile, argv[i + 2]);
        std::fflush(stdout);
    }
    return 0;
}
