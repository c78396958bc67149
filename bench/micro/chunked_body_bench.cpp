// A whole chunked body through HttpTransaction::ReadBodyChunked, served in
// 64 KiB packets: by the number of 1 KiB chunks (the time must grow
// linearly), and by chunk size for one body size (the cost of each size line).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fake_peer.h"
#include "http_client.h"

namespace {

constexpr std::size_t kPacket = 64 * 1024;

std::string ChunkedBody(std::int64_t chunks, std::size_t chunkSize) {
    const std::string data(chunkSize, 'q');
    char sizeLine[32];
    std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", chunkSize);
    std::string body;
    body.reserve(static_cast<std::size_t>(chunks) * (chunkSize + 16) + 8);
    for (std::int64_t i = 0; i < chunks; ++i) {
        body += sizeLine;
        body += data;
        body += "\r\n";
    }
    body += "0\r\n\r\n";
    return body;
}

void ReadWholeBody(benchmark::State& state, std::int64_t chunks, std::size_t chunkSize) {
    const std::string body = ChunkedBody(chunks, chunkSize);
    const std::size_t expected = static_cast<std::size_t>(chunks) * chunkSize;
    quenlit::bench::FakePeer fake(body, kPacket);
    for (auto _ : state) {
        fake.Rewind();
        quenlit::HttpTransaction transaction;
        const bool ok = transaction.ReadBodyChunked();
        if (!ok || transaction.Document.Size() != expected) {
            state.SkipWithError("the body read is not the body sent");
            break;
        }
        benchmark::DoNotOptimize(transaction.Document.Data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(expected));
    state.SetItemsProcessed(state.iterations() * chunks);
}

void BM_ChunkedBodyByChunkCount(benchmark::State& state) {
    ReadWholeBody(state, state.range(0), 1024);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ChunkedBodyByChunkCount)
    ->RangeMultiplier(4)
    ->Range(1 << 6, 1 << 16)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_ChunkedBodyByChunkSize(benchmark::State& state) {
    constexpr std::int64_t kBody = 4 * 1024 * 1024;
    const auto chunkSize = static_cast<std::size_t>(state.range(0));
    ReadWholeBody(state, kBody / state.range(0), chunkSize);
}
BENCHMARK(BM_ChunkedBodyByChunkSize)->Arg(16)->Arg(256)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
