// SplitUrl on the kinds of URL an update list holds.

#include <benchmark/benchmark.h>

#include <iterator>

#include "text_util.h"
#include "url.h"

namespace {

struct Sample {
    const char* url;
    const char* host;
};

constexpr Sample kSamples[] = {
    {"http://update.quenlit.com/quenlit/files.txt", "update.quenlit.com"},
    {"http://update.quenlit.com:8080/files/part17.dat?f=part17.dat", "update.quenlit.com"},
    {"http://reader:s3cret@mirror.example.org/q/a.bin?sig=abc&f=a.bin", "mirror.example.org"},
    {"http://[::1]:8080/x?y", "::1"},
    {"server", "server"},
};

void BM_SplitUrl(benchmark::State& state) {
    const Sample& sample = kSamples[state.range(0)];
    const std::string url = sample.url;
    if (quenlit::SplitUrl(url).Host != sample.host) {
        state.SkipWithError("SplitUrl gave another host");
        return;
    }
    state.SetLabel(url);
    for (auto _ : state) {
        quenlit::UrlParts parts = quenlit::SplitUrl(url);
        benchmark::DoNotOptimize(parts);
    }
}
BENCHMARK(BM_SplitUrl)->DenseRange(0, static_cast<int>(std::size(kSamples)) - 1);

}  // namespace
