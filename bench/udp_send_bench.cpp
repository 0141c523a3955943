// The UDP road's send path on one core: 64 KiB media frames at 60 frames per second of stream
// time admitted to the flow control (which keeps 600 ms of them for retransmission), cut into
// fragments, paced, sealed with AES-256-GCM and handed to the socket with the Linux binding's
// sendTo, as the leg's pump does, measured in media bytes per second and datagrams per second.
//
// Anchor, in the same run: OpenSSL's own AES-256-GCM over the same datagrams (the sizes the send
// path produced for one frame, recorded before the run; the 17-byte header as additional data,
// the nonce set per datagram), each handed to a plain ::sendto. Both send to a bound loopback
// socket nobody reads: once its buffer is full the kernel drops what arrives, so the kernel's
// share of a datagram is the same for both and never waits. The case without the socket, on
// either side, shows the user-space share alone.
// Printed after the table (bench_ratios.h): the send path's media rate as a share of the
// anchor's (bytes_per_second, product / anchor; goal with the send: 0.70 or more), min, median
// and p99 over the paired repetitions; and the same without the socket.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVANE_BENCH=ON
//   cmake --build build/release --target bench_udp_send_bench
//   taskset -c 2,3 build/release/bin/bench_udp_send_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "bench_ratios.h"

#include <array>
#include <cstdio>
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

// A bound loopback UDP socket that is never read, with a small buffer: what reaches it is
// queued, then dropped.
class DropTarget {
 public:
  DropTarget() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffer = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~DropTarget() {
    if (fd_ >= 0) ::close(fd_);
  }
  DropTarget(const DropTarget&) = delete;
  DropTarget& operator=(const DropTarget&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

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
  std::vector<std::uint8_t> feedback(kUdpFeedbackBytes, 0);
  feedback[0] = kUdpFeedback;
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
      if (sealed == 0) {
        state.SkipWithError("the sender refused a datagram");
        return;
      }
      sink(std::span<const std::uint8_t>(datagram.data(), sealed));
      ++datagrams;
    }
    media += kFrameBytes;
    if (sender.sequence() > (std::uint64_t{1} << 47)) state.SkipWithError("sequence spent");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(media));
  state.counters["datagrams"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
}

// The sealed sizes of one frame's datagrams as the send path makes them: the anchor's datagrams.
const std::vector<std::size_t>& frameDatagramSizes() {
  static const std::vector<std::size_t> sizes = [] {
    std::vector<std::size_t> out;
    UdpKeyMaterial material;
    materialFor(material);
    UdpSender sender(sharedUdpCryptoAccess(), material, UdpGrantId{1, 2, 3, 4, 5, 6, 7, 8});
    std::uint64_t now = 1000000, tokens = 0;
    UdpFlowControl flow(kBitrate, now, [&tokens] { return ++tokens; });
    std::vector<std::uint8_t> feedback(kUdpFeedbackBytes, 0);
    feedback[0] = kUdpFeedback;
    for (int i = 0; i < 8; ++i) feedback[26 + i] = static_cast<std::uint8_t>(flow.token >> (56 - 8 * i));
    flow.onMessage(feedback, now);
    flow.admitFrame(std::vector<std::uint8_t>(kFrameBytes, 0x5A), true, false);
    std::array<std::uint8_t, kUdpPlaintextMaxBytes> plaintext{};
    std::array<std::uint8_t, kUdpDatagramMaxBytes> datagram{};
    while (const std::size_t n = flow.nextDatagram(now + 16667, plaintext.data()))
      out.push_back(sender.seal(std::span(plaintext.data(), n), datagram));
    return out;
  }();
  return sizes;
}

void BM_SendPathSealed(benchmark::State& state) {
  std::uint64_t checksum = 0;
  sendPath(state, [&checksum](std::span<const std::uint8_t> d) { checksum += d[d.size() - 1]; });
  benchmark::DoNotOptimize(checksum);
}
BENCHMARK(BM_SendPathSealed);

void BM_SendPathToLoopbackSocket(benchmark::State& state) {
  DropTarget target;
  const UdpSocketAccess sockets = platformUdpSocketAccess();
  std::uint32_t error = 0;
  sockets.startup();
  const UdpSocket sender = sockets.openSocket(error);
  if (sender == kInvalidUdpSocket || target.port() == 0) {
    state.SkipWithError("no loopback UDP socket");
    return;
  }
  const Ipv4Endpoint to{INADDR_LOOPBACK, target.port()};
  std::uint64_t refused = 0;
  sendPath(state, [&](std::span<const std::uint8_t> d) { refused += sockets.sendTo(sender, d, to) < 0; });
  state.counters["refused"] = static_cast<double>(refused);
  sockets.closeSocket(sender);
  sockets.cleanup();
}
BENCHMARK(BM_SendPathToLoopbackSocket);

// OpenSSL's AES-256-GCM over one frame's datagrams, each then handed to `send`.
template <typename Send>
void openSslFrames(benchmark::State& state, Send&& send) {
  const std::vector<std::size_t>& sizes = frameDatagramSizes();
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  std::array<std::uint8_t, 32> key{};
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  std::array<std::uint8_t, 12> nonce{1, 2, 3, 4};
  std::array<std::uint8_t, kUdpPlaintextMaxBytes> plaintext{};
  std::array<std::uint8_t, kUdpDatagramMaxBytes> out{};
  std::uint64_t sequence = 0;
  std::uint64_t datagrams = 0;
  for (auto _ : state) {
    for (const std::size_t size : sizes) {
      const std::size_t length = size - kUdpSealOverhead;
      ++sequence;
      for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<std::uint8_t>(sequence >> (56 - 8 * b));
      int n = 0;
      EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data());
      EVP_EncryptUpdate(context, nullptr, &n, out.data(), static_cast<int>(kUdpSealedHeaderBytes));
      EVP_EncryptUpdate(context, out.data() + kUdpSealedHeaderBytes, &n, plaintext.data(), static_cast<int>(length));
      EVP_EncryptFinal_ex(context, out.data() + kUdpSealedHeaderBytes + n, &n);
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kUdpSealedHeaderBytes + length);
      send(out.data(), size);
      ++datagrams;
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
  state.counters["datagrams"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
}

void BM_OpenSslGcm(benchmark::State& state) {
  openSslFrames(state, [](const std::uint8_t*, std::size_t) {});
}
BENCHMARK(BM_OpenSslGcm);

void BM_OpenSslGcmSendTo(benchmark::State& state) {
  DropTarget target;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || target.port() == 0) {
    state.SkipWithError("no loopback UDP socket");
    if (fd >= 0) ::close(fd);
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(target.port());
  std::uint64_t refused = 0;
  openSslFrames(state, [&](const std::uint8_t* data, std::size_t size) {
    refused += ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0;
  });
  state.counters["refused"] = static_cast<double>(refused);
  ::close(fd);
}
BENCHMARK(BM_OpenSslGcmSendTo);

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithRatios(argc, argv, {
      {"BM_SendPathToLoopbackSocket", "BM_OpenSslGcmSendTo", "bytes_per_second"},
      {"BM_SendPathSealed", "BM_OpenSslGcm", "bytes_per_second"},
  });
}
