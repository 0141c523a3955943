// The whole update road on the simulated machine, as a user of the Linux build sees it: a release
// signed with openssl's own Ed25519, served by the test broker over consented http; the running
// service's updater (an older version) downloads, checks and stages it and starts it; the
// installer's shim plays the outer installer and runs the built ZorvaneHostSetup
// --service-update from the staging folder; the setup program proves its parent, runs the
// stand-in install script and writes result.json; then the control manager starts the built
// service again, which runs at the new version and reports the result on its channel until
// the broker acknowledges it.
//
// The service that starts the update is this process's updater told an older version: the
// built programs all carry the one product version, so an older service process would need a
// second build of the whole product.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/files/data_dir.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/simulated_machine_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/product_version.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"
#include "servicecontrol/service_control.h"
#include "transport/credential_store.h"
#include "transport/linux/loopback_broker_testing.h"
#include "update/host_updater.h"

namespace host {
namespace {

using testing::eventually;
using testing::fileText;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRequestId = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr std::string_view kOldVersion = "0.9.0";

// The outer installer's part: an "MZ" file cannot run here, so the shim runs in its place. It
// first puts a runnable image at the staged installer's path and runs itself again from there,
// since the setup program proves that its parent process is that staged file; then it unpacks
// the setup program and the install script into its temp folder and runs the setup program as
// its own child, as the real installer does, removes what it unpacked and records the exit code.
constexpr char kShim[] = R"(#!/bin/bash
if [ -z "$ZORVANE_SHIM_AS_INSTALLER" ]; then
  cp /bin/bash "$1.run" && mv -f "$1.run" "$1" || exit 90
  export ZORVANE_SHIM_AS_INSTALLER=1
  exec "$1" "$0" "$@"
fi
machine="$ZORVANE_LINUX_ROOT/machine"
setup="$TEMP/setup"
mkdir -p "$setup" && cp "$machine/setup-program" "$setup/ZorvaneHostSetup" && cp "$machine/setup-script" "$setup/Install.ps1" || exit 91
arguments=(--service-update)
for a in "${@:2}"; do [ "$a" = /ZorvaneDowngrade ] && arguments+=(--allow-downgrade); done
"$setup/ZorvaneHostSetup" "${arguments[@]}"
code=$?
rm -rf "$setup"
echo $code > "$machine/setup-exit.new" && mv "$machine/setup-exit.new" "$machine/setup-exit"
)";

// A key made by `openssl genpkey -algorithm ED25519`; texts signed by `openssl pkeyutl -sign -rawin`.
class OpensslReleaseKey {
public:
    explicit OpensslReleaseKey(fs::path folder) : folder_(std::move(folder)) {
        run("openssl genpkey -algorithm ED25519 -out '" + (folder_ / "release.pem").string() + "'");
        run("openssl pkey -in '" + (folder_ / "release.pem").string() + "' -pubout -outform DER -out '" +
            (folder_ / "release.der").string() + "'");
        const std::string der = fileText(folder_ / "release.der");
        if (der.size() == 44) std::memcpy(publicKey.data(), der.data() + 12, 32);
    }

    std::string sign(const std::string& text) const {
        std::ofstream(folder_ / "release.txt", std::ios::binary) << text;
        run("openssl pkeyutl -sign -rawin -inkey '" + (folder_ / "release.pem").string() + "' -in '" +
            (folder_ / "release.txt").string() + "' -out '" + (folder_ / "release.sig").string() + "'");
        const std::string signature = fileText(folder_ / "release.sig");
        return encodeBase64({reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()});
    }

    std::array<std::uint8_t, 32> publicKey{};

private:
    static void run(const std::string& command) { ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command; }
    fs::path folder_;
};

// Each road runs twice: on the root as the temporary folder gives it, and on a root deep enough
// (as under a long TMPDIR) that the setup program's pipe passes what a socket address holds.
class HostUpdateRoad : public LinuxRootTest, public ::testing::WithParamInterface<std::size_t> {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::layOutSimulatedMachine(root));
        ensureHostDataDirectories();
        fs::create_directories(downloads);
        const std::string body = "MZ" + std::string(4094, 'z');
        std::ofstream(downloads / installerName, std::ios::binary) << body;
        broker = std::make_unique<testing::LoopbackBroker>(
            "test_broker.py", std::vector<std::string>{"--plain", "--health", "http-profile", "--downloads",
                                                       downloads.string(), "--channel-log", channelLog.string(),
                                                       "--channel-stdin", "--lifetime", "240"});
        ASSERT_NE(broker->port(), 0);
        Credentials credentials;
        credentials.origin = toWide(broker->origin());
        credentials.httpConsentOrigin = credentials.origin;
        credentials.hostId = "host-1";
        credentials.token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
        credentials.desktopId = "desk-1";
        saveHostCredential(credentials);

