// USB redirection on loopback, Linux. A USB/IP client (this process, a TCP socket) asks for bulk
// IN URBs of N bytes, one at a time, and each request's round trip is timed:
//   BM_BulkIn/N       the host's whole path: the USB/IP server, the session core (chunks of
//                     256 KiB as usb-v1 frames), the USB relay (its writer and receive threads
//                     on the Linux WebSocket client) over loopback to the client behind the
//                     relay, and back. That client is a Boost.Beast WebSocket server playing a
//                     bulk device: it decodes each submit and answers its return frame from one
//                     reused buffer, so that what is measured is the host's side.
//   BM_CoreBulkIn/N   the same without the relay: the core's frames go straight to the device
//                     (the relay's share is the difference).
// Anchors, in the same run:
//   BM_BareRelay/N    a bare WebSocket relay: the same 48-byte request over TCP to one thread
//                     that forwards one 24-byte WebSocket message per 256 KiB chunk (Boost.Beast
//                     client) to the same kind of Beast peer, which answers each with a message
//                     of 24 bytes and the chunk; the relay writes the reply head and the data
//                     back over TCP. The same bytes on both sockets, none of the USB work.
//   BM_TcpBaseline/N  the same N bytes asked for and answered over a bare loopback TCP socket.
// Every case reports its per-request spread (min_us, median_us, p99_us). Printed after the
// table (bench_ratios.h), min, median and p99 over the paired repetitions: bulk IN over the
// bare relay for the mean, median and p99 request (goal at 1 MiB: 3 or less, and the p99's
// close to the median's), and over bare TCP for the mean request.
//   taskset -c 2,3 build/release/bin/bench_usb_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_ratios.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/text.h"
#include "usb/usb_frame.h"
#include "usb/usb_redirection_session.h"
#include "usb/usb_session_core.h"
#include "usb/usbip_server.h"

