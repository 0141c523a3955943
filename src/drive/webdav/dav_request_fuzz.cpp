// libFuzzer target for what the loopback WebDAV server reads from the connection, which any local
// process may open: the request heads, targets and Destination headers, Range and Depth, plain
// and chunked bodies, the PROPFIND, LOCK and PROPPATCH bodies with PROPPATCH's dates. The first
// byte sets the size of the pieces the connection delivers (0: 65536), the rest is the byte
// stream served on one connection over a drive kept in memory with a writable and a read-only
// share. Besides crashes and hangs it checks that the drive only ever sees valid drive paths on
// a known share, nothing that changes the read-only one, and that every answer is an HTTP/1.1
// status line. Each line of the stream also goes to the target and date parsers directly: an
// accepted target names the same share and path as its href, an accepted date reads back from
// the text the server writes for it.
// Fuzz sources: dav_server.cpp dav_dispatch.cpp dav_transfer.cpp dav_text.cpp dav_platform.cpp
// Fuzz sources: dav_platform_linux.cpp dav_upper_table.cpp dav_testing.cpp loopback_http.cpp
// Fuzz sources: loopback/loopback_socket.cpp loopback/linux/loopback_socket_linux.cpp
// Fuzz sources: linux/process_start.cpp
// Fuzz sources: drive_names.cpp drive_requests.cpp drive_events.cpp crypto/crypto.cpp
// Fuzz sources: crypto/linux/crypto_access.cpp json.cpp json_members.cpp text.cpp
// Fuzz sources: peer_check_workers.cpp time/clocks.cpp
// Fuzz sources: upload_sightings.cpp case_rename.cpp
// Fuzz sources: time/stoppable_pause.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=20000
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drive/drive_names.h"
#include "drive/webdav/dav_server.h"
#include "drive/webdav/dav_testing.h"
#include "drive/webdav/dav_text.h"

// The server asks for the redirector's process only at accept, which this target skips (it serves
// its one connection directly); no service manager is linked in to answer.
namespace host::drive {
std::uint32_t webClientProcessId() { return 0; }
}  // namespace host::drive

namespace {

using namespace host;
using namespace host::drive;
using namespace host::drive::webdav;

const std::string kWritable = "Zorvane-" + std::string(43, 'B');
const std::string kReadOnly = "Zorvane-" + std::string(43, 'R');
constexpr SocketValue kConnection = 7;

// The connection of one input: its bytes in pieces, and what the server sends.
struct Connection {
    std::mutex lock;
    std::string inbound;
    std::size_t at = 0;
    std::size_t piece = 65536;
    std::string sent;
};
Connection connection;

LoopbackSocketAccess socketTable() {
    LoopbackSocketAccess a;
    // Listeners that never see a connection: the fuzzer serves its one connection itself.
    a.listen = [](std::uint16_t, int, std::uint32_t&) -> SocketValue { return 100; };
    a.listen6 = [](std::uint16_t, int, std::uint32_t&) -> SocketValue { return 101; };
    a.localPort = [](SocketValue) -> std::uint16_t { return 4242; };
    a.waitAnyReadable = [](const std::vector<SocketValue>& sockets, std::uint32_t, std::vector<bool>& ready) {
        ready.assign(sockets.size(), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 0;
    };
    a.setReceiveTimeout = [](SocketValue, std::uint32_t) { return true; };
    a.setSendTimeout = [](SocketValue, std::uint32_t) { return true; };
    a.setNoDelay = [](SocketValue) { return true; };
    a.receive = [](SocketValue, void* buffer, std::size_t size) -> std::int64_t {
        std::lock_guard guard(connection.lock);
        const std::size_t n = std::min({size, connection.piece, connection.inbound.size() - connection.at});
        std::memcpy(buffer, connection.inbound.data() + connection.at, n);
        connection.at += n;
        return static_cast<std::int64_t>(n);  // 0 at the end: the peer closed
    };
    a.send = [](SocketValue, const void* data, std::size_t size) -> std::int64_t {
        std::lock_guard guard(connection.lock);
        connection.sent.append(static_cast<const char*>(data), size);
        return static_cast<std::int64_t>(size);
    };
    a.shutdownSend = [](SocketValue) {};
    a.shutdownBoth = [](SocketValue) {};
    a.close = [](SocketValue) {};
    return a;
}

bool changes(Op op) {
    return op == Op::Write || op == Op::Create || op == Op::Rename || op == Op::Delete || op == Op::Touch ||
           op == Op::SetSize;
}

// The drive of one input, behind a table that checks every request it is handed.
struct CheckedDrive : Backend {
    testing::FakeDrive* drive = nullptr;
    std::future<Result> call(Request request) override {
        if (request.share != "s1" && request.share != "s2") std::abort();
        if (request.share == "s2" && changes(request.op)) std::abort();
        if (!request.path.empty() && !isValidDrivePath(request.path)) std::abort();
        if (request.op == Op::Rename && !isValidDrivePath(request.to)) std::abort();
        return drive->call(std::move(request));
    }
};
CheckedDrive checked;

LoopbackDavServer& server() {
    static const LoopbackSocketAccess table = socketTable();
    // Made once and never destroyed: its accept thread idles between inputs.
    static LoopbackDavServer* made = [] {
        // Drive events go nowhere: the operational log is not this target's.
        auto* s = new LoopbackDavServer(checked, 1000, table, sharedDavPlatformAccess(), sharedCryptoAccess(),
                                        [](const std::vector<OperationalEventValue>&) {});
        s->setShare(kWritable, DavShare{"s1", false});
        s->setShare(kReadOnly, DavShare{"s2", true});
        s->start();
        return s;
    }();
    return *made;
}

void lineParsers(std::string_view line) {
    const DavTarget target = parseDavTarget(line);
    if (target.valid && !target.root) {
        const DavTarget again = parseDavTarget(davHref(target.shareToken, target.path, false));
        if (!again.valid || again.root || again.shareToken != target.shareToken || again.path != target.path)
            std::abort();
    }
    const std::size_t colon = line.find(": ");
    for (std::string_view text : {line, colon == std::string_view::npos ? std::string_view() : line.substr(colon + 2)}) {
        const std::optional<std::int64_t> ms = parseHttpDatePortable(text);
        if (!ms) continue;
        if (*ms < 0 || *ms > kLastDateMs || *ms % 1000 != 0 || parseHttpDatePortable(httpDate(*ms)) != ms) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    testing::FakeDrive drive;
    drive.put("a.txt", std::string(1000, 'a'), 784111777000);
    drive.mkdir("d");
    drive.put("d/b.bin", "0123456789");
    drive.mkdir("d/e");
    drive.put("d/\xc3\xa9t\xc3\xa9.txt", "summer");
    checked.drive = &drive;
    {
        std::lock_guard guard(connection.lock);
        connection.inbound.assign(stream);
        connection.at = 0;
        connection.piece = data[0] == 0 ? 65536 : data[0];
        connection.sent.clear();
    }
    server().serve(kConnection);
    {
        std::lock_guard guard(connection.lock);
        if (!connection.sent.empty() && connection.sent.compare(0, 9, "HTTP/1.1 ") != 0) std::abort();
    }
    std::size_t start = 0;
    while (start < stream.size()) {
        const std::size_t end = stream.find("\r\n", start);
        lineParsers(stream.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    return 0;
}
