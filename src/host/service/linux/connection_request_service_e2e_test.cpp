// A connection request end to end: the built service runs without a registration, this test
// plays the settings program (it creates the request and runs the first step), the loopback
// broker's operator approves, and the service's pending-connection watcher commits the approval,
// reloads and goes online.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "broker/requests/connection_request.h"
#include "broker/requests/connection_request_codes.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/time/wait_testing.h"
#include "transport/credential_store.h"
#include "transport/linux/loopback_broker_testing.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/simulated_machine_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"
#include "host/service/linux/service_e2e_testing.h"
#include "servicecontrol/service_control.h"
#include "settings/machine_settings.h"

namespace host {
namespace {

using testing::eventually;

std::string connectionRequestServiceMember(const Json& value, const char* key) { return jsonString(&jsonMember(&value, key)); }

class ConnectionRequestServiceE2e : public LinuxRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::layOutSimulatedMachine(root));
        ensureHostDataDirectories();
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(ConnectionRequestServiceE2e, TheWatcherCommitsTheApprovalAndTheServiceGoesOnline) {
    const std::filesystem::path ca = root.path() / "ca.pem";
    const std::filesystem::path log = root.path() / "broker.jsonl";
    const std::filesystem::path channel = root.path() / "channel.jsonl";
    testing::LoopbackBroker broker("test_broker.py", {"--ca-file", ca.string(), "--log", log.string(), "--channel-log",
                                                      channel.string(), "--channel-stdin", "--requests",
                                                      "{\"approveAfter\":1}",
                                                      "--lifetime", "150"});
    ASSERT_NE(broker.port(), 0);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);

    testing::ServiceProcess service({"--service"});
    ASSERT_TRUE(testing::waitForHostServiceState(kServiceRunning));

    // The settings program's part: the request and its first step (the creation).
    const std::u16string origin = u"https://localhost:" + toWide(std::to_string(broker.port()));
    EXPECT_FALSE(requestConnection(origin, u""));
    const Json status = parseControlJson(connectionStatusText());
    // The creation went out from this process or from the service's watcher, whichever took
    // the network lock first.
    std::vector<Json> created;
    ASSERT_TRUE(eventually([&] {
        created.clear();
        for (const Json& e : broker.events(log))
            if (connectionRequestServiceMember(e, "event") == "requestCreated") created.push_back(e);
        return !created.empty();
    }, std::chrono::seconds(60)));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(connectionRequestServiceMember(status, "verificationCode"), connectionRequestServiceMember(created[0], "checkCode"));

    // The watcher polls after the broker's retry time and commits: the credential first, which
    // the main loop may load and go online with at once, then the request marked committed.
    ASSERT_TRUE(eventually([&] {
        for (const Json& e : broker.events(channel))
            if (connectionRequestServiceMember(e, "event") == "handshake") return true;
        return false;
    }, std::chrono::seconds(60))) << "the service connected its host channel";
    std::optional<ConnectionRequest> stored;
    ASSERT_TRUE(eventually([&] {
        stored = loadConnectionRequest();
        return stored && stored->committed;
    }, std::chrono::seconds(30))) << "the approval was committed";
    EXPECT_EQ(stored->requestKey, "");
    EXPECT_EQ(stored->approvedCredentials.token, "");
    Credentials registration;
    ASSERT_TRUE(loadHostCredential(registration));
    EXPECT_EQ(registration.hostId, stored->approvedCredentials.hostId);
    wipeCredentials(registration);

