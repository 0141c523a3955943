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
// cpu_ms of both is the whole process's CPU time per job (getrusage: every thread, the sending
// one included), so that work moved onto another thread is still counted.
// - OverlappedFloor: the floor of the whole job, arranged as the listener is: the same loopback
//   copy received in 65536-byte pieces, each written to a plain file as it arrives and hashed
//   (OpenSSL's SHA-256) on a second thread while the next ones are received and written, then
//   the file read back in 131072-byte chunks (no base64).
// The stages alone, each beside its own anchor (the same work without the product around it):
//  - Digest: a job's SHA-256 the way the listener takes it (PrintJobDigest, 65536-byte pieces);
//    anchor DigestRaw, OpenSSL's SHA-256 of the 16 MiB in one call. DigestRaw over LoopbackCopy
//    is the floor hashing alone puts under a job, however the rest is arranged.
//  - JobFile: the bytes written into a job file of the store in 65536-byte pieces and read back
//    in 131072-byte chunks (PrintJobFile::write and read); anchor RawFile, write(2) and pread(2)
//    of a plain file in the same folder.
//  - Channel: the channel's pump over a job held in memory, with the client's acknowledgements
//    (read, base64, chunk texts); anchor Base64Raw, the product's own appendBase64 of the same
//    131072-byte chunks into one reused text. Base64Raw is set against OpenSSL's
//    EVP_EncodeBlock of the same chunks (Base64OpenSsl).
//  - ReadBackBase64: the channel stage's floor in a job: the chunks read back from a plain file
//    (pread(2)) and each encoded by the product's own base64; the job's channel_ms is set
//    against it.
// Printed in one run (bench_ratios.h, with each ratio's spread over the repetitions): the job's
// time from listener to relay over the overlapped floor's (goal: 1.2 or less) and its capture part
// over the same floor; the job's time and CPU time over the bare loopback copy's; its channel
// part over ReadBackBase64; and each stage over its anchor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "foundation/crypto/released_memory.h"
#include "bench_ratios.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/loopback/loopback_socket.h"
#include "foundation/crypto/crypto.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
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

// The relay and the client behind it: the relay's queue takes each text as one copy into its
// message, and a chunk's offset is acknowledged as soon as it is taken. Only the front of a text
// is looked at, as a client that reads the type first would.
bool takeText(const std::string& text, std::uint64_t& acked, bool& ended) {
    std::vector<std::uint8_t> queued(text.begin(), text.end());
    benchmark::DoNotOptimize(queued.data());
    const std::string_view front = std::string_view(text).substr(0, 96);
    if (front.rfind(R"({"type":"print.chunk")", 0) == 0) {
        const std::size_t at = front.find("\"offset\":");
        if (at != std::string_view::npos) {
            const std::uint64_t offset = std::strtoull(text.c_str() + at + 9, nullptr, 10);
            acked = offset + std::min<std::uint64_t>(131072, kJobBytes - offset);
        }
    }
    if (front.rfind(R"({"type":"print.end")", 0) == 0) ended = true;
    return true;
}

// Pumps a channel over one job until "print.end", acknowledging every chunk it sends.
void sendThroughChannel(PrintJob job) {
    std::uint64_t acked = 0;
    bool ended = false;
    const std::string jobId = job.jobId;
    PrintChannel channel(
        "b", [&](const std::string& text) { return takeText(text, acked, ended); }, [] { return PrintSetup::ready; },
        nullptr);
    channel.handleMessage(parseControlJson(
        R"({"type":"print.ready","sessionId":"b","protocol":"print-v1","limits":{"chunkBytes":131072,"windowChunks":8,"maxJobBytes":268435456}})"));
    channel.appendJob(std::move(job));
    while (!ended) {
        channel.pump();
        channel.handleMessage(Json(JsonObject{{"type", Json("print.ack")}, {"jobId", Json(jobId)},
                                              {"offset", Json(static_cast<double>(acked))}}));
    }
}

const std::vector<std::uint8_t>& jobBytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(kJobBytes);
        std::uint32_t x = 12345;
        for (std::uint8_t& v : b) {
            x = x * 1103515245u + 12345u;
            v = static_cast<std::uint8_t>(x >> 24);
        }
        return b;
    }();
    return bytes;
}

// The CPU time of the whole process so far, every thread's, user and system.
double processCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::filesystem::path benchFolder(const char* name) {
    return std::filesystem::temp_directory_path() / ("zorvane-bench-" + std::to_string(::getpid()) + "-" + name);
}