        const fs::path machine = root.path() / "machine";
        std::ofstream(machine / "update-installer-shim") << kShim;
        ::chmod((machine / "update-installer-shim").c_str(), 0755);
        fs::copy_file(fs::path(ZORVANE_BIN_DIR) / "ZorvaneHostSetup", machine / "setup-program");
        fs::create_symlink(fs::path(ZORVANE_SOURCE_DIR) / "tools" / "fake_install_script.py",
                           machine / "install-script-interpreter");
        ::setenv("ZORVANE_FAKE_SCRIPT_LOG", (root.path() / "script-runs.jsonl").c_str(), 1);

        const std::string sha = sha256Hex(body);
        const std::string signature =
            key.sign(*releaseSignatureText("host", kProductVersion, installerName, body.size(), sha));
        start = "{\"type\":\"host.update.start\",\"requestId\":\"" + std::string(kRequestId) + "\",\"version\":\"" +
                std::string(kProductVersion) + "\",\"filename\":\"" + installerName + "\",\"size\":" +
                std::to_string(body.size()) + ",\"sha256\":\"" + sha + "\",\"path\":\"/downloads/" + installerName +
                "\",\"allowDowngrade\":false,\"disconnectSession\":false,\"signature\":\"" + signature + "\"}";
    }
    void TearDown() override { ::unsetenv("ZORVANE_FAKE_SCRIPT_LOG"); }

    void writeScript(const std::string& lines) { root.writeFile("machine/setup-script", lines); }

    // The updater of the service running at `version`; what it sends is kept.
    std::unique_ptr<HostUpdater> updater(std::string_view version) {
        HostUpdateEnvironment environment =
            serviceHostUpdateEnvironment(toWide(broker->origin()), [] { return false; });
        environment.version = std::string(version);
        environment.releasePublicKey = key.publicKey;
        return std::make_unique<HostUpdater>(std::move(environment), [this](std::string text) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back(std::move(text));
        });
    }

    // Starts the update in the old service and waits for the setup program's exit code.
    std::string updateUntilSetupEnds() {
        auto old = updater(kOldVersion);
        old->handleStart(parseControlJson(start));
        EXPECT_TRUE(old->waitIdle(60s));
        {
            std::lock_guard<std::mutex> lock(mutex);
            std::vector<std::string> states;
            for (const std::string& text : sent) {
                const Json message = parseControlJson(text);
                states.push_back(jsonString(&jsonMember(&message, "state")));
            }
            EXPECT_EQ(states, (std::vector<std::string>{"accepted", "downloading", "downloading", "verifying",
                                                        "installing"}));
        }
        // The installer stops the old service.
        old.reset();
        const fs::path exitFile = root.path() / "machine" / "setup-exit";
        EXPECT_TRUE(eventually([&] { return fs::exists(exitFile); }, 120s)) << "the setup program did not end";
        return fileText(exitFile);
    }

    fs::path stage() const {
        const fs::path stagingRoot = stagingRootDirectory();
        std::vector<fs::path> stages{fs::directory_iterator(stagingRoot), fs::directory_iterator()};
        return stages.size() == 1 ? stages.front() : fs::path();
    }

    std::vector<std::string> scriptRuns() const {
        std::vector<std::string> runs;
        std::ifstream in(root.path() / "script-runs.jsonl");
        for (std::string line; std::getline(in, line);) runs.push_back(line);
        return runs;
    }

    std::vector<std::string> receivedOnChannel(const std::string& type) const {
        std::vector<std::string> texts;
        for (const Json& e : broker->events(channelLog)) {
            if (jsonString(&jsonMember(&e, "event")) == "received" && jsonString(&jsonMember(&e, "type")) == type)
                texts.push_back(jsonString(&jsonMember(&e, "text")));
        }
        return texts;
    }

    std::string expectedResult(std::string_view state, std::string_view code, std::string_view version) const {
        return "\"result\":{\"requestId\":\"" + std::string(kRequestId) + "\",\"state\":\"" + std::string(state) +
               "\",\"code\":\"" + std::string(code) + "\",\"version\":\"" + std::string(version) +
               "\",\"rebootRequired\":false}";
    }

    std::string ack() const {
        return "{\"type\":\"host.update.hello.ack\",\"protocol\":\"host-update-v1\",\"result\":\"" +
               std::string(kRequestId) + "\"}";
    }

    bool deepened = [this] {
        if (GetParam() != 0) root.deepen(GetParam());
        return true;
    }();
    const std::string installerName = "Zorvane-Host-" + std::string(kProductVersion) + "-windows-x64.exe";
    fs::path downloads = root.path() / "downloads";
    fs::path channelLog = root.path() / "channel.jsonl";
    OpensslReleaseKey key{root.path()};
    std::unique_ptr<testing::LoopbackBroker> broker;
    std::string start;
    std::mutex mutex;
    std::vector<std::string> sent;
};