    // Power: the hello came right after the upgrade; then the broker's requests, each answered
    // once, the shutdown recorded by the simulated machine as the console user's.
    auto received = [&](const std::string& type) {
        std::vector<std::string> texts;
        for (const Json& e : broker.events(channel)) {
            if (connectionRequestServiceMember(e, "event") == "received" && connectionRequestServiceMember(e, "type") == type) texts.push_back(connectionRequestServiceMember(e, "text"));
        }
        return texts;
    };
    ASSERT_TRUE(eventually([&] { return !received("host.power.hello").empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(received("host.power.hello")[0].rfind(
                  "{\"type\":\"host.power.hello\",\"protocol\":\"pc-power-v1\",\"actions\":[\"shutdown\",\"reboot\"]", 0),
              0u);
    root.writeFile("machine/power.json", "{\"answer\":1314}");
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    auto power = [&](const std::string& requestId, const char* action) {
        broker.send("{\"type\":\"host.power.request\",\"requestId\":\"" + requestId + "\",\"action\":\"" + action +
                    "\"}");
    };
    auto result = [&](const std::string& requestId, const char* state, const char* code) {
        return "{\"type\":\"host.power.result\",\"requestId\":\"" + requestId + "\",\"state\":\"" + state +
               "\",\"code\":\"" + code + "\"}";
    };
    power(id, "reboot");
    ASSERT_TRUE(eventually([&] { return received("host.power.result").size() == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(received("host.power.result")[0], result(id, "refused", "privilege_unavailable"));
    root.writeFile("machine/power.json", "{\"answer\":0}");
    const std::string reboot = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    const std::string shutdown = "9b2d4f06-1e3a-4c5b-8d7e-6f0a1b2c3d4e";
    power("7C9E6679-7425-40DE-944B-E07FC1F90AE7", "reboot");  // upper case: ignored
    power(reboot, "reboot");
    power(reboot, "reboot");  // a broker that lost the answer asks again
    power(shutdown, "shutdown");
    ASSERT_TRUE(eventually([&] { return received("host.power.result").size() == 4; }, std::chrono::seconds(60)));
    const std::vector<std::string> results = received("host.power.result");
    EXPECT_EQ(results[1], result(reboot, "accepted", ""));
    EXPECT_EQ(results[2], result(reboot, "accepted", "")) << "a retry is told what became of its request";
    EXPECT_EQ(results[3], result(shutdown, "refused", "shutdown_in_progress"));
    std::ifstream powerFile(root.path() / "machine/power.json");
    const Json machinePower = parseControlJson(
        std::string((std::istreambuf_iterator<char>(powerFile)), std::istreambuf_iterator<char>()));
    const Json& requests = jsonMember(&machinePower, "requests");
    ASSERT_TRUE(requests.isArray());
    ASSERT_EQ(std::get<JsonArray>(requests).size(), 1u) << "Windows was asked once";
    EXPECT_EQ(connectionRequestServiceMember(std::get<JsonArray>(requests)[0], "asUser"), "alice");
    EXPECT_EQ(jsonMember(&std::get<JsonArray>(requests)[0], "restart"), Json(true));

    {
        std::size_t handshakes = 0;
        for (const Json& e : broker.events(channel))
            if (connectionRequestServiceMember(e, "event") == "handshake") ++handshakes;
        EXPECT_EQ(handshakes, 1u) << "a commit the service had already loaded costs no reconnection";
    }
    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
    // Neither secret reached the event log: the request code the broker saw and the token.
    std::string requestCode;
    for (const Json& e : broker.events(log)) {
        if (connectionRequestServiceMember(e, "path") == "/api/v1/hosts/requests") requestCode = connectionRequestServiceMember(parseControlJson(connectionRequestServiceMember(e, "body")), "requestKey");
    }
    ASSERT_EQ(requestCode.size(), 43u);
    std::ifstream events(root.path() / "ProgramData/Zorvane/Host/events.jsonl");
    const std::string text((std::istreambuf_iterator<char>(events)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\"action\":281"), std::string::npos) << "the power requests were logged";
    EXPECT_EQ(text.find(requestCode), std::string::npos);
    EXPECT_EQ(text.find("AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE"), std::string::npos);
}

// A trusted settings.json that does not parse: the registered service goes online all the same
// and reports its capabilities, the damage logged for the diagnostics; the settings program's
// save (an approved connection request through ZorvaneHostTool --settings-rpc-stdin) replaces it.
TEST_F(ConnectionRequestServiceE2e, ADamagedSettingsFileKeepsTheHostOnlineUntilTheSettingsProgramsSaveReplacesIt) {
    const std::filesystem::path ca = root.path() / "ca.pem";
    const std::filesystem::path log = root.path() / "broker.jsonl";
    const std::filesystem::path channel = root.path() / "channel.jsonl";
    testing::LoopbackBroker broker("test_broker.py", {"--ca-file", ca.string(), "--log", log.string(), "--channel-log",
                                                      channel.string(), "--requests", "{\"approveAfter\":1}",
                                                      "--lifetime", "150"});
    ASSERT_NE(broker.port(), 0);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    const std::string origin = "https://localhost:" + std::to_string(broker.port());
    Credentials registered;
    registered.origin = toWide(origin);
    registered.hostId = "host-0";
    registered.token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
    registered.desktopId = "desk-0";
    saveHostCredential(registered);
    const std::string damaged = "{\"origin\":\"" + origin + "\",\"desktopId\":\"desk-0\",\"rdpPort\":33";
    root.writeFile("ProgramData/Zorvane/Host/settings.json", damaged);
    const std::filesystem::path settings = hostDataDirectory() / "settings.json";

    {
        testing::ServiceProcess service({"--service"});
        ASSERT_TRUE(testing::waitForHostServiceState(kServiceRunning));
        EXPECT_TRUE(eventually([&] {
            for (const Json& e : broker.events(channel))
                if (connectionRequestServiceMember(e, "event") == "received" &&
                    connectionRequestServiceMember(e, "type") == "host.capabilities")
                    return true;
            return false;
        }, std::chrono::seconds(60))) << "the capabilities went out";
        EXPECT_TRUE(eventually([&] {
            return testing::fileText(hostDataDirectory() / "events.jsonl").find("\"action\":285") != std::string::npos;
        })) << "the damage is logged";
        startOrStopService(u"ZorvaneHost", kServiceControlStop);
        EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
    }
    EXPECT_EQ(testing::fileText(settings), damaged) << "the service leaves the administrator's file alone";

    // The settings program asks for a connection; the request is created, then, once the broker's
    // retry time has passed, polled again and approved, and the approval saved over the file.
    const std::string request = "{\"action\":\"requestConnection\",\"origin\":\"" + origin + "\",\"httpConsentOrigin\":\"\"}";
    const std::filesystem::path tool = builtProgram("ZorvaneHostTool");
    std::optional<ConnectionRequest> stored;
    for (int step = 0; step < 5 && !(stored && stored->committed); ++step) {
        if (stored) {
            const std::uint64_t due = stored->nextAttempt;
            ASSERT_TRUE(eventually([&] { return currentUnixMs() >= due; }, std::chrono::seconds(70)));
        }
        const ProgramRun run = runProgram(tool, {"--settings-rpc-stdin"}, request);
        ASSERT_NE(run.exitCode, -1);
        stored = loadConnectionRequest();
        ASSERT_TRUE(stored) << run.out;
    }
    ASSERT_TRUE(stored->committed) << stored->status << " " << stored->error;
    const Json saved = readMachineSettings();
    EXPECT_EQ(connectionRequestServiceMember(saved, "origin"), origin);
    EXPECT_EQ(connectionRequestServiceMember(saved, "desktopId"), "desk-1");
    EXPECT_EQ(jsonMember(&saved, "rdpPort"), Json()) << "nothing of the damaged file is carried over";
}

// The settings program asks for a connection while the host service is stopped: the run that
// commits the approval answers success, since the stored registration is what the service loads
// as it starts, and the service then goes online with it.
TEST_F(ConnectionRequestServiceE2e, AnApprovalCommittedWhileTheServiceIsStoppedIsASuccessTheServiceLoadsAtItsStart) {
    const std::filesystem::path ca = root.path() / "ca.pem";
    const std::filesystem::path log = root.path() / "broker.jsonl";
    const std::filesystem::path channel = root.path() / "channel.jsonl";
    testing::LoopbackBroker broker("test_broker.py", {"--ca-file", ca.string(), "--log", log.string(), "--channel-log",
                                                      channel.string(), "--requests", "{\"approveAfter\":1}",
                                                      "--lifetime", "150"});
    ASSERT_NE(broker.port(), 0);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    const std::string origin = "https://localhost:" + std::to_string(broker.port());
    ASSERT_FALSE(queryServiceRunning(u"ZorvaneHost").running);

    const std::string request = "{\"action\":\"requestConnection\",\"origin\":\"" + origin + "\",\"httpConsentOrigin\":\"\"}";
    const std::filesystem::path tool = builtProgram("ZorvaneHostTool");
    std::optional<ConnectionRequest> stored;
    for (int step = 0; step < 5 && !(stored && stored->committed); ++step) {
        if (stored) {
            const std::uint64_t due = stored->nextAttempt;
            ASSERT_TRUE(eventually([&] { return currentUnixMs() >= due; }, std::chrono::seconds(70)));
        }
        const ProgramRun run = runProgram(tool, {"--settings-rpc-stdin"}, request);
        SCOPED_TRACE(step);
        EXPECT_EQ(run.out, "{\"ok\":true}\n");
        EXPECT_EQ(run.exitCode, 0);
        stored = loadConnectionRequest();
        ASSERT_TRUE(stored) << run.out;
    }
    ASSERT_TRUE(stored->committed) << stored->status << " " << stored->error;

    testing::ServiceProcess service({"--service"});
    ASSERT_TRUE(testing::waitForHostServiceState(kServiceRunning));
    EXPECT_TRUE(eventually([&] {
        for (const Json& e : broker.events(channel))
            if (connectionRequestServiceMember(e, "event") == "handshake") return true;
        return false;
    }, std::chrono::seconds(60))) << "the service went online with the stored registration";
    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace host
