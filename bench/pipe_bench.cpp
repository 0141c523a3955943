// Worker pipe throughput on Linux: message round trips and 1 MiB binary frames through the
// frame functions, next to a raw socket pair doing the same copies as the ceiling.
// Printed in one run (bench_ratios.h): each frame benchmark's time over its raw socket pair's
// (goal: round trip 2 or less).
#include <benchmark/benchmark.h>

#include "bench_ratios.h"
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pipe/linux/linux_pipe.h"
#include "pipe/pipe_frame.h"

namespace {

using host::PipeHandle;

std::pair<int, int> rawPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    return {fds[0], fds[1]};
}

std::pair<PipeHandle, PipeHandle> framePair() {
    const auto [a, b] = rawPair();
    return {host::makeLinuxPipeEndpoint(a), host::makeLinuxPipeEndpoint(b)};
}

bool rawWrite(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool rawRead(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A small control message out and the same back, as a handler and the service exchange them.
void BM_FrameRoundTrip(benchmark::State& state) {
    auto [service, worker] = framePair();
    std::atomic<bool> stop{false};
    std::thread echo([&, w = worker] {
        std::mutex writeMutex;
        bool isText = false;
        std::vector<std::uint8_t> payload;
        while (host::readPipeMessage(w, isText, payload, stop, 0, nullptr, nullptr)) {
            if (!host::writePipeMessage(w, isText, std::move(payload), stop, writeMutex, nullptr)) break;
        }
    });
    const std::string message = "{\"type\":\"ping\",\"sessionId\":\"0123456789abcdef\",\"sentAt\":1234567890}";
    std::mutex writeMutex;
    std::vector<std::uint8_t> reply;
    bool isText = false;
    for (auto _ : state) {
        host::writePipeMessage(service, true, std::vector<std::uint8_t>(message.begin(), message.end()), stop, writeMutex,
                               nullptr);
        if (!host::readPipeMessage(service, isText, reply, stop, 0, nullptr, nullptr)) state.SkipWithError("read");
    }
    host::platformPipeIoAccess().cancelAndClose(service);
    echo.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameRoundTrip)->UseRealTime();

void BM_RawRoundTrip(benchmark::State& state) {
    const auto [service, worker] = rawPair();
    constexpr std::size_t kSize = 5 + 70;
    std::thread echo([w = worker] {
        std::uint8_t buffer[kSize];
        while (rawRead(w, buffer, kSize) && rawWrite(w, buffer, kSize)) {
        }
    });
    std::uint8_t buffer[kSize] = {};
    for (auto _ : state) {
        if (!rawWrite(service, buffer, kSize) || !rawRead(service, buffer, kSize)) state.SkipWithError("raw");
    }
    ::shutdown(service, SHUT_RDWR);
    echo.join();
    ::close(service);
    ::close(worker);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawRoundTrip)->UseRealTime();

constexpr std::size_t kBulk = 1 << 20;

// 1 MiB binary frames from the worker to the service, the way media packets travel.
void BM_FrameBulk1MiB(benchmark::State& state) {
    auto [service, worker] = framePair();
    std::atomic<bool> stop{false};
    std::thread writer([&, w = worker] {
        std::mutex writeMutex;
        const std::vector<std::uint8_t> frame(kBulk, 0x5a);
        while (host::writePipeMessage(w, false, frame, stop, writeMutex, nullptr)) {
        }
    });
    std::vector<std::uint8_t> payload;
    bool isText = true;
    for (auto _ : state) {
        if (!host::readPipeMessage(service, isText, payload, stop, 0, nullptr, nullptr)) state.SkipWithError("read");
    }
    stop = true;
    host::platformPipeIoAccess().cancelAndClose(service);
    writer.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_FrameBulk1MiB)->UseRealTime();

void BM_RawBulk1MiB(benchmark::State& state) {
    const auto [service, worker] = rawPair();
    std::thread writer([w = worker] {
        const std::vector<std::uint8_t> frame(kBulk + 5, 0x5a);
        while (rawWrite(w, frame.data(), frame.size())) {
        }
    });
    std::vector<std::uint8_t> buffer(kBulk + 5);
    for (auto _ : state) {
        if (!rawRead(service, buffer.data(), buffer.size())) state.SkipWithError("raw");
    }
    ::shutdown(service, SHUT_RDWR);
    writer.join();
    ::close(service);
    ::close(worker);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulk));
}
BENCHMARK(BM_RawBulk1MiB)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithRatios(argc, argv, {
      {"BM_FrameRoundTrip", "BM_RawRoundTrip", ""},
      {"BM_FrameBulk1MiB", "BM_RawBulk1MiB", ""},
  });
}
