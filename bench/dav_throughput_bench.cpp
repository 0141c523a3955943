// WebDAV throughput on loopback, in one run:
//  - LoopbackCopy/N: the baseline, 64 MiB over N 127.0.0.1 TCP connections (64/N MiB each) to
//    readers that discard them;
//  - DavGet/N and DavPut/N: the same bytes as GET and PUT bodies through the drive session's
//    loopback WebDAV server, whose drive requests an in-process client answers at once (reads
//    with a pattern, writes discarded), so the figure is the server's own cost: the HTTP framing,
//    the 262 144-byte pieces, the request table's futures and the pipelining;
//  - FsRead and FsWrite: the same 64 MiB read and written sequentially in 1 MiB calls through the
//    WinFsp path: the share file system's callbacks, the helper's pipe backend and frames, the
//    service's file-system bridge and the request table, to the same in-process client.
// bytes_per_second is the MiB/s to compare. Printed in one run (bench_ratios.h): each transfer's
// time over the bare copy's with as many connections (goal: 2 or less, at least half the copy).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_ratios.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "drive/drive_request_table.h"
#include "drive/fs/fs_bridge.h"
#include "drive/fs/fs_helper.h"
#include "drive/fs/fs_testing.h"
#include "drive/fs/share/share_fs.h"
#include "drive/fs/share/share_fs_testing.h"
#include "drive/webdav/dav_server.h"

namespace {

using namespace host;
using namespace host::drive;
constexpr std::size_t kTotalBytes = 64u << 20;
const std::string kToken = "Zorvane-" + std::string(43, 'B');

// A client that answers every drive request at once: "f<N>" is a file of 64/N MiB.
class InstantDrive : public Backend {
public:
    std::future<Result> call(Request request) override {
        std::promise<Result> done;
        Result r;
        if (request.op == Op::Stat) {
            if (request.path.empty()) {
                r.entry.dir = true;
            } else if (request.path.size() == 2 && request.path[0] == 'f') {
                r.entry.name = request.path;
                r.entry.size = kTotalBytes / static_cast<std::size_t>(request.path[1] - '0');
                r.entry.modified = 1700000000000;
            } else {
                r.error = "drive_not_found";
            }
        } else if (request.op == Op::Read) {
            r.data.assign(request.length, static_cast<std::uint8_t>('r'));
        }
        done.set_value(std::move(r));
        return done.get_future();
    }
};

int connectTo(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7F000001);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    return s;
}

void sendBytes(int s, const char* data, std::size_t size) {
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(s, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<std::size_t>(n);
    }
}

void sendCount(int s, std::size_t size) {
    static const std::vector<char> piece(1 << 20, 'x');
    for (std::size_t sent = 0; sent < size;) {
        const std::size_t n = std::min(piece.size(), size - sent);
        sendBytes(s, piece.data(), n);
        sent += n;
    }
}

// Reads one response: the head, then Content-Length body bytes (discarded).
void readResponse(int s, std::vector<char>& buffer) {
    std::string head;
    std::size_t body = 0, have = 0;
    for (;;) {
        const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
        if (n <= 0) std::abort();
        head.append(buffer.data(), static_cast<std::size_t>(n));
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const auto length = head.find("Content-Length: ");
        if (length == std::string::npos || length > end) std::abort();
        body = std::stoull(head.substr(length + 16));
        have = head.size() - end - 4;
        break;
    }
    while (have < body) {
        const ssize_t n = ::recv(s, buffer.data(), std::min(buffer.size(), body - have), 0);
        if (n <= 0) std::abort();
        have += static_cast<std::size_t>(n);
    }
}

void runConnections(int count, const std::function<void(int)>& each) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(each, i);
    for (std::thread& t : threads) t.join();
}

