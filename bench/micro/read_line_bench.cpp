// ReadLine over one packet that holds the whole update list: the cost of a
// line must not grow with the number of lines still buffered behind it, with
// CR LF line ends or LF alone (the search for a CR must stop at the LF).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "blocking_socket.h"
#include "fake_peer.h"

namespace {

std::string UpdateListText(std::int64_t count, std::size_t& payload, const char* lineEnd) {
    std::string text;
    payload = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string line = "http://update.quenlit.com/files/part" + std::to_string(i) + ".dat?f=part" +
                                 std::to_string(i) + ".dat";
        payload += line.size();
        text += line;
        text += lineEnd;
    }
    return text;
}

void BM_ReadLineOnePacket(benchmark::State& state, const char* lineEnd) {
    const std::int64_t count = state.range(0);
    std::size_t payload = 0;
    const std::string text = UpdateListText(count, payload, lineEnd);
    quenlit::bench::FakePeer fake(text, text.size());
    for (auto _ : state) {
        fake.Rewind();
        quenlit::TcpSocket socket;
        socket.ConvertLineEnd = true;
        std::int64_t lines = 0;
        std::size_t bytes = 0;
        for (;;) {
            const std::string line = socket.ReadLine(90000);
            if (socket.LastErrorCode() != 0) break;
            bytes += line.size();
            ++lines;
        }
        if (lines != count || bytes != payload || socket.LastErrorCode() != quenlit::kErrorPeerClosed) {
            state.SkipWithError("the lines read are not the lines sent");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.SetComplexityN(count);
}
BENCHMARK_CAPTURE(BM_ReadLineOnePacket, crlf, "\r\n")->RangeMultiplier(4)->Range(1 << 8, 1 << 16)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_ReadLineOnePacket, lf, "\n")->RangeMultiplier(4)->Range(1 << 8, 1 << 16)->Complexity(benchmark::oN);

}  // namespace
