// The UDP road's send path on one core: 64 KiB media frames at 60 frames per second of stream
// time admitted to the flow control (which keeps 600 ms of them for retransmission), cut into
// 1157-byte fragments, paced, sealed with AES-256-GCM and handed on, measured in media bytes per
// second and datagrams per second. Compared in the same run with OpenSSL's own AES-256-GCM on the
// same buffers (a 1167-byte plaintext and a 17-byte header per datagram, nonce set per datagram),
// which is the ceiling: the goal is at least 70 % of it. A third case adds the loopback UDP send
// of every datagram (the kernel's share of a datagram). The last line prints the ratio.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target bench_udp_send_bench && build/release/bin/bench_udp_send_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "broker/udp/udp_flow_control.h"
#include "broker/udp/udp_packet_protection.h"
#include "broker/udp/udp_socket.h"

namespace {

using namespace host;

constexpr std::size_t kFrameBytes = 65536;
constexpr std::int32_t kBitrate = 2000000000;  // pacing never holds the loop back

void materialFor(UdpKeyMaterial& material) {
    for (int i = 0; i < 32; ++i) material.sendKey[i] = static_cast<std::uint8_t>(i * 3);
    material.sendNoncePrefix = {1, 2, 3, 4};
    material.sendEnabled = true;
}

// Frames through the flow control and the sender; `sink` takes each sealed datagram.
template <typename Sink>
void sendPath(benchmark::State& state, Sink&& sink) {
    UdpKeyMaterial material;
    materialFor(material);
    UdpSender sender(sharedUdpCryptoAccess(), material, UdpGrantId{1, 2, 3, 4, 5, 6, 7, 8});
    std::uint64_t now = 1000000;
    std::uint64_t tokens = 0;
    UdpFlowControl flow(kBitrate, now, [&tokens] { return ++tokens; });
    // The client's first feedback, as its plaintext.
    std::vector<std::uint8_t> feedback(34, 0);
    feedback[0] = 2;
    for (int i = 0; i < 8; ++i) feedback[26 + i] = static_cast<std::uint8_t>(flow.token >> (56 - 8 * i));
    flow.onMessage(feedback, now);
    const std::vector<std::uint8_t> frame(kFrameBytes, 0x5A);
    std::array<std::uint8_t, kUdpPlaintextMaxBytes> plaintext{};
    std::array<std::uint8_t, kUdpDatagramMaxBytes> datagram{};
    std::uint64_t datagrams = 0;
    std::uint64_t media = 0;
    for (auto _ : state) {
        flow.admitFrame(frame, true, false);
        // 60 frames a second of stream time: the 600 ms retransmission history holds 36 frames.
        now += 16667;
        while (const std::size_t n = flow.nextDatagram(now, plaintext.data())) {
            const std::size_t sealed = sender.seal(std::span(plaintext.data(), n), datagram);
            sink(std::span<const std::uint8_t>(datagram.data(), sealed));
            ++datagrams;
        }
        media += kFrameBytes;
        if (sender.sequence() > (std::uint64_t{1} << 47)) state.SkipWithError("sequence spent");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(media));
    state.counters["datagrams"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
}

void BM_SendPathSealed(benchmark::State& state) {
    std::uint64_t checksum = 0;
    sendPath(state, [&checksum](std::span<const std::uint8_t> d) { checksum += d[d.size() - 1]; });
    benchmark::DoNotOptimize(checksum);
}
BENCHMARK(BM_SendPathSealed);

void BM_SendPathToLoopbackSocket(benchmark::State& state) {
    const UdpSocketAccess sockets = platformUdpSocketAccess();
    std::uint32_t error = 0;
    sockets.startup();
    const UdpSocket sender = sockets.openSocket(error);
    // Nobody listens on the discard port: the datagrams leave the socket and go no further.
    const Ipv4Endpoint target{0x7F000001, 9};
    sendPath(state, [&](std::span<const std::uint8_t> d) { sockets.sendTo(sender, d, target); });
    sockets.closeSocket(sender);
    sockets.cleanup();
}
BENCHMARK(BM_SendPathToLoopbackSocket);

// OpenSSL's AES-256-GCM alone: the same datagram count and sizes, nothing else.
void BM_OpenSslGcm(benchmark::State& state) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    std::array<std::uint8_t, 32> key{};
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 17> header{};
    std::array<std::uint8_t, kUdpPlaintextMaxBytes> plaintext{};
    std::array<std::uint8_t, kUdpDatagramMaxBytes> out{};
    const std::size_t perFrame = (kFrameBytes + kUdpFragmentPayloadBytes - 1) / kUdpFragmentPayloadBytes;
    std::uint64_t sequence = 0;
    std::uint64_t datagrams = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < perFrame; ++i) {
            ++sequence;
            for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<std::uint8_t>(sequence >> (56 - 8 * b));
            int n = 0;
            EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data());
            EVP_EncryptUpdate(context, nullptr, &n, header.data(), static_cast<int>(header.size()));
            EVP_EncryptUpdate(context, out.data() + 17, &n, plaintext.data(), static_cast<int>(plaintext.size()));
            EVP_EncryptFinal_ex(context, out.data() + 17 + n, &n);
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 17 + plaintext.size());
            ++datagrams;
        }
        benchmark::DoNotOptimize(out);
    }
    EVP_CIPHER_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
    state.counters["datagrams"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenSslGcm);

// The console report, then the send path's share of raw GCM.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto found = run.counters.find("bytes_per_second");
            if (found != run.counters.end()) rates_[run.benchmark_name()] = found->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double raw = rates_["BM_OpenSslGcm"];
        const double path = rates_["BM_SendPathSealed"];
        if (raw > 0) std::printf("send path / raw AES-256-GCM: %.0f %% (goal: at least 70 %%)\n", 100.0 * path / raw);
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
