// USB redirection on loopback, Linux: a USB/IP client (this process, a TCP socket) submits URBs
// to the USB/IP server, the session core chunks them into usb-v1 frames for a scripted client
// device (a thread that decodes each frame and returns it, as the client behind the relay does),
// and the replies come back over TCP. The scripted device writes its returns into one reused
// buffer, so that what is measured is the host's side.
//   BM_BulkIn/N       bulk IN URBs of N bytes: throughput (bytes per second), chunks of 256 KiB
//   BM_UrbRoundTrip   64-byte IN URBs one at a time: median and p99 round trip in microseconds
//   BM_TcpBaseline/N  the same N bytes asked for and answered over a bare loopback TCP socket,
//                     the ceiling the USB path is compared with in the same run
// The relay's WebSocket is not in the loop: frames go straight from the core to the device.
// Printed in one run (bench_ratios.h): bulk IN time over bare TCP's for the same size (goal at
// 1 MiB: 3 or less, with no slow repetitions: min and median stay close).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_ratios.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/text/text.h"
#include "usb/usb_frame.h"
#include "usb/usb_session_core.h"
#include "usb/usbip_server.h"

namespace {

using namespace host::usb;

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

int connectTo(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return s;
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The session: core, server, scripted bulk device, and an imported USB/IP connection.
class Rig {
public:
    Rig() {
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
        core_->ready(host::parseControlJson(
            R"({"sessionId":"bench","protocol":"usb-v1","limits":{"maxUrbBytes":262144,"windowBytes":16777216,"maxInFlight":64,"maxDevices":4,"maxAttaches":64}})"));
        while (!core_->snapshot().prepared) std::this_thread::yield();
        std::vector<std::uint8_t> d = {18, 1, 0, 2, 0, 0, 0, 64, 0x09, 0x12, 0xB0, 0xB0, 0, 1, 1, 2, 3, 1,
                                       9,  2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 255, 0, 0, 0,
                                       7,  5, 0x01, 2, 64, 0, 0, 7, 5, 0x81, 2, 64, 0, 0};
        core_->attach(host::parseControlJson(R"({"device":1,"speed":"high","descriptors":")" + host::encodeBase64(d) + "\"}"));
        port_ = server_.start(core_.get(), [](SocketValue) { return true; });
        socket_ = connectTo(port_);
        std::vector<std::uint8_t> import = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
        import.resize(8 + 32, 0);
        std::memcpy(&import[8], "1-1", 3);
        sendAll(socket_, import.data(), import.size());
        std::vector<std::uint8_t> reply(320);
        receiveAll(socket_, reply.data(), reply.size());
    }
    ~Rig() {
        ::close(socket_);
        {
            std::lock_guard guard(mutex_);
            stop_ = true;
        }
        ready_.notify_one();
        device_.join();
        server_.stop();
        core_->close();
    }

    // One IN URB of `length` bytes; the data length returned.
    std::uint32_t bulkIn(std::uint32_t length) {
        std::uint8_t header[48] = {};
        const std::uint32_t fields[] = {1, ++seqnum_, 0x10001, 1, 1, 0, length, 0, 0, 0};
        for (int i = 0; i < 10; ++i)
            for (int b = 0; b < 4; ++b) header[i * 4 + b] = static_cast<std::uint8_t>(fields[i] >> (24 - 8 * b));
        sendAll(socket_, header, sizeof header);
        std::uint8_t reply[48];
        receiveAll(socket_, reply, sizeof reply);
        const std::uint32_t actual = be32(reply + 24);
        buffer_.resize(actual);
        receiveAll(socket_, buffer_.data(), actual);
        return actual;
    }

private:
    void serveDevice() {
        for (;;) {
            std::vector<std::uint8_t> bytes;
            {
                std::unique_lock guard(mutex_);
                ready_.wait(guard, [&] { return stop_ || !frames_.empty(); });
                if (stop_) return;
                bytes = std::move(frames_.front());
                frames_.pop_front();
            }
            Frame r = *decodeUsbFrame(bytes);
            if (r.kind != kFrameSubmit) continue;
            r.kind = kFrameReturn;
            const std::size_t length = (r.endpoint & 0x80) ? r.length : 0;
            r.payload.clear();
            const std::vector<std::uint8_t> header = encodeUsbFrame(r);
            reply_.assign(header.begin(), header.end());
            reply_.resize(header.size() + length, 0x5A);
            core_->receiveFrame(reply_);
        }
    }

    std::unique_ptr<UsbSessionCore> core_;
    UsbIpServer server_{platformUsbIpSocketAccess(), {}};
    std::uint16_t port_ = 0;
    int socket_ = -1;
    std::uint32_t seqnum_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> reply_;  // the device's return frames, one buffer reused as a client's would be
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::vector<std::uint8_t>> frames_;
    bool stop_ = false;
    std::thread device_;
};

void BM_BulkIn(benchmark::State& state) {
    Rig rig;
    const auto length = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(rig.bulkIn(length));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
}
BENCHMARK(BM_BulkIn)->Arg(65536)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime();

void BM_UrbRoundTrip(benchmark::State& state) {
    Rig rig;
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(rig.bulkIn(64));
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}
BENCHMARK(BM_UrbRoundTrip)->UseRealTime();

void BM_TcpBaseline(benchmark::State& state) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    const auto size = static_cast<std::size_t>(state.range(0));
    std::thread peer([&] {
        const int s = ::accept(listener, nullptr, nullptr);
        std::vector<std::uint8_t> data(size, 0x5A);
        std::uint8_t request[48];
        try {
            for (;;) {
                receiveAll(s, request, sizeof request);
                sendAll(s, data.data(), data.size());
            }
        } catch (...) {
        }
        ::close(s);
    });
    const int s = connectTo(ntohs(a.sin_port));
    std::uint8_t request[48] = {};
    std::vector<std::uint8_t> data(size);
    for (auto _ : state) {
        sendAll(s, request, sizeof request);
        receiveAll(s, data.data(), data.size());
    }
    ::close(s);
    peer.join();
    ::close(listener);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TcpBaseline)->Arg(65536)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithRatios(argc, argv, {
      {"BM_BulkIn/65536", "BM_TcpBaseline/65536", ""},
      {"BM_BulkIn/1048576", "BM_TcpBaseline/1048576", ""},
      {"BM_BulkIn/4194304", "BM_TcpBaseline/4194304", ""},
  });
}