void LoopbackCopy(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const std::size_t each = kTotalBytes / static_cast<std::size_t>(connections);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    const std::uint16_t port = ntohs(address.sin_port);
    for (auto _ : state) {
        std::thread readers([&] {
            std::vector<std::thread> taken;
            for (int i = 0; i < connections; ++i) {
                const int s = ::accept(listener, nullptr, nullptr);
                taken.emplace_back([s] {
                    std::vector<char> buffer(1 << 20);
                    while (::recv(s, buffer.data(), buffer.size(), 0) > 0) {
                    }
                    ::close(s);
                });
            }
            for (std::thread& t : taken) t.join();
        });
        runConnections(connections, [&](int) {
            const int s = connectTo(port);
            sendCount(s, each);
            ::close(s);
        });
        readers.join();
    }
    ::close(listener);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(LoopbackCopy)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The benchmark's own connections stand for the redirector's, checked at each accept as the
// product checks the WebClient service's.
webdav::DavListenerOptions servedToThisProcess() {
    webdav::DavListenerOptions options;
    options.redirectorProcessId = [] { return static_cast<std::uint32_t>(::getpid()); };
    return options;
}

struct Served {
    InstantDrive drive;
    webdav::LoopbackDavServer server{drive, 65000, servedToThisProcess()};
    std::uint16_t port = 0;
    Served() {
        port = server.start();
        server.setShare(kToken, DavShare{"s", false});
    }
    ~Served() { server.stop(); }
};

void DavGet(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    Served served;
    const std::string request =
        "GET /" + kToken + "/f" + std::to_string(connections) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) {
        runConnections(connections, [&](int) {
            const int s = connectTo(served.port);
            std::vector<char> buffer(1 << 20);
            sendBytes(s, request.data(), request.size());
            readResponse(s, buffer);
            ::close(s);
        });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(DavGet)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void DavPut(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const std::size_t each = kTotalBytes / static_cast<std::size_t>(connections);
    Served served;
    for (auto _ : state) {
        runConnections(connections, [&](int i) {
            const std::string head = "PUT /" + kToken + "/up" + std::to_string(i) +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(each) + "\r\n\r\n";
            const int s = connectTo(served.port);
            std::vector<char> buffer(1 << 16);
            sendBytes(s, head.data(), head.size());
            sendCount(s, each);
            readResponse(s, buffer);
            ::close(s);
        });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(DavPut)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The helper with one mounted share on one side of two in-memory pipes, the bridge on the other.
struct FsPath {
    InstantDrive drive;
    fs::testing::TableClient client{drive};
    fs::testing::BytePipe toBridge;
    fs::testing::BytePipe toHelper;
    fs::testing::FakeWinFsp winfsp;
    fs::ShareFs* share = nullptr;
    std::unique_ptr<fs::Helper> helper;
    std::thread helperThread;
    std::unique_ptr<fs::FsBridge> bridge;

    FsPath() {
        fs::Helper::Services services;
        services.fileSystemAvailable = true;
        services.userSid = u"S-1-5-21-1-2-3-1001";
        services.makeFs = [this](Backend& backend, fs::MountOptions options) -> std::unique_ptr<fs::MountedFs> {
            auto made = std::make_unique<fs::ShareFs>(winfsp.api(), backend, std::move(options));
            share = made.get();
            return made;
        };
        fs::Helper::Transport transport;
        transport.read = toHelper.reader();
        transport.write = [this](const std::vector<std::uint8_t>& bytes) { return toBridge.write(bytes); };
        helper = std::make_unique<fs::Helper>(std::move(services), std::move(transport));
        // The helper's output ends with it, as a process's does.
        helperThread = std::thread([this] {
            helper->run();
            toBridge.close();
        });
        fs::FsBridge::Pipes pipes;
        pipes.read = toBridge.reader();
        pipes.write = [this](const std::vector<std::uint8_t>& bytes) { return toHelper.write(bytes); };
        pipes.closeInput = [this] { toHelper.close(); };
        bridge = std::make_unique<fs::FsBridge>(client.table(), std::move(pipes), [] {});
        if (!bridge->waitReady(20000).empty()) std::abort();
        if (bridge->mountShare(MountRequest{kToken, "s1", "Docs", false}, 25000).letter.empty()) std::abort();
    }
    ~FsPath() {
        bridge->shutdown();
        helperThread.join();
    }
};

void FsRead(benchmark::State& state) {
    FsPath path;
    void* handle = nullptr;
    fs::winfsp::FileInfo info{};
    if (path.share->open(u"\\f1", 0, &handle, &info) != 0) std::abort();
    std::vector<std::uint8_t> buffer(1 << 20);
    for (auto _ : state) {
        for (std::uint64_t at = 0; at < kTotalBytes; at += buffer.size()) {
            std::uint32_t n = 0;
            if (path.share->read(handle, buffer.data(), at, static_cast<std::uint32_t>(buffer.size()), &n) != 0 ||
                n != buffer.size())
                std::abort();
        }
        state.PauseTiming();
        path.share->setReadOnly(false);  // drops the read blocks, so every pass asks the client
        state.ResumeTiming();
    }
    path.share->close(handle);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(FsRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void FsWrite(benchmark::State& state) {
    FsPath path;
    void* handle = nullptr;
    fs::winfsp::FileInfo info{};
    if (path.share->open(u"\\f1", 0, &handle, &info) != 0) std::abort();
    const std::vector<std::uint8_t> buffer(1 << 20, 'w');
    for (auto _ : state) {
        for (std::uint64_t at = 0; at < kTotalBytes; at += buffer.size()) {
            std::uint32_t n = 0;
            if (path.share->write(handle, buffer.data(), at, static_cast<std::uint32_t>(buffer.size()), false, false,
                                  &n, &info) != 0)
                std::abort();
        }
    }
    path.share->close(handle);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(FsWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv, {
                                                {"DavGet/1", "LoopbackCopy/1", ""},
                                                {"DavGet/4", "LoopbackCopy/4", ""},
                                                {"DavPut/1", "LoopbackCopy/1", ""},
                                                {"DavPut/4", "LoopbackCopy/4", ""},
                                                {"FsRead", "DavGet/1", ""},
                                                {"FsWrite", "DavPut/1", ""},
                                            });
}