void LoopbackCopy(benchmark::State& state) {
    const LoopbackSocketAccess& sockets = sharedLoopbackSocketAccess();
    std::uint32_t error = 0;
    const SocketValue listener = sockets.listen(0, 4, error);
    const std::uint16_t port = sockets.localPort(listener);
    std::vector<char> buffer(65536);
    const double cpuStart = processCpuMs();
    for (auto _ : state) {
        std::thread client([port] { sendJob(port); });
        const SocketValue connection = sockets.accept(listener);
        while (sockets.receive(connection, buffer.data(), buffer.size()) > 0) {
        }
        sockets.close(connection);
        client.join();
    }
    state.counters["cpu_ms"] = (processCpuMs() - cpuStart) / static_cast<double>(state.iterations());
    sockets.close(listener);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJobBytes));
}
BENCHMARK(LoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the whole job: the loopback copy received in 65536-byte pieces, each piece
// written to a plain file as it arrives and hashed (OpenSSL's SHA-256) on a second thread while
// the next ones are received and written, then the file read back in 131072-byte chunks.
void OverlappedFloor(benchmark::State& state) {
    const LoopbackSocketAccess& sockets = sharedLoopbackSocketAccess();
    std::uint32_t error = 0;
    const SocketValue listener = sockets.listen(0, 4, error);
    const std::uint16_t port = sockets.localPort(listener);
    const std::filesystem::path folder = benchFolder("floor");
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "job").string();
    constexpr std::size_t kSlots = 16;
    std::vector<std::vector<std::uint8_t>> slots(kSlots, std::vector<std::uint8_t>(kPrintReceiveBytes));
    std::vector<std::uint8_t> back(131072);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::size_t> filled(kSlots, 0);
        std::size_t received = 0, hashed = 0;  // pieces
        bool ended = false;
        std::thread hasher([&] {
            EVP_MD_CTX* sha = EVP_MD_CTX_new();
            if (sha == nullptr || EVP_DigestInit_ex(sha, EVP_sha256(), nullptr) != 1) std::abort();
            for (;;) {
                std::size_t slot = 0, size = 0;
                {
                    std::unique_lock<std::mutex> l(lock);
                    changed.wait(l, [&] { return hashed < received || ended; });
                    if (hashed == received) break;
                    slot = hashed % kSlots;
                    size = filled[slot];
                }
                if (EVP_DigestUpdate(sha, slots[slot].data(), size) != 1) std::abort();
                std::lock_guard<std::mutex> l(lock);
                ++hashed;
                changed.notify_all();
            }
            unsigned char digest[32];
            unsigned int digestSize = 0;
            if (EVP_DigestFinal_ex(sha, digest, &digestSize) != 1) std::abort();
            benchmark::DoNotOptimize(digest);
            EVP_MD_CTX_free(sha);
        });
        std::thread client([port] { sendJob(port); });
        const SocketValue connection = sockets.accept(listener);
        for (;;) {
            std::size_t slot = 0;
            {
                std::unique_lock<std::mutex> l(lock);
                changed.wait(l, [&] { return received - hashed < kSlots; });
                slot = received % kSlots;
            }
            std::size_t size = 0;
            while (size < kPrintReceiveBytes) {
                const auto n = sockets.receive(connection, reinterpret_cast<char*>(slots[slot].data()) + size,
                                               kPrintReceiveBytes - size);
                if (n <= 0) break;
                size += static_cast<std::size_t>(n);
            }
            if (size != 0 && ::write(fd, slots[slot].data(), size) != static_cast<ssize_t>(size)) std::abort();
            std::lock_guard<std::mutex> l(lock);
            if (size == 0) {
                ended = true;
                changed.notify_all();
                break;
            }
            filled[slot] = size;
            ++received;
            changed.notify_all();
        }
        hasher.join();
        sockets.close(connection);
        client.join();
        for (std::size_t at = 0; at < kJobBytes; at += back.size()) {
            if (::pread(fd, back.data(), back.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(back.size())) std::abort();
        }
        ::unlink(path.c_str());
        ::close(fd);
    }
    sockets.close(listener);
    std::filesystem::remove_all(folder);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJobBytes));
}
BENCHMARK(OverlappedFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    access.peerAllowed = [](SocketValue, LoopbackOwnerBatch*) { return true; };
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
    const double cpuStart = processCpuMs();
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
        sendThroughChannel(std::move(job));
        channelMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - captured).count();
    }
    state.counters["cpu_ms"] = (processCpuMs() - cpuStart) / static_cast<double>(state.iterations());
    state.counters["capture_ms"] = listenerMs / static_cast<double>(state.iterations());
    state.counters["channel_ms"] = channelMs / static_cast<double>(state.iterations());
    listener.stop();
    std::filesystem::remove_all(folder);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJobBytes));
}
BENCHMARK(ListenerToRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void Digest(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = jobBytes();
    for (auto _ : state) {
        PrintJobDigest digest(sharedCryptoAccess());
        for (std::size_t at = 0; at < bytes.size(); at += kPrintReceiveBytes) digest.update(bytes.data() + at, kPrintReceiveBytes);
        benchmark::DoNotOptimize(digest.finish());
    }
}
BENCHMARK(Digest)->Unit(benchmark::kMillisecond)->UseRealTime();

void DigestRaw(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = jobBytes();
    unsigned char digest[32];
    unsigned int size = 0;
    for (auto _ : state) {
        if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) std::abort();
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(DigestRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

void JobFile(benchmark::State& state) {
    const std::filesystem::path folder = benchFolder("file");
    std::filesystem::remove_all(folder);
    const std::vector<std::uint8_t>& bytes = jobBytes();
    std::vector<std::uint8_t> back(131072);
    {
        PrintJobStore store(folder, std::make_shared<PrintBudget>(), false);
        for (auto _ : state) {
            const std::shared_ptr<PrintJobFile> file = store.createJobFile();
            if (!file) std::abort();
            for (std::size_t at = 0; at < bytes.size(); at += kPrintReceiveBytes) {
                if (!file->write(bytes.data() + at, kPrintReceiveBytes)) std::abort();
            }
            for (std::size_t at = 0; at < bytes.size(); at += back.size()) {
                if (!file->read(at, back.data(), back.size())) std::abort();
            }
        }
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(JobFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void RawFile(benchmark::State& state) {
    const std::filesystem::path folder = benchFolder("raw");
    std::filesystem::create_directories(folder);
    const std::vector<std::uint8_t>& bytes = jobBytes();
    std::vector<std::uint8_t> back(131072);
    const std::string path = (folder / "job").string();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        for (std::size_t at = 0; at < bytes.size(); at += kPrintReceiveBytes) {
            if (::write(fd, bytes.data() + at, kPrintReceiveBytes) != static_cast<ssize_t>(kPrintReceiveBytes)) std::abort();
        }
        for (std::size_t at = 0; at < bytes.size(); at += back.size()) {
            if (::pread(fd, back.data(), back.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(back.size())) std::abort();
        }
        ::unlink(path.c_str());
        ::close(fd);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(RawFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void Channel(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = jobBytes();
    for (auto _ : state) {
        PrintJob job;
        job.jobId = std::string(32, 'a');
        job.sha256 = std::string(64, 'b');
        job.size = bytes.size();
        job.read = [&bytes](std::uint64_t offset, std::uint8_t* out, std::uint64_t length) {
            std::memcpy(out, bytes.data() + offset, static_cast<std::size_t>(length));
            return true;
        };
        sendThroughChannel(std::move(job));
    }
}
BENCHMARK(Channel)->Unit(benchmark::kMillisecond)->UseRealTime();

void Base64Raw(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = jobBytes();
    std::string text;
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += 131072) {
            text.clear();
            appendBase64(text, std::span<const std::uint8_t>(bytes.data() + at, 131072));
            benchmark::DoNotOptimize(text.data());
        }
    }
}
BENCHMARK(Base64Raw)->Unit(benchmark::kMillisecond)->UseRealTime();

// The channel stage's floor: a job file's 131072-byte chunks read back (pread(2) of a plain file
// of the job's bytes, written before the time starts) and each encoded by the product's own
// base64 into one reused text.
void ReadBackBase64(benchmark::State& state) {
    const std::filesystem::path folder = benchFolder("readback");
    std::filesystem::create_directories(folder);
    const std::vector<std::uint8_t>& bytes = jobBytes();
    const std::string path = (folder / "job").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    std::vector<std::uint8_t> back(131072);
    std::string text;
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += back.size()) {
            if (::pread(fd, back.data(), back.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(back.size())) std::abort();
            text.clear();
            appendBase64(text, std::span<const std::uint8_t>(back.data(), back.size()));
            benchmark::DoNotOptimize(text.data());
        }
    }
    ::close(fd);
    std::filesystem::remove_all(folder);
}
BENCHMARK(ReadBackBase64)->Unit(benchmark::kMillisecond)->UseRealTime();

void Base64OpenSsl(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = jobBytes();
    std::vector<unsigned char> text((131072 + 2) / 3 * 4 + 1);  // and its NUL
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes.size(); at += 131072) {
            if (EVP_EncodeBlock(text.data(), bytes.data() + at, 131072) <= 0) std::abort();
            benchmark::DoNotOptimize(text.data());
        }
    }
}
BENCHMARK(Base64OpenSsl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // As in every host process: each block freed is zeroed first.
  host::zeroReleasedMemoryFromNowOn();
  return bench::runWithRatios(argc, argv, {
      {"ListenerToRelay", "OverlappedFloor", ""},
      {"ListenerToRelay", "OverlappedFloor", "capture_ms", ""},
      {"ListenerToRelay", "LoopbackCopy", ""},
      {"ListenerToRelay", "LoopbackCopy", "cpu_ms"},
      {"ListenerToRelay", "ReadBackBase64", "channel_ms", ""},
      {"DigestRaw", "LoopbackCopy", ""},
      {"Digest", "DigestRaw", ""},
      {"JobFile", "RawFile", ""},
      {"Channel", "Base64Raw", ""},
      {"Base64Raw", "Base64OpenSsl", ""},
  });
}
