// The host update end to end on the simulated machine: the Python test broker serves a signed
// release over consented http on loopback, the updater downloads, checks and stages it and
// starts it through the installer shim, which writes result.json as the setup program would; a
// new updater (the restarted service, at the new version) reports the result, the broker
// acknowledges it and the staging folder goes. A tampered installer ends in "hash_mismatch".
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"
#include "transport/credential_store.h"
#include "transport/linux/loopback_broker_testing.h"
#include "update/host_updater.h"
#include "update/release_testing.h"

namespace host {
namespace {

using testing::eventually;
using testing::kOpensslInstaller;
using testing::kOpensslInstallerSha;
using testing::kOpensslReleaseKey;
using testing::kOpensslReleaseSignature;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kInstallerName = "Zorvane-Host-1.2.3-windows-x64.exe";

// Stands in for the outer installer and the setup program: records how it was started and
// writes result.json (the setup program's format) into its working folder, the staging folder.
constexpr char kShim[] = R"(#!/usr/bin/python3
import json, os, sys
with open(os.path.join(os.environ["ZORVANE_LINUX_ROOT"], "machine", "shim-run.json"), "w") as f:
    json.dump({"argv": sys.argv[1:], "cwd": os.getcwd(), "temp": os.environ.get("TEMP"),
               "tmp": os.environ.get("TMP"),
               "protocol": os.environ.get("ZORVANE_HOST_UPDATE_RESULT_PROTOCOL")}, f)
with open("result.json.new", "w") as f:
    f.write('{"schema":1,"product":"host","version":"1.2.3","outcome":"completed","completed":6,'
            '"rebootRequired":false,"attention":false,"code":""}')
os.rename("result.json.new", "result.json")
)";

struct UpdateWorld {
    ScopedLinuxRoot root;
    fs::path downloads = root.path() / "downloads";
    std::unique_ptr<testing::LoopbackBroker> broker;
    std::mutex mutex;
    std::vector<std::string> sent;

    explicit UpdateWorld(const std::string& body) {
        fs::create_directories(downloads);
        std::ofstream(downloads / kInstallerName, std::ios::binary) << body;
        broker = std::make_unique<testing::LoopbackBroker>(
            "test_broker.py", std::vector<std::string>{"--plain", "--health", "http-profile", "--downloads",
                                                       downloads.string(), "--lifetime", "120"});
        ensureHostDataDirectories();
        Credentials credentials;
        credentials.origin = toWide(broker->origin());
        credentials.httpConsentOrigin = credentials.origin;
        credentials.hostId = "host-1";
        credentials.token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
        credentials.desktopId = "desk-1";
        saveHostCredential(credentials);
        const fs::path shim = linuxMachineFile("update-installer-shim");
        fs::create_directories(shim.parent_path());
        std::ofstream(shim) << kShim;
        ::chmod(shim.c_str(), 0755);
    }

    std::unique_ptr<HostUpdater> updater(const std::string& version) {
        HostUpdateEnvironment environment = serviceHostUpdateEnvironment(toWide(broker->origin()), [] { return false; });
        environment.version = version;
        environment.releasePublicKey = decodeReleasePublicKey(kOpensslReleaseKey);
        return std::make_unique<HostUpdater>(std::move(environment), [this](std::string text) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back(std::move(text));
        });
    }

    std::vector<std::string> states() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const std::string& text : sent) {
            const Json message = parseControlJson(text);
            out.push_back(jsonString(&jsonMember(&message, "state")) + "/" + jsonString(&jsonMember(&message, "code")));
        }
        return out;
    }

    fs::path stagingRoot() const { return root.path() / "ProgramData" / "Zorvane-Updates"; }
};

std::string start() {
    return "{\"type\":\"host.update.start\",\"requestId\":\"" + std::string(kRequestId) +
           "\",\"version\":\"1.2.3\",\"filename\":\"" + kInstallerName + "\",\"size\":100,\"sha256\":\"" +
           std::string(kOpensslInstallerSha) + "\",\"path\":\"/downloads/" + kInstallerName +
           "\",\"allowDowngrade\":false,\"disconnectSession\":false,\"signature\":\"" + std::string(kOpensslReleaseSignature) + "\"}";
}

TEST(HostUpdateEndToEnd, DownloadStageLaunchAndReportAcrossTheRestart) {
    UpdateWorld world(kOpensslInstaller);
    ASSERT_NE(world.broker->port(), 0);
    auto updater = world.updater("1.0.0");
    updater->handleStart(parseControlJson(start()));
    ASSERT_TRUE(updater->waitIdle(30s));
    EXPECT_EQ(world.states(), (std::vector<std::string>{"accepted/", "downloading/", "downloading/", "verifying/",
                                                       "installing/"}));
    // One staging folder; the shim writes its record before the result.
    std::vector<fs::path> stages(fs::directory_iterator(world.stagingRoot()), fs::directory_iterator());
    ASSERT_EQ(stages.size(), 1u);
    const fs::path stage = stages.front();
    ASSERT_TRUE(eventually([&] { return fs::exists(stage / "result.json"); }, 20s));
    std::ifstream in(linuxMachineFile("shim-run.json"));
    const Json started = parseControlJson(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(jsonString(&jsonMember(&started, "cwd")), stage.string());
    EXPECT_EQ(serializeJson(&jsonMember(&started, "argv")),
              "[" + jsonQuote((stage / kInstallerName).string()) + ",\"/ZorvaneUpdate\",\"/ZorvaneService\"]");
    EXPECT_EQ(jsonString(&jsonMember(&started, "temp")), (stage / "temp").string());
    EXPECT_EQ(jsonString(&jsonMember(&started, "tmp")), (stage / "temp").string());
    EXPECT_EQ(jsonString(&jsonMember(&started, "protocol")), "2");
    updater.reset();

    // The service comes back at the new version.
    world.sent.clear();
    auto restarted = world.updater("1.2.3");
    const std::string hello = restarted->helloMessage();
    EXPECT_NE(hello.find("\"result\":{\"requestId\":\"" + std::string(kRequestId) +
                         "\",\"state\":\"completed\",\"code\":\"\",\"version\":\"1.2.3\",\"rebootRequired\":false}"),
              std::string::npos)
        << hello;
    restarted->handleAck(parseControlJson("{\"type\":\"host.update.hello.ack\",\"protocol\":\"host-update-v1\",\"result\":\"" +
                                          std::string(kRequestId) + "\"}"));
    EXPECT_FALSE(restarted->hasPendingUpdate());
    EXPECT_FALSE(fs::exists(stage));
    EXPECT_FALSE(fs::exists(hostDataDirectory() / "private" / "host-update.json"));
}

TEST(HostUpdateEndToEnd, ATamperedInstallerLeavesNothing) {
    std::string body = kOpensslInstaller;
    body[60] = '1';
    UpdateWorld world(body);
    ASSERT_NE(world.broker->port(), 0);
    auto updater = world.updater("1.0.0");
    updater->handleStart(parseControlJson(start()));
    ASSERT_TRUE(updater->waitIdle(30s));
    EXPECT_EQ(world.states().back(), "failed/hash_mismatch");
    EXPECT_TRUE(fs::is_empty(world.stagingRoot()));
    EXPECT_FALSE(fs::exists(linuxMachineFile("shim-run.json")));
    EXPECT_FALSE(updater->hasPendingUpdate());
}

}  // namespace
}  // namespace host
