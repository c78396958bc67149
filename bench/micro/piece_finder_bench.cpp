// Finding a new file's pieces in its old version, on one core: the rate in
// bytes of the old file read. Each case is 64 MiB of random bytes, so nothing
// repeats by chance: every offset of a changed stretch is rolled and looked
// up, every unchanged block is summed strongly once.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "block_index.h"
#include "crypto.h"
#include "piece_finder.h"

namespace {

using quenlit::BlockIndex;

constexpr std::size_t kFileSize = 64 * 1024 * 1024;

struct Case {
    std::string oldFile;
    BlockIndex index;
};

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        const std::uint64_t value = random();
        for (int i = 0; i < 8; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

BlockIndex IndexOf(const std::string& file) {
    quenlit::BlockIndexBuilder builder(static_cast<std::int64_t>(file.size()));
    builder.Update(file);
    return *builder.Finish();
}

// 0: everything changed; 1: 1 KiB inserted near the start; 2: 1 % of the
// blocks changed at random places.
const Case& CaseOf(int kind) {
    static std::unique_ptr<Case> cases[3];
    if (!cases[kind]) {
        if (!quenlit::crypto::StartCryptoLibrary()) std::abort();
        const std::string newFile = RandomBytes(kFileSize, 1);
        auto made = std::make_unique<Case>();
        made->index = IndexOf(newFile);
        if (kind == 0) made->oldFile = RandomBytes(kFileSize, 2);
        if (kind == 1) made->oldFile = newFile.substr(0, 4096) + newFile.substr(4096 + 1024);
        if (kind == 2) {
            made->oldFile = newFile;
            std::mt19937 random(3);
            const std::size_t blocks = kFileSize / quenlit::kDefaultBlockSize;
            for (std::size_t i = 0; i < blocks / 100; ++i) made->oldFile[random() % kFileSize] ^= 0x5a;
        }
        cases[kind] = std::move(made);
    }
    return *cases[kind];
}

void BM_FindPieces(benchmark::State& state) {
    const Case& each = CaseOf(static_cast<int>(state.range(0)));
    static const char* const kLabels[] = {"everything changed", "1 KiB inserted near the start",
                                          "1 % of blocks changed"};
    state.SetLabel(kLabels[state.range(0)]);
    std::int64_t fetched = 0;
    for (auto _ : state) {
        quenlit::PieceFinder finder(each.index);
        // In the pieces the updater reads a file in.
        for (std::size_t at = 0; at < each.oldFile.size(); at += 64 * 1024)
            finder.Update(std::string_view(each.oldFile).substr(at, 64 * 1024));
        fetched = 0;
        for (const quenlit::FilePiece& piece : finder.Finish())
            if (piece.Fetched()) fetched += piece.Length;
        benchmark::DoNotOptimize(fetched);
    }
    // A finder that found nothing where it should have is no benchmark.
    if ((state.range(0) != 0 && fetched > static_cast<std::int64_t>(kFileSize / 50)) ||
        (state.range(0) == 0 && fetched != static_cast<std::int64_t>(kFileSize)))
        state.SkipWithError("the pieces found are not the pieces changed");
    state.counters["fetched_bytes"] = static_cast<double>(fetched);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(each.oldFile.size()));
}
BENCHMARK(BM_FindPieces)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
