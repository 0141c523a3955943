// What a large clipboard text costs the session worker in memory, against the text itself, on
// the simulated machine (the clipboard's own store lies in files there, so the heap is the
// worker's):
//  - TextPush: the client pushes a 64 MiB UTF-8 text in lock step (32768-byte chunks, as a
//    client without the rich formats does) and the worker puts it on the clipboard;
//  - TextRead: the client reads a 64 MiB text (ASCII: 128 MiB as the clipboard's UTF-16 block)
//    off the clipboard in lock step;
//  - OnePayloadCopy, the anchor: one copy of the 64 MiB payload made and dropped.
// peak_bytes is the most the heap held above what it held before the transfer began, taken at
// every block the heap gives back (the heap only shrinks there, so no peak is missed);
// retained_bytes what it still holds once the transfer ended. Printed in one run
// (bench_ratios.h): each transfer's peak and what it kept over the anchor's peak, that is in
// payloads (goal: a text at most 3, the UTF-16 block and one UTF-8 copy; after it, nothing).
// The plain build only: the sanitizers keep their own allocator.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_ratios.h"
#include "clipboard/model/system/clipboard_system.h"
#include "clipboard/model/system/linux/simulated_windows.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/linux/worker_harness_testing.h"
#include "foundation/crypto/released_memory.h"
#include "foundation/platform/live_heap_testing.h"
#include "foundation/text/text.h"

namespace {

namespace cb = host::clipboard;
using host::Json;

constexpr std::size_t kPayload = 64u << 20;

std::string type(const Json& m) { return host::jsonString(&host::jsonMember(&m, "type")); }

// The harness waits 10 s at a time; a 64 MiB step of an unoptimised build may take longer.
int waitLong(host::testing::WorkerHarness& h, const std::function<bool(const Json&)>& accept, std::size_t from) {
    for (int i = 0; i < 12; ++i)
        if (const int at = h.waitFor(accept, from); at >= 0) return at;
    return -1;
}
double number(const Json& m, const char* key) { return host::jsonNumber(&host::jsonMember(&m, key), -1); }

const std::string kLockStep =
    R"(,"limits":{"limitsProfile":2,"maxFiles":128,"maxFileBytes":1048576,"maxTotalBytes":4194304,)"
    R"("maxTextBytes":67108864,"maxTextUnits":67108864})";

std::string chunkMessage(const std::string& id, std::size_t offset, const std::string& base64) {
    return R"({"type":"clipboard.chunk","requestId":")" + id + R"(","index":0,"offset":)" + std::to_string(offset) +
           R"(,"data":")" + base64 + R"("})";
}

// The text both directions move: ASCII, one chunk's worth repeated.
std::string piece() {
    std::string p(host::kPlainChunkBytes, 'a');
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + i % 26);
    return p;
}

void TextPush(benchmark::State& state) {
    const std::string part = piece();
    std::string base64;
    host::appendBase64(base64, std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
    std::string whole;
    whole.reserve(kPayload);
    while (whole.size() < kPayload) whole += part;
    const std::string sha =
        host::clipboardSha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()));
    std::string().swap(whole);
    int run = 0;
    for (auto _ : state) {
        host::testing::WorkerHarness h;
        h.ready(kLockStep);
        const std::string id = "push-" + std::to_string(++run);
        host::testing::HeapPeakWatch heap;
        h.deliver(R"({"type":"clipboard.begin","requestId":")" + id + R"(","format":"text","size":)" +
                  std::to_string(kPayload) + "}");
        std::size_t from = 0;
        for (std::size_t offset = 0; offset < kPayload;) {
            h.deliver(chunkMessage(id, offset, base64));
            offset += part.size();
            if (offset % (32 * part.size()) == 0 || offset == kPayload) {
                const int ack = waitLong(
                    h, [&](const Json& m) { return type(m) == "clipboard.chunk.ack" && number(m, "offset") == offset; }, from);
                if (ack < 0) return state.SkipWithError("no acknowledgement");
                from = static_cast<std::size_t>(ack) + 1;
            }
        }
        h.deliver(R"({"type":"clipboard.item.end","requestId":")" + id + R"(","index":0,"sha256":")" + sha + R"("})");
        h.deliver(R"({"type":"clipboard.commit","requestId":")" + id + R"("})");
        const int answer = waitLong(
            h, [&](const Json& m) { return type(m) == "clipboard.applied" || type(m) == "clipboard.error"; }, from);
        if (answer < 0) return state.SkipWithError("the push was not answered");
        const Json reply = h.sentAt(static_cast<std::size_t>(answer));
        if (type(reply) != "clipboard.applied") {
            const std::string why = "the push was refused: " + host::jsonString(&host::jsonMember(&reply, "reason"));
            return state.SkipWithError(why.c_str());
        }
        cb::waitForSimulatedQuiet(1, 10000);
        state.counters["peak_bytes"] = static_cast<double>(heap.peakAbove());
        state.counters["retained_bytes"] = static_cast<double>(heap.nowAbove());
    }
}
BENCHMARK(TextPush)->Iterations(1)->Unit(benchmark::kMillisecond);

