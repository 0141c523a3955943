// The rate controller's per-frame path as the host channel drives it: a frame offered, written
// and the queue's backlog reported, at 60 frames per second of stream time.
//
//   cmake --build build/plain --target bench_send_rate_bench && build/plain/bin/bench_send_rate_bench
#include <benchmark/benchmark.h>

#include <cstdint>

#include "broker/channel/rate/media_rate_state.h"

namespace {

using namespace host;

void BM_FrameThroughTheHostChannel(benchmark::State& state) {
    std::int64_t ns = 0;
    std::int64_t bitrates = 0;
    MediaRateState rate([&ns] { return ns; });
    rate.engage(12000000, 50000000, 60, "bench", [&bitrates](const std::string&, std::int32_t) { ++bitrates; });
    std::uint64_t ts = 0;
    for (auto _ : state) {
        ns += 16666667;
        rate.onSent(true, 0, ++ts, 25000, false);
        rate.noteChannelSend(25000);
        rate.noteChannelBacklog(static_cast<std::int64_t>(ts % 40) * 1000, 25000 * (ts % 50), ts % 50);
    }
    state.counters["bitrateChanges"] = static_cast<double>(bitrates);
}
BENCHMARK(BM_FrameThroughTheHostChannel);

void BM_StreamFeedback(benchmark::State& state) {
    std::int64_t ns = 0;
    MediaRateState rate([&ns] { return ns; });
    rate.engage(12000000, 50000000, 60, "bench", nullptr);
    const Json feedback = parseControlJson(
        R"({"type":"stream.feedback","sessionId":"bench","epoch":0,"bytes":150000,"intervalUs":100000,)"
        R"("frames":[[1,30000],[2,46000],[3,63000],[4,80000],[5,96000],[6,113000]]})");
    std::uint64_t ts = 0;
    for (auto _ : state) {
        ns += 16666667;
        rate.onSent(true, 0, ++ts % 6 + 1, 25000, false);
        rate.handleStreamFeedback(feedback);
    }
}
BENCHMARK(BM_StreamFeedback);

}  // namespace

BENCHMARK_MAIN();