namespace {

using namespace host::usb;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::uint32_t kChunkBytes = 262144;  // the session's maxUrbBytes
constexpr char kReady[] =
    R"({"type":"usb.ready","sessionId":"bench","protocol":"usb-v1","limits":{"maxUrbBytes":262144,"windowBytes":16777216,"maxInFlight":64,"maxDevices":4,"maxAttaches":64}})";

// A vendor bulk device: device, configuration, interface, bulk OUT 0x01 and IN 0x81.
const std::vector<std::uint8_t> kDescriptors = {18, 1,  0, 2, 0, 0, 0,    64, 0x09, 0x12, 0xB0, 0xB0, 0, 1, 1, 2, 3, 1,
                                                9,  2,  32, 0, 1, 1, 0, 0x80, 50, 9,    4,    0,    0,  2, 255, 0, 0, 0,
                                                7,  5,  0x01, 2, 64, 0, 0, 7, 5,    0x81, 2,    64,   0,  0};

void sendAll(int s, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void receiveAll(int s, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(s, data, size, 0);
    if (n <= 0) throw std::runtime_error("recv");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void noDelay(int s) {
  const int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connectTo(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    throw std::runtime_error("connect");
  }
  noDelay(s);
  return s;
}

// A loopback TCP listener on a free port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      throw std::runtime_error("listen");
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Wakes a thread blocked in accept.
  void shut() { ::shutdown(fd, SHUT_RDWR); }
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void putBe32(std::uint8_t* p, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(v >> (24 - 8 * b));
}

// The USB/IP client's side: the import of bus "1-1", then IN URBs one at a time.
class UsbIpClient {
 public:
  explicit UsbIpClient(std::uint16_t port, bool import = true) : socket_(connectTo(port)) {
    if (!import) return;
    std::vector<std::uint8_t> request = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
    request.resize(8 + 32, 0);
    std::memcpy(&request[8], "1-1", 3);
    sendAll(socket_, request.data(), request.size());
    std::vector<std::uint8_t> reply(320);
    receiveAll(socket_, reply.data(), reply.size());
  }
  ~UsbIpClient() { ::close(socket_); }
  UsbIpClient(const UsbIpClient&) = delete;
  UsbIpClient& operator=(const UsbIpClient&) = delete;

  // One IN URB of `length` bytes; the data length returned.
  std::uint32_t bulkIn(std::uint32_t length) {
    std::uint8_t header[48] = {};
    const std::uint32_t fields[] = {1, ++seqnum_, 0x10001, 1, 1, 0, length, 0, 0, 0};
    for (int i = 0; i < 10; ++i) putBe32(header + i * 4, fields[i]);
    sendAll(socket_, header, sizeof header);
    std::uint8_t reply[48];
    receiveAll(socket_, reply, sizeof reply);
    const std::uint32_t actual = be32(reply + 24);
    buffer_.resize(actual);
    receiveAll(socket_, buffer_.data(), actual);
    return actual;
  }

 private:
  int socket_;
  std::uint32_t seqnum_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// The usb-v1 return of a submit frame as the bulk device answers it, written into `reply`.
bool answerSubmit(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& reply) {
  std::optional<Frame> r = decodeUsbFrameHeader(bytes);
  if (!r || r->kind != kFrameSubmit) return false;
  r->kind = kFrameReturn;
  const std::size_t length = (r->endpoint & 0x80) ? r->length : 0;
  const std::vector<std::uint8_t> header = encodeUsbFrame(*r);
  reply.assign(header.begin(), header.end());
  reply.resize(header.size() + length, 0x5A);
  return true;
}

// A Boost.Beast WebSocket server on loopback for one connection; `serve` runs on its thread with
// the accepted stream until it returns or the stream fails.
class BeastPeer {
 public:
  using Stream = websocket::stream<tcp::socket>;
  explicit BeastPeer(std::function<void(Stream&)> serve)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, serve = std::move(serve)] {
      try {
        tcp::socket socket = acceptor_.accept();
        socket.set_option(tcp::no_delay(true));
        Stream ws(std::move(socket));
        ws.auto_fragment(false);
        ws.read_message_max(16 << 20);
        ws.accept();
        {
          std::lock_guard guard(mutex_);
          stream_ = &ws;
        }
        serve(ws);
        std::lock_guard guard(mutex_);
        stream_ = nullptr;
      } catch (...) {
        std::lock_guard guard(mutex_);
        stream_ = nullptr;
      }
    });
  }
  ~BeastPeer() {
    {
      std::lock_guard guard(mutex_);
      boost::system::error_code ignored;
      if (stream_ != nullptr) stream_->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }
    // Wakes an accept that never got its connection.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  BeastPeer(const BeastPeer&) = delete;
  BeastPeer& operator=(const BeastPeer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  Stream* stream_ = nullptr;
  std::thread thread_;
};

// Options of a redirection whose driver is present and whose attach only notes the USB/IP port.
struct Attachment {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint16_t port = 0;
  bool attached = false;
};

UsbRedirectionOptions benchOptions(Attachment& attachment) {
  UsbRedirectionOptions o;
  o.driver.platformSupported = o.driver.packagePresent = o.driver.packageTrusted = [] { return true; };
  o.driver.controllerStatus = [] { return 1; };
  o.driver.installDriver = [](bool&) { return std::uint32_t{0}; };
  o.driver.protectController = o.driver.controllerProtected = [] { return true; };
  o.driver.detachStaleDevices = [] { return 0; };
  o.driver.adoptController = [] { return 1; };
  o.attachDevice = [&attachment](const std::string&, std::uint16_t port, const std::string&) {
    std::lock_guard guard(attachment.mutex);
    attachment.port = port;
    attachment.attached = true;
    attachment.changed.notify_all();
    return 1;
  };
  o.detachDevice = [](int) {};
  o.resetController = [] {};
  o.deviceState = [](std::uint16_t, std::uint16_t) { return UsbVmState{2, 0}; };
  o.serverAccess = [](SocketValue, host::LoopbackOwnerBatch*) { return true; };
  return o;
}

// The session as the service runs it: UsbRedirection with its relay to the Beast client device.
class RelayRig {
 public:
  RelayRig()
      : device_([](BeastPeer::Stream& ws) {
          ws.text(true);
          ws.write(asio::buffer(std::string(kReady)));
          boost::beast::flat_buffer in;
          std::vector<std::uint8_t> reply;  // one buffer reused, as a client's would be
          bool attachSent = false;
          for (;;) {
            in.clear();
            ws.read(in);
            const auto* data = static_cast<const std::uint8_t*>(in.cdata().data());
            const std::span<const std::uint8_t> bytes(data, in.size());
            if (ws.got_text()) {
              const std::string text(bytes.begin(), bytes.end());
              if (!attachSent && text.find("\"usb.status\"") != std::string::npos &&
                  text.find("\"ready\"") != std::string::npos) {
                attachSent = true;
                ws.text(true);
                ws.write(asio::buffer(R"({"type":"usb.attach","device":1,"speed":"high","descriptors":")" +
                                      host::encodeBase64(kDescriptors) + "\"}"));
              }
              continue;
            }
            if (!answerSubmit(bytes, reply)) continue;
            ws.binary(true);
            ws.write(asio::buffer(reply));
          }
        }) {
    UsbRedirectionEnvironment environment = nativeUsbRedirectionEnvironment();
    environment.events = {};
    environment.relay.healthCheck = [](const host::BrokerEndpoint&) {};
    redirection_.emplace(environment);
    host::Credentials credentials;
    credentials.origin = host::toWide("http://127.0.0.1:" + std::to_string(device_.port()));
    credentials.httpConsentOrigin = credentials.origin;
    credentials.token = std::string(43, 'A');
    redirection_->start(credentials, "bench",
                        "ws://127.0.0.1:" + std::to_string(device_.port()) + "/api/v1/hosts/sessions/bench/usb",
                        Grant{}, benchOptions(attachment_));
    std::unique_lock guard(attachment_.mutex);
    if (!attachment_.changed.wait_for(guard, std::chrono::seconds(30), [&] { return attachment_.attached; }))
      throw std::runtime_error("the device was never attached through the relay");
    guard.unlock();
    client_.emplace(attachment_.port);
  }
  ~RelayRig() {
    client_.reset();
    redirection_->stop();
  }
  std::uint32_t bulkIn(std::uint32_t length) { return client_->bulkIn(length); }

 private:
  BeastPeer device_;
  Attachment attachment_;
  std::optional<UsbRedirection> redirection_;
  std::optional<UsbIpClient> client_;
};

// The session core and server alone: the core's frames go straight to a device thread.
class CoreRig {
 public:
  CoreRig() {
    UsbSessionCore::Access access;
    access.sendBinary = [this](std::vector<std::uint8_t> bytes) {
      {
        std::lock_guard guard(mutex_);
        frames_.push_back(std::move(bytes));
      }
      ready_.notify_one();
      return true;
    };
    access.sendText = [](std::string) { return true; };
    access.prepare = [] { return UsbPrepared{true, ""}; };
    access.attachDevice = [](const std::string&) { return 1; };
    UsbCoreSettings settings;
    settings.events = {};
    core_ = std::make_unique<UsbSessionCore>("bench", Grant{}, std::move(access), settings);
    device_ = std::thread([this] { serveDevice(); });
    core_->ready(host::parseControlJson(kReady));
    while (!core_->snapshot().prepared) std::this_thread::yield();
    core_->attach(host::parseControlJson(R"({"device":1,"speed":"high","descriptors":")" +
                                         host::encodeBase64(kDescriptors) + "\"}"));
    port_ = server_.start(core_.get(), [](SocketValue, host::LoopbackOwnerBatch*) { return true; });
    client_.emplace(port_);
  }
  ~CoreRig() {
    client_.reset();
    {
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    ready_.notify_one();
    device_.join();
    server_.stop();
    core_->close();
  }
  std::uint32_t bulkIn(std::uint32_t length) { return client_->bulkIn(length); }

 private:
  void serveDevice() {
    std::vector<std::uint8_t> reply;
    for (;;) {
      std::vector<std::uint8_t> bytes;
      {
        std::unique_lock guard(mutex_);
        ready_.wait(guard, [&] { return stop_ || !frames_.empty(); });
        if (stop_) return;
        bytes = std::move(frames_.front());
        frames_.pop_front();
      }
      if (answerSubmit(bytes, reply)) core_->receiveFrame(reply);
    }
  }

  std::unique_ptr<UsbSessionCore> core_;
  UsbIpServer server_{platformUsbIpSocketAccess(), {}};
  std::uint16_t port_ = 0;
  std::optional<UsbIpClient> client_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<std::uint8_t>> frames_;
  bool stop_ = false;
  std::thread device_;
};

// The bare relay: TCP in, one Beast WebSocket out to a Beast peer answering each chunk.
class BareRelayRig {
 public:
  BareRelayRig()
      : peer_([](BeastPeer::Stream& ws) {
          boost::beast::flat_buffer in;
          std::vector<std::uint8_t> reply;
          ws.binary(true);
          for (;;) {
            in.clear();
            ws.read(in);
            if (in.size() < 12) continue;
            std::uint32_t chunk = 0;
            std::memcpy(&chunk, static_cast<const std::uint8_t*>(in.cdata().data()) + 8, 4);
            reply.assign(kUsbFrameHeaderBytes, 0);
            std::memcpy(reply.data() + 8, &chunk, 4);
            reply.resize(kUsbFrameHeaderBytes + chunk, 0x5A);
            ws.write(asio::buffer(reply));
          }
        }),
        relay_([this] { serve(); }) {
    client_.emplace(listener_.port, false);
  }
  ~BareRelayRig() {
    client_.reset();
    listener_.shut();
    relay_.join();
  }
  std::uint32_t bulkIn(std::uint32_t length) { return client_->bulkIn(length); }

 private:
  void serve() {
    const int s = ::accept(listener_.fd, nullptr, nullptr);
    if (s < 0) return;
    noDelay(s);
    try {
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer_.port()));
      socket.set_option(tcp::no_delay(true));
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.auto_fragment(false);
      ws.read_message_max(16 << 20);
      ws.handshake("127.0.0.1", "/relay");
      ws.binary(true);
      boost::beast::flat_buffer in;
      std::uint8_t request[48];
      std::uint8_t message[kUsbFrameHeaderBytes] = {};
      for (;;) {
        receiveAll(s, request, sizeof request);
        const std::uint32_t length = be32(request + 24);
        const std::uint32_t chunks = std::max<std::uint32_t>(1, (length + kChunkBytes - 1) / kChunkBytes);
        for (std::uint32_t c = 0; c < chunks; ++c) {
          const std::uint32_t chunk = std::min(kChunkBytes, length - c * kChunkBytes);
          std::memcpy(message + 8, &chunk, 4);
          ws.write(asio::buffer(message));
        }
        std::uint8_t head[48] = {};
        putBe32(head, 3);
        putBe32(head + 4, be32(request + 4));
        putBe32(head + 24, length);
        sendAll(s, head, sizeof head);
        for (std::uint32_t c = 0; c < chunks; ++c) {
          in.clear();
          ws.read(in);
          sendAll(s, static_cast<const std::uint8_t*>(in.cdata().data()) + kUsbFrameHeaderBytes,
                  in.size() - kUsbFrameHeaderBytes);
        }
      }
    } catch (...) {
    }
    ::close(s);
  }

