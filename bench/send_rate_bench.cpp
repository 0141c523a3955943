// The rate controller's per-frame path as the host channel drives it: a frame offered, written
// and the queue's backlog reported, at 60 frames per second of stream time; and its handling of
// a client's "stream.feedback".
// Compared in the same run, interleaved: the per-frame path against one copy of the frame's
// 25 000 bytes (the least any send does with a frame), and the feedback handling against parsing
// that feedback message (the least any received message costs). After the table each is printed
// as a ratio over its anchor (min and median over the repetitions).
//
//   cmake --build build/plain --target bench_send_rate_bench && build/plain/bin/bench_send_rate_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_ratios.h"

#include "broker/channel/rate/media_rate_state.h"

namespace {

using namespace host;

constexpr const char* kFeedback =
    R"({"type":"stream.feedback","sessionId":"bench","epoch":0,"bytes":150000,"intervalUs":100000,)"
    R"("frames":[[1,30000],[2,46000],[3,63000],[4,80000],[5,96000],[6,113000]]})";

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
    const Json feedback = parseControlJson(kFeedback);
    std::uint64_t ts = 0;
    for (auto _ : state) {
        ns += 16666667;
        rate.onSent(true, 0, ++ts % 6 + 1, 25000, false);
        rate.handleStreamFeedback(feedback);
    }
}
BENCHMARK(BM_StreamFeedback);

void BM_AnchorFrameCopy(benchmark::State& state) {
    std::vector<std::uint8_t> frame(25000, 0x5a);
    std::vector<std::uint8_t> out(frame.size());
    for (auto _ : state) {
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AnchorFrameCopy);

void BM_AnchorFeedbackParse(benchmark::State& state) {
    for (auto _ : state) {
        Json message = parseControlJson(kFeedback);
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_AnchorFeedbackParse);

}  // namespace

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv,
                                {{"BM_FrameThroughTheHostChannel", "BM_AnchorFrameCopy", ""},
                                 {"BM_StreamFeedback", "BM_AnchorFeedbackParse", ""}});
}
