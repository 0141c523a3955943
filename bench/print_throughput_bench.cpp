// Print job throughput on loopback, in one run:
//  - LoopbackCopy: the baseline, N bytes over a 127.0.0.1 TCP connection to a reader that
//    discards them (what the spooler's connection alone costs);
//  - ListenerToRelay: the same bytes through the print path: the job listener receives them
//    into a delete-on-close job file while hashing, then the print channel reads them back in
//    131072-byte chunks, base64-encodes them into "print.chunk" texts for the relay queue, with a
//    window of 8 chunks that the client side acknowledges as it takes them.
// bytes_per_second of each is the MB/s to compare; the gap is what capture, hashing, reading
// back and encoding cost over the bare connection. capture_ms and channel_ms split a job's time
// between the listener (until the job is handed over) and the channel (until "print.end").
// Printed in one run (bench_ratios.h): the job's time from listener to relay over the bare
// loopback copy's (goal: 2 or less).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_ratios.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/loopback/loopback_socket.h"
#include "foundation/text/json.h"
#include "print/print_channel.h"
#include "print/print_job_capture.h"

namespace {

using namespace host;
constexpr std::size_t kJobBytes = 16u << 20;

void sendJob(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7F000001);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    std::vector<char> piece(1 << 20, 'x');
    for (std::size_t sent = 0; sent < kJobBytes;) {
        const ssize_t n = ::send(s, piece.data(), std::min(piece.size(), kJobBytes - sent), MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(s, SHUT_WR);
    char c;
    (void)::recv(s, &c, 1, 0);
    ::close(s);
}

void LoopbackCopy(benchmark::State& state) {
    const LoopbackSocketAccess& sockets = sharedLoopbackSocketAccess();
    std::uint32_t error = 0;
    const SocketValue listener = sockets.listen(0, 4, error);
    const std::uint16_t port = sockets.localPort(listener);
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        std::thread client([port] { sendJob(port); });
        const SocketValue connection = sockets.accept(listener);
        while (sockets.receive(connection, buffer.data(), buffer.size()) > 0) {
        }
        sockets.close(connection);
        client.join();
    }
    sockets.close(listener);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJobBytes));
}
BENCHMARK(LoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void ListenerToRelay(benchmark::State& state) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("zorvane-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    auto budget = std::make_shared<PrintBudget>();
    PrintJobStore store(folder, budget, false);
    PrintListener listener;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<PrintJob> jobs;
    PrintListener::Access access;
    access.peerAllowed = [](SocketValue) { return true; };
    access.createJobFile = [&] { return store.createJobFile(); };
    const std::uint16_t port = listener.start(
        access,
        [&](PrintJob job) {
            std::lock_guard<std::mutex> l(lock);
            jobs.push_back(std::move(job));
            changed.notify_all();
        },
        [](const char*) {}, budget);
    double listenerMs = 0, channelMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::thread client([port] { sendJob(port); });
        PrintJob job;
        {
            std::unique_lock<std::mutex> l(lock);
            changed.wait(l, [&] { return !jobs.empty(); });
            job = std::move(jobs.back());
            jobs.clear();
        }
        client.join();
        const auto captured = std::chrono::steady_clock::now();
        listenerMs += std::chrono::duration<double, std::milli>(captured - start).count();
        // The relay side: every chunk text is taken off the queue and acknowledged.
        std::uint64_t acked = 0;
        bool ended = false;
        std::string jobId = job.jobId;
        PrintChannel channel(
            "b",
            [&](const std::string& text) {
                const std::size_t at = text.find("\"offset\":");
                if (at != std::string::npos) {
                    const std::uint64_t offset = std::stoull(text.substr(at + 9));
                    acked = offset + std::min<std::uint64_t>(131072, kJobBytes - offset);
                }
                if (text.find("print.end") != std::string::npos) ended = true;
                return true;
            },
            [] { return PrintSetup::ready; }, nullptr);
        channel.handleMessage(parseControlJson(
            R"({"type":"print.ready","sessionId":"b","protocol":"print-v1","limits":{"chunkBytes":131072,"windowChunks":8,"maxJobBytes":268435456}})"));
        channel.appendJob(std::move(job));
        while (!ended) {
            channel.pump();
            channel.handleMessage(Json(JsonObject{{"type", Json("print.ack")}, {"jobId", Json(jobId)},
                                                  {"offset", Json(static_cast<double>(acked))}}));
        }
        channelMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - captured).count();
    }
    state.counters["capture_ms"] = listenerMs / static_cast<double>(state.iterations());
    state.counters["channel_ms"] = channelMs / static_cast<double>(state.iterations());
    listener.stop();
    std::filesystem::remove_all(folder);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJobBytes));
}
BENCHMARK(ListenerToRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithRatios(argc, argv, {
      {"ListenerToRelay", "LoopbackCopy", ""},
  });
}
