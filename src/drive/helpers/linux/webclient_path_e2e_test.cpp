// The WebClient path end to end on the simulated machine: a drive session whose client is this
// test, the loopback WebDAV server, the simulated WebClient service (tools/simulated_webclient.py)
// and the real ZorvaneHost "--drive-mount" in alice's session. A program of the session reads a
// client file through the mapped drive, as the redirector fetches it; curl, another local
// process, is refused on the same URL.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "drive/drive_redirection.h"
#include "drive/drive_testing.h"
#include "drive/helpers/drive_mount.h"
#include "drive/helpers/drive_availability.h"
#include "drive/helpers/user_helper.h"
#include "drive/helpers/webclient_mounter.h"
#include "drive/helpers/webclient_service.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace host::drive {
namespace {

using namespace testing;

const std::string kLabels = "HKCU\\" + toUtf8(kMountPointsKey);
const std::string kHello = "hello from the client's folder\n";

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The client's side of the drive channel: both shares hold one file, "hello.txt".
class ShareClient {
public:
    explicit ShareClient(std::shared_ptr<FakeLink::Shared> link) : link_(std::move(link)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ShareClient() {
        stop_ = true;
        thread_.join();
    }

private:
    void serve() {
        std::size_t seen = 0;
        while (!stop_) {
            const std::vector<std::string> sent = sentTexts(*link_);
            for (; seen < sent.size(); ++seen) answer(sent[seen]);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void answer(const std::string& text) {
        const Json message = parseControlJson(text);
        if (jsonString(&jsonMember(&message, "type")) != "drive.request") return;
        const std::string id = std::to_string(static_cast<std::uint32_t>(jsonNumber(&jsonMember(&message, "id"), 0)));
        const std::string op = jsonString(&jsonMember(&message, "op"));
        const std::string path = jsonString(&jsonMember(&message, "path"));
        const std::string file = R"({"name":"hello.txt","dir":false,"size":)" + std::to_string(kHello.size()) +
                                 R"(,"modified":1700000000000,"created":1700000000000,"readOnly":false})";
        if (op == "stat" && path.empty()) {
            deliverText(*link_, R"({"type":"drive.response","id":)" + id +
                                    R"(,"ok":true,"entry":{"name":"","dir":true,"size":0,"modified":1700000000000,)"
                                    R"("created":1700000000000,"readOnly":false}})");
        } else if (op == "stat" && path == "hello.txt") {
            deliverText(*link_, R"({"type":"drive.response","id":)" + id + R"(,"ok":true,"entry":)" + file + "}");
        } else if (op == "list" && path.empty()) {
            deliverText(*link_, R"({"type":"drive.response","id":)" + id + R"(,"ok":true,"entries":[)" + file + "]}");
        } else if (op == "read" && path == "hello.txt") {
            const auto offset = static_cast<std::size_t>(jsonNumber(&jsonMember(&message, "offset"), 0));
            const auto length = static_cast<std::size_t>(jsonNumber(&jsonMember(&message, "length"), 0));
            const std::uint32_t number = static_cast<std::uint32_t>(std::stoul(id));
            std::vector<std::uint8_t> frame = {kReadDataKind, static_cast<std::uint8_t>(number),
                                               static_cast<std::uint8_t>(number >> 8),
                                               static_cast<std::uint8_t>(number >> 16),
                                               static_cast<std::uint8_t>(number >> 24)};
            if (offset < kHello.size()) {
                const std::string piece = kHello.substr(offset, length);
                frame.insert(frame.end(), piece.begin(), piece.end());
            }
            deliverBinary(*link_, frame);
        } else {
            deliverText(*link_, R"({"type":"drive.response","id":)" + id + R"(,"ok":false,"error":"drive_not_found"})");
        }
    }

    std::shared_ptr<FakeLink::Shared> link_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// WNetCancelConnection2W answers these for alice's next removals, one each.
void busyRemovals(int count) {
    updateMachineJson("wnet.json", [count](Json& wnet) {
        JsonArray queue;
        for (int i = 0; i < count; ++i) queue.emplace_back(Json(2404.0));
        std::get<JsonObject>(wnet)["cancelFailures"] = Json(JsonObject{{"alice", Json(std::move(queue))}});
        return true;
    });
}

JsonArray aliceDrives() {
    const Json wnet = readMachineJson("wnet.json");
    const Json& alice = jsonMember(&jsonMember(&wnet, "users"), "alice");
    return alice.isArray() ? std::get<JsonArray>(alice) : JsonArray{};
}

class WebClientPath : public LinuxRootTest {
protected:
    void SetUp() override {
        root.writeFile("machine/sessions.json",
                       R"({"sessions":[{"id":0,"state":"disconnected","userName":""},)"
                       R"({"id":1,"state":"active","userName":"alice","console":true}]})");
        root.writeFile("machine/services.json",
                       R"({"services":{"WebClient":{"command":["/usr/bin/python3",")" + std::string(ZORVANE_SOURCE_DIR) +
                           R"(/tools/simulated_webclient.py"],"startType":3,"state":1}}})");
        root.writeFile("machine/wnet.json", R"({"localDisks":"C"})");
        writeSimulatedRegistryValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\NetworkProvider", "Name",
                                    "REG_SZ", Json("Web Client Network"));
        webClient = platformWebClientAccess();
        redirection = makeRedirection();
    }
    // The service's own: its redirection sweeps, as it is made, what an earlier run left.
    std::unique_ptr<Redirection> makeRedirection() {
        const UserHelperStarter start =
            platformUserHelperStarter((std::filesystem::path(ZORVANE_BIN_DIR) / "ZorvaneHost").u16string());
        webClient.connections = [start](std::uint32_t session) {
            return launchUserHelperProcess(session, "{\"op\":\"connections\"}", kConnectionsHelperTimeoutMs,
                                           u"--drive-mount", start);
        };
        MountHelperRun helper = [start](std::uint32_t session, const std::string& request, std::uint32_t timeoutMs) {
            return launchUserHelperProcess(session, request, timeoutMs, u"--drive-mount", start);
        };
        RedirectionEnvironment environment = nativeRedirectionEnvironment();
        environment.events = events.sink();
        return std::make_unique<Redirection>(
            std::make_unique<FakeLink>(link),
            std::make_unique<WindowsMounter>(std::make_unique<WindowsWebClient>(webClient), std::move(helper),
                                             [](std::uint32_t, bool) {}),
            kRequestTimeoutMs, nullptr, std::move(environment));
    }
    void mapTwo(const std::string& session) {
        const std::size_t before = sentTexts(*link).size();
        redirection->start(Credentials{}, session, "wss://broker/drive", 1, false);
        deliverText(*link, R"({"type":"drive.ready","protocol":"drive-v1","sessionId":")" + session +
                               R"(","limits":{"chunkBytes":262144,"maxInFlight":8}})");
        deliverText(*link, R"({"type":"drive.shares","shares":[{"id":"a","name":"Docs","readOnly":false},)"
                           R"({"id":"b","name":"Pics","readOnly":true}]})");
        ASSERT_TRUE(eventually([&] {
            const auto sent = sentTexts(*link);
            return sent.size() >= before + 2 && sent.back().find(R"("id":"b","state":"mapped")") != std::string::npos;
        }));
        ASSERT_EQ(aliceDrives().size(), 2u);
    }
    bool hasEvent(const std::string& line) {
        const auto lines = events.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    void TearDown() override {
        redirection.reset();
        if (const std::uint32_t pid = webClient.processId(); pid != 0) {
            if (!webClient.control(false)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    std::shared_ptr<FakeLink::Shared> link = std::make_shared<FakeLink::Shared>();
    EventLog events;
    WebClientAccess webClient;
    std::unique_ptr<Redirection> redirection;
};

TEST_F(WebClientPath, TwoSharesBecomeLabelledDrivesThatServeTheClientsFilesUntilTheSessionStops) {
    ShareClient client(link);
    redirection->start(Credentials{}, "s1", "wss://broker/drive", 1, false);
    deliverText(*link,
                R"({"type":"drive.ready","protocol":"drive-v1","sessionId":"s1","limits":{"chunkBytes":262144,"maxInFlight":8}})");
    deliverText(*link, R"({"type":"drive.shares","shares":[{"id":"a","name":"Docs","readOnly":false},)"
                       R"({"id":"b","name":"Pics","readOnly":true}]})");
    ASSERT_TRUE(waitForSent(*link, R"({"type":"drive.mounted","shares":[{"id":"a","state":"mapped","letter":"Z"},)"
                                   R"({"id":"b","state":"mapped","letter":"Y"}]})"))
        << (sentTexts(*link).empty() ? std::string() : sentTexts(*link).back());
    EXPECT_EQ(queryWebClientServiceState(), 3u);

    const JsonArray drives = aliceDrives();
    ASSERT_EQ(drives.size(), 2u);
    const std::map<std::string, DriveShare> shares = redirection->shares();
    for (const Json& drive : drives) {
        const std::string remote = jsonString(&jsonMember(&drive, "remote"));
        SCOPED_TRACE(remote);
        // \\localhost@PORT\TOKEN: the share's token, and the server's port.
        ASSERT_EQ(remote.rfind("\\\\localhost@", 0), 0u);
        const std::size_t slash = remote.find('\\', 2);
        ASSERT_NE(slash, std::string::npos);
        const std::string port = remote.substr(12, slash - 12);
        const std::string token = remote.substr(slash + 1);
        bool known = false;
        for (const auto& [id, share] : shares) known = known || share.token == token;
        EXPECT_TRUE(known);
        EXPECT_TRUE(readSimulatedRegistryValue(kLabels + "\\##localhost@" + port + "#" + token, "_LabelFromReg"));
        EXPECT_EQ(run("/usr/bin/python3 " + std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_webclient.py --read '" +
                      remote + "\\hello.txt'"),
                  "200\n" + kHello);
        EXPECT_EQ(run("curl -s --max-time 20 -w '%{http_code}' http://127.0.0.1:" + port + "/" + token + "/hello.txt"),
                  "000");
    }

    redirection->stop();
    EXPECT_TRUE(aliceDrives().empty());
    EXPECT_TRUE(simulatedRegistrySubkeys(kLabels).empty());
}

// A stop that meets a busy WNet map runs the unmap again; when every run is refused the drives
// are told as left (stage 4), and the service's next start sweeps them with the real helper.
TEST_F(WebClientPath, AStopThatMeetsABusyWNetMapRetriesAndWhatItLeavesIsSweptAtTheNextStart) {
    ShareClient client(link);
    mapTwo("s1");
    busyRemovals(2);  // the first run's two removals
    redirection->stop();
    EXPECT_TRUE(aliceDrives().empty());
    EXPECT_TRUE(hasEvent("4:1:2:0:0"));
    EXPECT_TRUE(redirection->leftoverSessions().empty());

    mapTwo("s2");
    busyRemovals(2 * kMountHelperUnmapAttempts);
    redirection->stop();
    EXPECT_EQ(aliceDrives().size(), 2u);
    EXPECT_TRUE(hasEvent("4:0:2:2:0"));
    EXPECT_EQ(redirection->leftoverSessions(), (std::vector<std::uint32_t>{1}));

    // The service restarts: its new redirection finds the record and sweeps alice's session.
    redirection.reset();
    redirection = makeRedirection();
    ASSERT_TRUE(eventually([&] { return aliceDrives().empty() && redirection->leftoverSessions().empty(); }));
    EXPECT_TRUE(simulatedRegistrySubkeys(kLabels).empty());
    redirection.reset();
    EXPECT_TRUE(nativeDriveLeftoverStore().load().empty());
}

}  // namespace
}  // namespace host::drive
