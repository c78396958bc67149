// The verified download's hash: SHA-256 through libgcrypt on the calling
// thread, and the same bytes handed to the hash on a thread of its own as a
// download hands them over (in pieces of 64 KiB). The first is the floor of
// a verified download on one core of this machine; the second shows what the
// hand-over costs beside it.

#include <benchmark/benchmark.h>

#include <string>

#include "background_hash.h"
#include "crypto.h"

namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kBody = 256 * 1024 * 1024;

const std::string& Piece() {
    static const std::string piece = [] {
        if (!quenlit::crypto::StartCryptoLibrary()) std::abort();
        std::string bytes(kPiece, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
        return bytes;
    }();
    return piece;
}

void BM_Sha256AtOnce(benchmark::State& state) {
    const std::string& piece = Piece();
    for (auto _ : state) {
        quenlit::crypto::Hash hash(quenlit::crypto::HashKind::Sha256);
        for (std::size_t done = 0; done < kBody; done += kPiece) hash.Update(piece);
        benchmark::DoNotOptimize(hash.Finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBody));
}
BENCHMARK(BM_Sha256AtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256OnItsThread(benchmark::State& state) {
    const std::string& piece = Piece();
    bool onThread = true;
    for (auto _ : state) {
        quenlit::BackgroundHash hash(quenlit::crypto::HashKind::Sha256);
        for (std::size_t done = 0; done < kBody; done += kPiece) hash.Update(piece);
        onThread = onThread && hash.OnThread();
        benchmark::DoNotOptimize(hash.Finish());
    }
    if (!onThread) state.SkipWithError("the hash did not run on a thread of its own");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBody));
}
BENCHMARK(BM_Sha256OnItsThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