  BeastPeer peer_;
  Listener listener_;
  std::optional<UsbIpClient> client_;
  std::thread relay_;
};

// A bare loopback TCP peer: 48 bytes asked, N bytes answered.
class TcpRig {
 public:
  explicit TcpRig(std::uint32_t size) : peer_([this, size] { serve(size); }) { client_.emplace(listener_.port, false); }
  ~TcpRig() {
    client_.reset();
    listener_.shut();
    peer_.join();
  }
  std::uint32_t bulkIn(std::uint32_t length) { return client_->bulkIn(length); }

 private:
  void serve(std::uint32_t size) {
    const int s = ::accept(listener_.fd, nullptr, nullptr);
    if (s < 0) return;
    noDelay(s);
    std::vector<std::uint8_t> data(48 + size, 0x5A);
    std::memset(data.data(), 0, 48);
    putBe32(data.data() + 24, size);
    std::uint8_t request[48];
    try {
      for (;;) {
        receiveAll(s, request, sizeof request);
        sendAll(s, data.data(), data.size());
      }
    } catch (...) {
    }
    ::close(s);
  }

  Listener listener_;
  std::optional<UsbIpClient> client_;
  std::thread peer_;
};

// Requests of state.range(0) bytes through `rig`, each timed: the per-request spread in µs.
template <typename Rig>
void requests(benchmark::State& state, Rig& rig) {
  const auto length = static_cast<std::uint32_t>(state.range(0));
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (rig.bulkIn(length) != length) {
      state.SkipWithError("a short reply");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
  std::sort(us.begin(), us.end());
  const std::size_t n = us.size();
  state.counters["min_us"] = us.front();
  state.counters["median_us"] = n % 2 == 1 ? us[n / 2] : (us[n / 2 - 1] + us[n / 2]) / 2;
  state.counters["p99_us"] = us[std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)))) - 1];
}

