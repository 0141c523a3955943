// The USB/IP server, the usb-v1 relay and the simulated controller against real peers: Debian's
// usbip, the Python USB/IP client (tools/usbip_client.py) and the test broker's scripted usb-v1
// client (tools/test_broker_usb.py).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/platform/build_dirs_testing.h"
#include "transport/linux/loopback_broker_testing.h"
#include "foundation/text/json.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/loopback/loopback_socket.h"
#include "foundation/loopback/linux/loopback_flood_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "usb/usb_controller.h"
#include "usb/usb_controller_interface.h"
#include "usb/usb_game_mouse.h"
#include "usb/usb_redirection_session.h"
#include "usb/usb_testing.h"
#include "usb/usbip_server.h"

namespace host::usb {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";

std::string tool(const char* name) { return std::string(ZORVANE_SOURCE_DIR) + "/tools/" + name; }

Json runClient(std::uint16_t port, const std::vector<std::string>& steps, const std::string& busId = "1-1") {
    std::vector<std::string> args = {tool("usbip_client.py"), "--port", std::to_string(port), "--busid", busId};
    args.insert(args.end(), steps.begin(), steps.end());
    const ProgramRun run = runProgram("/usr/bin/python3", args, {}, 60s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    try {
        return parseControlJson(run.out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << ": " << run.out << run.err;
        return Json();
    }
}

int connectLoopback(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval wait{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return s;
}

// Bytes until the server closes the connection (or 10 s pass).
std::string drain(int s) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

double number(const Json& value, const char* name) { return jsonNumber(&jsonMember(&value, name), -1); }

constexpr char kUsbip[] = "/usr/sbin/usbip";

ProgramRun runUsbip(std::uint16_t port, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"--tcp-port", std::to_string(port)};
    args.insert(args.end(), command.begin(), command.end());
    return runProgram(kUsbip, args, {}, 30s);
}

// usbip attach checks the import reply, then opens the kernel's virtual host controller
// (vhci_hcd), which a machine without that module lacks: an attach that got past the reply
// fails only there, and its messages name the controller, never the reply.
void expectAttachReachedTheController(const ProgramRun& run) {
    const std::string said = run.out + run.err;
    if (run.exitCode == 0) return;
    EXPECT_NE(said.find("vhci"), std::string::npos) << said;
    for (const char* refusal : {"mismatch", "Attach Request", "different busid", "query"})
        EXPECT_EQ(said.find(refusal), std::string::npos) << said;
}

// The server's accepted connections on `port`: rows whose local end is the port and that a
// process holds (a connection still waiting in the listen queue has no owner yet).
std::size_t acceptedConnections(std::uint16_t port) {
    std::vector<TcpOwnerRow> rows;
    if (!linuxLoopbackSocketAccess().connections(rows)) return 0;
    std::size_t count = 0;
    for (const TcpOwnerRow& row : rows) count += row.local.port == port && row.remote.port != 0 && row.processId != 0;
    return count;
}

std::vector<Json> readLog(const std::filesystem::path& path) {
    std::vector<Json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        try {
            out.push_back(parseControlJson(line));
        } catch (...) {
        }
    }
    return out;
}

// Waits (bounded) until the log holds an entry the predicate accepts.
bool waitForLog(const std::filesystem::path& path, const std::function<bool(const Json&)>& accept) {
    for (int i = 0; i < 300; ++i) {
        for (const Json& e : readLog(path))
            if (accept(e)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool textLogged(const std::filesystem::path& path, const std::string& text) {
    return waitForLog(path, [&](const Json& e) { return jsonString(&jsonMember(&e, "text")) == text; });
}

// ---- The server on its own ----

// Another user's connect flood: the controller's own connections (this process stands for the
// System process here) are still answered, during the flood and after it.
TEST(UsbIpServerFlood, SystemPeerIsAnsweredThroughAnotherUsersConnectFlood) {
    testing::CoreHarness h;
    h.makeReady(testing::readyMessage("session-1"));
    const UsbIpSocketAccess sockets = platformUsbIpSocketAccess();
    UsbIpServer server{sockets, {}};
    const std::uint16_t port = server.start(&h.core(), UsbIpServer::systemPeerOnly(sockets));
    ASSERT_NE(port, 0);
    const std::string devlist("\x01\x11\x80\x05\0\0\0\0", 8);
    const host::testing::FloodRun run = host::testing::floodWhileAsking(port, [&] {
        // The reply's head: version, code, status and the device count.
        return host::testing::timedExchange(
            port, devlist, false, [](const std::string& got, bool) { return got.size() >= 12; },
            host::testing::kFloodAnswerLimitMs);
    });
    host::testing::expectAnsweredThroughFlood(run);
    server.stop();
}

class UsbIpServerE2e : public ::testing::Test {
protected:
    void SetUp() override {
        h.makeReady(testing::readyMessage("session-1"));
        ASSERT_FALSE(h.attachAndImport(1, testing::bulkDevice()).empty());  // "1-1", imported here
        ASSERT_EQ(h.core().attach(testing::attachMessage(2, testing::bulkDevice())), UsbVerdict::Taken);
        ASSERT_TRUE(h.waitAttached(2));  // "1-2" waits for its import over TCP
        port = server.start(&h.core(), [](SocketValue, LoopbackOwnerBatch*) { return true; });
        ASSERT_NE(port, 0);
    }
    testing::CoreHarness h;
    UsbIpServer server{platformUsbIpSocketAccess(), {}};
    std::uint16_t port = 0;
};

TEST_F(UsbIpServerE2e, UsbipListsNoExportedDevices) {
    if (!std::filesystem::exists(kUsbip)) GTEST_SKIP() << "Debian's usbip is not installed (" << kUsbip << ")";
    const ProgramRun run = runUsbip(port, {"list", "-r", "127.0.0.1"});
    ASSERT_TRUE(run.started);
    // The server has no export table: the list is empty, whatever is attached.
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("no exportable devices found on 127.0.0.1"), std::string::npos)
        << run.out << run.err;

    const Json result = runClient(port, {"devlist"}, "9-9");
    const Json& list = jsonMember(&result, "devlist");
    EXPECT_EQ(number(list, "version"), 0x0111);
    EXPECT_EQ(number(list, "code"), 5);
    EXPECT_EQ(number(list, "count"), 0);
    EXPECT_TRUE(jsonBool(&jsonMember(&list, "closed"), false));
    EXPECT_EQ(number(jsonMember(&result, "import"), "status"), 4) << "an unknown bus id";
}

TEST_F(UsbIpServerE2e, UsbipAttachTakesTheImportReply) {
    if (!std::filesystem::exists(kUsbip)) GTEST_SKIP() << "Debian's usbip is not installed (" << kUsbip << ")";
    const ProgramRun run = runUsbip(port, {"attach", "-r", "127.0.0.1", "-b", "1-2"});
    ASSERT_TRUE(run.started);
    expectAttachReachedTheController(run);
}

TEST_F(UsbIpServerE2e, MalformedInputClosesTheConnection) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;
    };
    const std::string noNul = std::string("\x01\x11\x80\x03\0\0\0\0", 8) + std::string(32, 'x');
    const Case cases[] = {
        {"version 0x0106", std::string("\x01\x06\x80\x05\0\0\0\0", 8), ""},
        {"unknown code", std::string("\x01\x11\x80\x07\0\0\0\0", 8), ""},
        {"bus id without NUL", noNul, std::string("\x01\x11\x00\x03\0\0\0\x04", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int s = connectLoopback(port);
        ASSERT_EQ(::send(s, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
        EXPECT_EQ(drain(s), c.answer);
        ::close(s);
    }
}

TEST_F(UsbIpServerE2e, ImportAnOutTooLargeAndTheSeventeenthConnection) {
    // The waiting device imports (320-byte reply); an OUT of 4 MiB + 1 closes the connection before
    // any data is read, and the device leaves the session; a second import of it is refused.
    const std::string tooLarge = "raw:00000001000000010001000200000000000000010000000000400001" + std::string(40, '0');
    Json result = runClient(port, {tooLarge}, "1-2");
    EXPECT_EQ(number(jsonMember(&result, "import"), "bytes"), 320);
    EXPECT_EQ(number(jsonMember(&result, "import"), "version"), 0x0111);
    EXPECT_EQ(number(jsonMember(&result, "import"), "code"), 3);
    EXPECT_EQ(number(jsonMember(&result, "import"), "status"), 0);
    EXPECT_TRUE(jsonMember(&jsonMember(&result, "import"), "rejected").isNull()) << serializeJson(&result);
    const Json& raw = std::get<JsonArray>(jsonMember(&result, "steps")).at(0);
    EXPECT_TRUE(jsonBool(&jsonMember(&raw, "closed"), false)) << serializeJson(&result);
    bool detached = false;
    for (int i = 0; i < 200 && !detached; ++i) {
        for (const std::string& t : h.texts())
            detached |= t == R"({"type":"usb.detach","device":2,"reason":"usb_vm_detached"})";
        if (!detached) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(detached);
    result = runClient(port, {}, "1-2");
    EXPECT_EQ(number(jsonMember(&result, "import"), "version"), 0x0111);
    EXPECT_EQ(number(jsonMember(&result, "import"), "code"), 3);
    EXPECT_EQ(number(jsonMember(&result, "import"), "status"), 4);

    std::vector<int> open;
    for (int i = 0; i < 16; ++i) open.push_back(connectLoopback(port));
    // The accept thread must hold all sixteen before the seventeenth arrives.
    bool held = false;
    for (int i = 0; i < 600 && !held; ++i) {
        held = acceptedConnections(port) == 16;
        if (!held) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(held) << acceptedConnections(port) << " accepted";
    const int extra = connectLoopback(port);
    EXPECT_EQ(drain(extra), "");
    ::close(extra);
    for (int s : open) ::close(s);
}

// A server that answers every import request with one reply and closes, so that Debian's usbip
// and the Python client can be shown the same bytes.
class OneReplyServer {
public:
    explicit OneReplyServer(std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 4) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~OneReplyServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port = 0;

private:
    void run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            timeval wait{10, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char request[40];
            std::size_t got = 0;
            while (got < sizeof request) {
                const ssize_t n = ::recv(c, request + got, sizeof request - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got == sizeof request) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    std::string reply_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An import reply (header and device record), written here byte by byte.
std::string importReply(std::uint16_t version, std::uint16_t code, const std::string& busId) {
    std::string r;
    const auto put = [&r](std::uint32_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) r.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    put(version, 2);
    put(code, 2);
    put(0, 4);
    r += std::string("/Zorvane/usb/") + busId;
    r.resize(8 + 256, '\0');
    r += busId;
    r.resize(8 + 256 + 32, '\0');
    put(1, 4);       // bus number
    put(2, 4);       // device number
    put(3, 4);       // high speed
    put(0x1209, 2);  // idVendor
    put(0x0001, 2);  // idProduct
    put(0x0100, 2);  // bcdDevice
    for (const std::uint32_t byte : {0xFF, 0, 0, 1, 1, 1}) put(byte, 1);
    return r;
}

TEST(UsbipImportReply, ThePythonClientRefusesWhatUsbipRefuses) {
    if (!std::filesystem::exists(kUsbip)) GTEST_SKIP() << "Debian's usbip is not installed (" << kUsbip << ")";
    struct Case {
        const char* name;
        std::string reply;
        const char* usbipSays;  // empty: usbip takes the reply
        const char* clientSays;
    };
    const Case cases[] = {
        {"a good reply", importReply(0x0111, 0x0003, "1-1"), "", ""},
        {"version 0x0106", importReply(0x0106, 0x0003, "1-1"), "version mismatch", "version 0x0106"},
        {"the device list's code", importReply(0x0111, 0x0005, "1-1"), "Unexpected response", "code 0x0005"},
        {"the request's code", importReply(0x0111, 0x8003, "1-1"), "Unexpected response", "code 0x8003"},
        {"another bus id", importReply(0x0111, 0x0003, "1-9"), "different busid", "bus id 1-9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneReplyServer server(c.reply);
        ASSERT_NE(server.port, 0);
        const ProgramRun run = runUsbip(server.port, {"attach", "-r", "127.0.0.1", "-b", "1-1"});
        ASSERT_TRUE(run.started);
        if (*c.usbipSays == '\0') {
            expectAttachReachedTheController(run);
        } else {
            EXPECT_NE(run.exitCode, 0);
            EXPECT_NE((run.out + run.err).find(c.usbipSays), std::string::npos) << run.out << run.err;
        }
        // After a refused reply the step must not run (it would meet the closed connection).
        const bool refused = *c.clientSays != '\0';
        const Json result = runClient(server.port, refused ? std::vector<std::string>{"descriptor:1:0:18"}
                                                           : std::vector<std::string>{});
        EXPECT_EQ(jsonString(&jsonMember(&jsonMember(&result, "import"), "rejected")), c.clientSays)
            << serializeJson(&result);
        EXPECT_TRUE(jsonMember(&result, "error").isNull()) << serializeJson(&result);
    }
}

TEST(UsbIpServerAccess, OnlyTheSystemProcessIsAdmitted) {
    testing::CoreHarness h;
    std::vector<UsbEventValues> events;
    std::mutex mutex;
    UsbIpServer server(platformUsbIpSocketAccess(), [&](const UsbEventValues& v) {
        std::lock_guard guard(mutex);
        events.push_back(v);
    });
    UsbIpSocketAccess sockets = platformUsbIpSocketAccess();
    sockets.systemProcessId = [] { return std::uint32_t{4}; };
    const std::uint16_t port = server.start(&h.core(), UsbIpServer::systemPeerOnly(sockets));
    ASSERT_NE(port, 0);
    const int s = connectLoopback(port);
    EXPECT_EQ(drain(s), "");
    ::close(s);
    server.stop();
    std::lock_guard guard(mutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(testing::eventValue(events[0], "stage"), 16);
    EXPECT_EQ(testing::eventValue(events[0], "error"), 1);
    // The Linux lookup finds this process for a connection it holds both ends of.
    UsbIpServer own(platformUsbIpSocketAccess(), {});
    const std::uint16_t ownPort = own.start(&h.core(), UsbIpServer::systemPeerOnly(platformUsbIpSocketAccess()));
    const int t = connectLoopback(ownPort);
    const std::string devlist("\x01\x11\x80\x05\0\0\0\0", 8);
    ::send(t, devlist.data(), devlist.size(), 0);
    EXPECT_EQ(drain(t).size(), 12u);
    ::close(t);
}

// ---- Through the relay ----

struct RelayFixture {
    explicit RelayFixture(const std::string& script)
        : log(root.path() / "usb.jsonl"),
          broker("test_broker.py", {"--plain", "--health", "http-profile", "--usb-log", log.string(), "--usb-script",
                                    script, "--lifetime", "120"}) {}

    Credentials credentials() const {
        Credentials c;
        c.origin = toWide(broker.origin());
        c.httpConsentOrigin = c.origin;
        c.token = kToken;
        return c;
    }
    std::string url(const std::string& session) const {
        return "ws://127.0.0.1:" + std::to_string(broker.port()) + "/api/v1/hosts/sessions/" + session + "/usb";
    }

    ScopedLinuxRoot root;
    std::filesystem::path log;
    host::testing::LoopbackBroker broker;
};

struct Attachments {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint16_t port = 0;
    std::vector<std::string> busIds;

    bool waitFor(std::size_t count) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, 30s, [&] { return busIds.size() >= count; });
    }
};

UsbRedirectionOptions fakeOptions(Attachments& attachments) {
    UsbRedirectionOptions o;
    o.driver.platformSupported = o.driver.packagePresent = o.driver.packageTrusted = [] { return true; };
    o.driver.controllerStatus = [] { return 1; };
    o.driver.installDriver = [](bool&) { return std::uint32_t{0}; };
    o.driver.protectController = o.driver.controllerProtected = [] { return true; };
    o.driver.detachStaleDevices = [] { return 0; };
    o.driver.adoptController = [] { return 1; };
    o.attachDevice = [&attachments](const std::string& host, std::uint16_t port, const std::string& busId) {
        EXPECT_EQ(host, "127.0.0.1");
        std::lock_guard guard(attachments.mutex);
        attachments.port = port;
        attachments.busIds.push_back(busId);
        attachments.changed.notify_all();
        return static_cast<int>(attachments.busIds.size());
    };
    o.detachDevice = [](int) {};
    o.resetController = [] {};
    o.deviceState = [](std::uint16_t, std::uint16_t) { return UsbVmState{2, 0}; };
    o.serverAccess = [](SocketValue, LoopbackOwnerBatch*) { return true; };
    return o;
}

UsbRedirectionEnvironment testEnvironment() {
    UsbRedirectionEnvironment e = nativeUsbRedirectionEnvironment();
    e.events = {};
    return e;
}

TEST(UsbRedirectionE2e, PythonClientMovesBulkDataThroughTheRelay) {
    RelayFixture f(R"({"devices":["bulk"],"holdLength":4242})");
    ASSERT_NE(f.broker.port(), 0);
    Attachments attachments;
    UsbRedirection redirection(testEnvironment());
    redirection.start(f.credentials(), "sess-1", f.url("sess-1"), Grant{}, fakeOptions(attachments));
    ASSERT_TRUE(attachments.waitFor(1));
    EXPECT_EQ(attachments.busIds[0], "1-1");

    const Json result = runClient(attachments.port, {"descriptor:1:0:18", "descriptor:2:0:9", "descriptor:2:0:32",
                                                     "bulk-in:1:600000", "control:0:5:3:0", "unlink-in:1:4242",
                                                     "bulk-out:1:1000", "bulk-in:1:1000"});
    const Json& imported = jsonMember(&result, "import");
    EXPECT_EQ(number(imported, "bytes"), 320);
    EXPECT_EQ(number(imported, "version"), 0x0111);
    EXPECT_EQ(number(imported, "code"), 3);
    EXPECT_EQ(jsonString(&jsonMember(&imported, "busid")), "1-1");
    EXPECT_EQ(jsonString(&jsonMember(&imported, "path")), "/Zorvane/usb/1-1");
    EXPECT_EQ(number(imported, "idVendor"), 0x1209);
    EXPECT_EQ(number(imported, "speed"), 3);
    const Json& steps = jsonMember(&result, "steps");
    ASSERT_TRUE(steps.isArray()) << serializeJson(&result);
    const JsonArray& s = std::get<JsonArray>(steps);
    ASSERT_EQ(s.size(), 8u) << serializeJson(&result);
    EXPECT_EQ(jsonString(&jsonMember(&s[0], "head")), "12010002000000400912b0b0000101020301");
    EXPECT_EQ(number(s[1], "actual"), 9);
    EXPECT_EQ(number(s[2], "actual"), 32);
    EXPECT_EQ(number(s[3], "status"), 0);
    EXPECT_EQ(number(s[3], "actual"), 600000);
    EXPECT_EQ(number(s[4], "status"), -32) << "SET_ADDRESS";
    EXPECT_EQ(number(s[5], "command"), 4);
    EXPECT_EQ(number(s[5], "status"), -104);
    EXPECT_EQ(number(s[6], "actual"), 1000);
    EXPECT_EQ(number(s[7], "actual"), 1000);

    // What the client's device saw: three chunks, and never the requests the host answers.
    std::vector<double> inChunks;
    for (const Json& e : readLog(f.log)) {
        if (jsonString(&jsonMember(&e, "event")) != "submit") continue;
        const std::string setup = jsonString(&jsonMember(&e, "setup"));
        EXPECT_NE(setup, "8006000200000900") << "configuration wLength 9 reached the client";
        EXPECT_NE(setup.substr(0, 4), "0005") << "SET_ADDRESS reached the client";
        if (number(e, "endpoint") == 0x81 && number(e, "length") != 4242 && number(e, "length") != 1000)
            inChunks.push_back(number(e, "length"));
    }
    EXPECT_EQ(inChunks, (std::vector<double>{262144, 262144, 75712}));
    EXPECT_TRUE(textLogged(f.log, R"({"type":"usb.status","state":"ready"})"));
    EXPECT_TRUE(textLogged(f.log, R"({"type":"usb.attached","device":1})"));
    // The client's connection ended: the device is gone from the session.
    EXPECT_TRUE(textLogged(f.log, R"({"type":"usb.detach","device":1,"reason":"usb_vm_detached"})"));
    redirection.stop();
    EXPECT_TRUE(redirection.ended());
}

TEST(UsbRedirectionE2e, ProtocolViolationsEndTheSession) {
    struct Case {
        const char* name;
        std::string script;
    };
    const Case cases[] = {
        {"attach before ready", R"({"devices":["bulk"],"attachFirst":true})"},
        {"another session id", R"({"sessionId":"other"})"},
        {"a limit out of range", R"({"limits":{"maxDevices":17}})"},
        {"usb.error", R"({"devices":[],"extra":["{\"type\":\"usb.error\"}"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture f(c.script);
        Attachments attachments;
        UsbRedirection redirection(testEnvironment());
        redirection.start(f.credentials(), "sess-2", f.url("sess-2"), Grant{}, fakeOptions(attachments));
        bool ended = false;
        for (int i = 0; i < 300 && !ended; ++i) {
            ended = redirection.ended();
            if (!ended) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(ended);
        EXPECT_TRUE(waitForLog(f.log, [](const Json& e) { return jsonString(&jsonMember(&e, "event")) == "closed"; }));
        redirection.stop();
    }
}

// Once the session is ready, each odd message of the client ends only itself: an attach with
// another speed is answered "usb.rejected", a frame for a frame id not in flight detaches its
// device, texts that cannot be read or are past the relay's 65000 bytes and frames too short
// for their header are dropped. The redirection goes on and the first device still moves data.
TEST(UsbRedirectionE2e, OddMessagesOfTheClientEndOnlyThemselves) {
    const std::string descriptors = encodeBase64(testing::bulkDevice());
    // The frame layout written out: kind 2 (return), device 2, endpoint 0x81, type 2 (bulk),
    // frame id 0x7FFFFFF0 (never sent), length 0, status 0, a zero setup.
    const std::string notInFlight = "02028102f0ffff7f00000000000000000000000000000000";
    const Json script(JsonObject{
        {"devices", Json(JsonArray{Json("bulk"), Json("bulk")})},
        {"extra", Json(JsonArray{
                      Json(R"({"type":"usb.attach","device":9,"speed":"super","descriptors":")" + descriptors + "\"}"),
                      Json("{"),
                      Json(R"({"type":"usb.ready","sessionId":"sess-5","protocol":"usb-v1","limits":{"maxUrbBytes":4096,)"
                           R"("windowBytes":4096,"maxInFlight":1,"maxDevices":1,"maxAttaches":1}})"),
                      Json(R"({"type":"usb.detach","device":0,"reason":"usb_user_stopped"})"),
                      Json(R"({"type":"usb.detach","device":1,"reason":")" + std::string(70000, 'x') + "\"}"),
                  })},
        {"extraFrames", Json(JsonArray{Json(notInFlight), Json("00112233445566778899")})},
    });
    RelayFixture f(serializeJson(&script));
    ASSERT_NE(f.broker.port(), 0);
    Attachments attachments;
    UsbRedirection redirection(testEnvironment());
    redirection.start(f.credentials(), "sess-5", f.url("sess-5"), Grant{}, fakeOptions(attachments));
    ASSERT_TRUE(attachments.waitFor(1));

    EXPECT_TRUE(textLogged(f.log, R"({"type":"usb.rejected","device":9,"reason":"usb_descriptor_invalid"})"));
    EXPECT_TRUE(textLogged(f.log, R"({"type":"usb.detach","device":2,"reason":"usb_device_error"})"));
    bool counted = false;
    for (int i = 0; i < 600 && !counted && !redirection.ended(); ++i) {
        counted = redirection.refusedMessages() == 6;
        if (!counted) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(counted) << redirection.refusedMessages() << " refused";
    EXPECT_FALSE(redirection.ended());

    const Json result = runClient(attachments.port, {"bulk-out:1:1000", "bulk-in:1:1000"});
    EXPECT_EQ(jsonString(&jsonMember(&jsonMember(&result, "import"), "busid")), "1-1") << serializeJson(&result);
    const Json& steps = jsonMember(&result, "steps");
    ASSERT_TRUE(steps.isArray()) << serializeJson(&result);
    ASSERT_EQ(std::get<JsonArray>(steps).size(), 2u) << serializeJson(&result);
    EXPECT_EQ(number(std::get<JsonArray>(steps)[0], "actual"), 1000);
    EXPECT_EQ(number(std::get<JsonArray>(steps)[1], "actual"), 1000);
    EXPECT_EQ(redirection.refusedMessages(), 6u);
    redirection.stop();
    EXPECT_TRUE(redirection.ended());
}

TEST(UsbRedirection, InboundQueueIsBoundedAndTheRelayUrlChecked) {
    UsbRedirection redirection(testEnvironment());
    for (int i = 0; i < 512; ++i) redirection.enqueueInbound(true, {'{', '}'});
    EXPECT_FALSE(redirection.inboundClosed());
    redirection.enqueueInbound(true, {'{', '}'});
    EXPECT_TRUE(redirection.inboundClosed()) << "the 513th message";

    Credentials c;
    c.origin = u"http://127.0.0.1:9";
    c.httpConsentOrigin = c.origin;
    c.token = kToken;
    Attachments attachments;
    for (const char* url : {"ws://127.0.0.1:9/api/v1/hosts/sessions/other/usb", "ws://127.0.0.2:9/api/v1/hosts/sessions/s/usb",
                            "wss://127.0.0.1:9/api/v1/hosts/sessions/s/usb", "ws://127.0.0.1:10/api/v1/hosts/sessions/s/usb"}) {
        SCOPED_TRACE(url);
        try {
            redirection.start(c, "s", url, Grant{}, fakeOptions(attachments));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid USB relay URL");
        }
        EXPECT_TRUE(redirection.ended());
    }
}

TEST(ParseUsbOptions, OnlyAStreamSessionsOwnRelay) {
    const auto start = [](const std::string& mode, const std::string& url) {
        return Json(JsonObject{{"usbProtocol", Json("usb-v1")}, {"mode", Json(mode)}, {"usbUrl", Json(url)}});
    };
    const std::string good = "wss://broker.example/api/v1/hosts/sessions/s1/usb";
    EXPECT_EQ(parseUsbOptions(start("stream", good), "s1"), good);
    EXPECT_EQ(parseUsbOptions(start("rdp", good), "s1"), "");
    EXPECT_EQ(parseUsbOptions(start("stream", good), ""), "");
    EXPECT_EQ(parseUsbOptions(start("stream", good), "s2"), "");
    const std::string long513 = "wss://broker.example/api/v1/hosts/sessions/s1/usb?" + std::string(513 - good.size() - 1, 'a');
    EXPECT_EQ(parseUsbOptions(start("stream", long513), "s1"), "");
}

TEST(UsbCapabilityField, CachedForAMinute) {
    int checks = 0;
    bool present = false;
    DriverAccess driver;
    driver.platformSupported = [&] {
        ++checks;
        return true;
    };
    driver.packagePresent = [&] { return present; };
    const std::int64_t base = 1'000'000'000'000;
    EXPECT_EQ(usbCapabilityField(driver, base), "");
    present = true;
    EXPECT_EQ(usbCapabilityField(driver, base + 59999), "") << "within 60 s the answer is reused";
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(usbCapabilityField(driver, base + 60000), ",\"usbProtocol\":\"usb-v1\"");
    driver.platformSupported = [&] {
        ++checks;
        return false;
    };
    EXPECT_EQ(usbCapabilityField(driver, base + 120000), "") << "an unsupported platform offers nothing";
}

// ---- The simulated controller ----

TEST(UsbRedirectionE2e, SimulatedControllerImportsTheGameMouse) {
    RelayFixture f(R"({"devices":["mouse"],"mouseReports":3})");
    ASSERT_NE(f.broker.port(), 0);
    const std::string guid = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
    f.root.writeFile("machine/devices.json",
                     R"({"nodes":[{"instanceId":"ROOT\\USB\\0000","hardwareIds":["ROOT\\USBIP_WIN2\\UDE"],"present":true,)"
                     R"("started":true,"problem":0,"interfaces":[{"class":")" + guid + R"(","path":"\\\\?\\ROOT#USB#0000#)" +
                         guid + R"("}]}]})");
    f.root.writeFile("machine/registry.json",
                     R"({"keys":{"HKLM\\SOFTWARE\\Zorvane\\Host\\Usb":{"Instance":{"type":"REG_SZ","data":"ROOT\\USB\\0000"}},)"
                     R"("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion":{"CurrentMajorVersionNumber":{"type":"REG_DWORD","data":10},)"
                     R"("CurrentBuildNumber":{"type":"REG_SZ","data":"19045"}},)"
                     R"("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions":{"ProductType":{"type":"REG_SZ","data":"WinNT"}}}})");
    for (const char* name : {"usbip2_ude.inf", "usbip2_ude.sys", "usbip2_ude.cat", "usbip2_filter.inf", "usbip2_filter.sys",
                             "usbip2_filter.cat"})
        f.root.writeFile(std::string("ProgramFiles/Zorvane/Host/usb-driver/") + name, name);

    const UsbSystemAccess system = linuxUsbSystemAccess();
    EXPECT_EQ(usbControllerState(system), kOwnerStarted);
    UsbRedirectionOptions options = nativeUsbRedirectionOptions();
    // The shipped pins are empty; everything else is the native path of the simulated machine.
    options.driver.packageTrusted = [] { return true; };
    UsbRedirection redirection(testEnvironment());
    redirection.start(f.credentials(), "sess-3", f.url("sess-3"), Grant{}, std::move(options));

    EXPECT_TRUE(textLogged(f.log, R"({"type":"usb.status","state":"ready"})"));
    EXPECT_TRUE(textLogged(f.log, R"({"type":"usb.attached","device":1})"));
    // The simulated USB stack enumerated the device through the host's own answers and started it.
    bool started = false;
    for (int i = 0; i < 300 && !started; ++i) {
        started = usbDeviceState(system, 0x1209, 0x0001).presence == 2;
        if (!started) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(importedUsbPorts(system), std::vector<int>{1});
    EXPECT_TRUE(isUsbControllerProtected(system)) << "the preparation protected the interface";
    redirection.stop();
    // Closing plugged the device out and reset the controller.
    EXPECT_TRUE(importedUsbPorts(system).empty());
    EXPECT_EQ(usbDeviceState(system, 0x1209, 0x0001).presence, 0u);
}

TEST(UsbDriverCheck, StartCheckPlugsOutStalePorts) {
    ScopedLinuxRoot root;
    const std::string guid = "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
    root.writeFile("machine/devices.json",
                   R"({"nodes":[{"instanceId":"ROOT\\USB\\0000","hardwareIds":["ROOT\\USBIP_WIN2\\UDE"],"started":true,)"
                   R"("ports":[2,5],"interfaces":[{"class":")" + guid + R"(","path":"p"}]}]})");
    root.writeFile("machine/registry.json",
                   R"({"keys":{"HKLM\\SOFTWARE\\Zorvane\\Host\\Usb":{"Instance":{"type":"REG_SZ","data":"ROOT\\USB\\0000"}}}})");
    std::vector<UsbEventValues> events;
    checkUsbDriverAtStart(linuxUsbSystemAccess(), [&](const UsbEventValues& v) { events.push_back(v); });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(testing::eventValue(events[0], "stage"), 21);
    EXPECT_EQ(testing::eventValue(events[0], "expected"), 2);
    EXPECT_TRUE(importedUsbPorts(linuxUsbSystemAccess()).empty());
}

}  // namespace
}  // namespace host::usb