TEST_P(HostUpdateRoad, TheRestartedServiceReportsTheCompletedUpdate) {
    writeScript("send 0|start\nsend 1|checks\nsend 2|driver\nsend 3|files\nsend 4|service\nsend 5|display\n"
                "send 6|done\nexit 0\n");
    ASSERT_EQ(updateUntilSetupEnds(), "0\n");
    const fs::path staged = stage();
    ASSERT_FALSE(staged.empty());
    EXPECT_EQ(fileText(staged / "result.json"),
              "{\"schema\":1,\"product\":\"host\",\"version\":\"" + std::string(kProductVersion) +
                  "\",\"outcome\":\"completed\",\"completed\":6,\"rebootRequired\":false,\"attention\":false,"
                  "\"code\":\"\"}");
    EXPECT_FALSE(fs::exists(staged / "failure-diagnostic.json"));
    ASSERT_EQ(scriptRuns().size(), 1u);
    EXPECT_NE(scriptRuns()[0].find("\"-Unattended\", \"-ProgressPipe\""), std::string::npos) << scriptRuns()[0];

    // The control manager starts the built service, at the new version.
    startOrStopService(u"ZorvaneHost", 0);
    ASSERT_TRUE(eventually([&] { return !receivedOnChannel("host.update.hello").empty(); }, 90s))
        << "no update hello on the channel";
    const std::string hello = receivedOnChannel("host.update.hello").front();
    EXPECT_NE(hello.find("\"version\":\"" + std::string(kProductVersion) + "\""), std::string::npos) << hello;
    EXPECT_NE(hello.find(expectedResult("completed", "", kProductVersion)), std::string::npos) << hello;
    broker->send(ack());
    EXPECT_TRUE(eventually([&] { return !fs::exists(staged); }, 60s)) << "the staging folder stayed";
    EXPECT_FALSE(fs::exists(hostDataDirectory() / "private" / "host-update.json"));
    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_TRUE(eventually([] { return queryServiceRunning(u"ZorvaneHost").state == kServiceStopped; }, 60s));
}

// The script reports a blocker and a failure record: the result carries the blocker's code, no
// recovery run follows, and the service (back at its old version) reports the failure. Once the
// broker acknowledges it, the failure diagnostic goes with the rest, and so the folder.
TEST_P(HostUpdateRoad, AFailureRecordEndsFailedWithItsCodeAndNoRecovery) {
    writeScript("send 0|start\nsend 2|driver\nsend -4|driver_install_required\n"
                "send -1|Host installation failed: driver Existing-service restoration: True.\nexit 1\n");
    ASSERT_EQ(updateUntilSetupEnds(), "1\n");
    const fs::path staged = stage();
    ASSERT_FALSE(staged.empty());
    const Json result = parseControlJson(fileText(staged / "result.json"));
    EXPECT_EQ(jsonString(&jsonMember(&result, "outcome")), "failed");
    EXPECT_EQ(jsonString(&jsonMember(&result, "code")), "driver_install_required");
    const Json diagnostic = parseControlJson(fileText(staged / "failure-diagnostic.json"));
    EXPECT_EQ(jsonMember(&diagnostic, "completed"), Json(2.0));
    EXPECT_EQ(jsonMember(&diagnostic, "childExitCode"), Json(1.0));
    EXPECT_EQ(scriptRuns().size(), 1u) << "a recovery run followed";

    sent.clear();
    auto restarted = updater(kOldVersion);
    const std::string hello = restarted->helloMessage();
    EXPECT_NE(hello.find(expectedResult("failed", "driver_install_required", kOldVersion)), std::string::npos)
        << hello;
    restarted->handleAck(parseControlJson(ack()));
    EXPECT_FALSE(restarted->hasPendingUpdate());
    EXPECT_FALSE(fs::exists(staged / "result.json"));
    EXPECT_FALSE(fs::exists(staged / installerName));
    EXPECT_FALSE(fs::exists(staged / "temp"));
    EXPECT_FALSE(fs::exists(staged / "failure-diagnostic.json"));
    EXPECT_FALSE(fs::exists(staged));
}

// The shim runs the setup program from its own image instead of the staged installer's: the
// setup program refuses its parent with exit 5 and writes nothing, and no script runs.
TEST_P(HostUpdateRoad, ASetupProgramStartedByAnotherProgramWritesNothing) {
    writeScript("send 6|done\nexit 0\n");
    ::setenv("ZORVANE_SHIM_AS_INSTALLER", "1", 1);
    const std::string code = updateUntilSetupEnds();
    ::unsetenv("ZORVANE_SHIM_AS_INSTALLER");
    EXPECT_EQ(code, "5\n");
    const fs::path staged = stage();
    ASSERT_FALSE(staged.empty());
    EXPECT_FALSE(fs::exists(staged / "result.json"));
    EXPECT_FALSE(fs::exists(staged / "failure-diagnostic.json"));
    EXPECT_TRUE(scriptRuns().empty());
}

INSTANTIATE_TEST_SUITE_P(Roots, HostUpdateRoad, ::testing::Values(std::size_t{0}, std::size_t{64}),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return info.param == 0 ? std::string("AsGiven") : std::string("Deep");
                         });

}  // namespace
}  // namespace host