template <typename Rig, typename... Args>
void measure(benchmark::State& state, Args... args) {
  try {
    Rig rig(args...);
    requests(state, rig);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_BulkIn(benchmark::State& state) { measure<RelayRig>(state); }
void BM_CoreBulkIn(benchmark::State& state) { measure<CoreRig>(state); }
void BM_BareRelay(benchmark::State& state) { measure<BareRelayRig>(state); }
void BM_TcpBaseline(benchmark::State& state) { measure<TcpRig>(state, static_cast<std::uint32_t>(state.range(0))); }

#define SIZES ->Arg(64)->Arg(65536)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_BulkIn) SIZES;
BENCHMARK(BM_CoreBulkIn) SIZES;
BENCHMARK(BM_BareRelay) SIZES;
BENCHMARK(BM_TcpBaseline) SIZES;

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench::RatioPair> pairs;
  for (const char* size : {"64", "65536", "1048576", "4194304"}) {
    const std::string product = std::string("BM_BulkIn/") + size;
    for (const char* counter : {"", "median_us", "p99_us"})
      pairs.push_back({product, std::string("BM_BareRelay/") + size, counter});
    pairs.push_back({product, std::string("BM_TcpBaseline/") + size, ""});
  }
  return bench::runWithRatios(argc, argv, std::move(pairs));
}