void TextRead(benchmark::State& state) {
    int run = 0;
    for (auto _ : state) {
        host::testing::WorkerHarness h;
        h.ready(kLockStep);
        h.dropChunkData = true;
        {
            // The clipboard's block, made here and gone before the watch starts: the simulated
            // clipboard keeps it in a file.
            const std::string part = piece();
            std::vector<std::uint8_t> block;
            block.reserve(2 * kPayload + 2);
            for (std::size_t i = 0; i < kPayload; ++i) {
                block.push_back(static_cast<std::uint8_t>(part[i % part.size()]));
                block.push_back(0);
            }
            block.insert(block.end(), {0, 0});
            host::testing::copyToClipboard({{cb::kCfUnicodeText, std::move(block)}});
        }
        const std::string id = "read-" + std::to_string(++run);
        host::testing::HeapPeakWatch heap;
        h.deliver(R"({"type":"clipboard.read","requestId":")" + id + R"("})");
        std::size_t from = 0, received = 0;
        for (;;) {
            const int at = waitLong(
                h, [&](const Json& m) {
                    return type(m) == "clipboard.chunk" || type(m) == "clipboard.item.end" || type(m) == "clipboard.error";
                },
                from);
            if (at < 0) return state.SkipWithError("the read stalled");
            from = static_cast<std::size_t>(at) + 1;
            const Json m = h.sentAt(static_cast<std::size_t>(at));
            if (type(m) == "clipboard.error") return state.SkipWithError("the read was refused");
            if (type(m) == "clipboard.item.end") break;
            received += static_cast<std::size_t>(number(m, "_bytes"));
            h.deliver(R"({"type":"clipboard.chunk.ack","requestId":")" + id + R"(","index":0,"offset":)" +
                      std::to_string(received) + "}");
        }
        h.deliver(R"({"type":"clipboard.item.ack","requestId":")" + id + R"(","index":0})");
        if (waitLong(h, [](const Json& m) { return type(m) == "clipboard.commit"; }, from) < 0)
            return state.SkipWithError("no commit");
        h.deliver(R"({"type":"clipboard.complete","requestId":")" + id + R"("})");
        waitLong(h, [](const Json& d) { return type(d) == "clip.diag" && number(d, "stage") == 4; }, from);
        cb::waitForSimulatedQuiet(1, 10000);
        if (received != kPayload) return state.SkipWithError("short read");
        state.counters["peak_bytes"] = static_cast<double>(heap.peakAbove());
        state.counters["retained_bytes"] = static_cast<double>(heap.nowAbove());
    }
}
BENCHMARK(TextRead)->Iterations(1)->Unit(benchmark::kMillisecond);

void OnePayloadCopy(benchmark::State& state) {
    for (auto _ : state) {
        host::testing::HeapPeakWatch heap;
        {
            std::vector<std::uint8_t> copy(kPayload);
            std::memset(copy.data(), 'a', copy.size());
            benchmark::DoNotOptimize(copy.data());
        }
        state.counters["peak_bytes"] = static_cast<double>(heap.peakAbove());
        state.counters["retained_bytes"] = static_cast<double>(heap.nowAbove());
    }
}
BENCHMARK(OnePayloadCopy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // As in every host process; the zeroing also shows each block given back to the watch.
    host::zeroReleasedMemoryFromNowOn();
    return bench::runWithRatios(argc, argv, {
        {"TextPush", "OnePayloadCopy", "peak_bytes"},
        {"TextRead", "OnePayloadCopy", "peak_bytes"},
        {"TextPush", "OnePayloadCopy", "retained_bytes", "peak_bytes"},
        {"TextRead", "OnePayloadCopy", "retained_bytes", "peak_bytes"},
    });
}
