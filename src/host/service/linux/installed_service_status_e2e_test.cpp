// The settings status of the installed host service: the programs where setup puts them, the
// machine's service enrolled and online on the loopback broker, and the installed console tool's
// settings RPC reading the broker's state through the service's status pipe, after it has
// verified the service's configuration and the running image against each other.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/files/data_dir.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/json.h"
#include "foundation/time/wait_testing.h"
#include "host/service/linux/service_e2e_testing.h"
#include "servicecontrol/service_control.h"
#include "transport/linux/loopback_broker_testing.h"

namespace host {
namespace {

using testing::eventually;
using testing::fileText;

namespace fs = std::filesystem;

class InstalledServiceStatusE2e : public LinuxRootTest {
protected:
    void SetUp() override {
        const fs::path installed = root.path() / "ProgramFiles" / "Zorvane" / "Host";
        fs::create_directories(installed);
        for (const char* program : {"ZorvaneHost", "ZorvaneHostTool"})
            fs::copy_file(builtProgram(program), installed / program);
        host = installed / "ZorvaneHost";
        tool = installed / "ZorvaneHostTool";
        const ProgramRun laid = runProgram("/usr/bin/python3",
                                           {std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_machine.py",
                                            root.path().string(), "--programs", installed.string()});
        ASSERT_EQ(laid.exitCode, 0) << laid.err;
        ensureHostDataDirectories();
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // The "broker" member of the settings status, as the settings program asks for it from the
    // user's console session.
    Json brokerStatus() const {
        ::setenv("ZORVANE_SIMULATED_SESSION", "1", 1);
        const ProgramRun run = runProgram(tool, {"--settings-rpc-stdin"}, R"({"action":"status"})");
        ::unsetenv("ZORVANE_SIMULATED_SESSION");
        try {
            const Json reply = parseControlJson(run.out);
            return jsonMember(&jsonMember(&reply, "status"), "broker");
        } catch (const std::exception&) {
            ADD_FAILURE() << "the settings RPC answered " << run.out << run.err;
            return Json();
        }
    }

    fs::path host;
    fs::path tool;
};

TEST_F(InstalledServiceStatusE2e, TheSettingsStatusShowsTheRunningServiceOnline) {
    const fs::path ca = root.path() / "ca.pem";
    const fs::path channel = root.path() / "channel.jsonl";
    testing::LoopbackBroker broker("test_broker.py",
                                   {"--ca-file", ca.string(), "--channel-log", channel.string(), "--lifetime", "150"});
    ASSERT_NE(broker.port(), 0);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);

    const Json stopped = brokerStatus();
    EXPECT_EQ(jsonString(&jsonMember(&stopped, "failureReason")), "service_stopped") << serializeJson(&stopped);

    const ProgramRun enrolled =
        runProgram(tool, {"--enroll-stdin"}, R"({"serverOrigin":")" + broker.origin() + R"(","code":"STATUS-CODE"})");
    ASSERT_EQ(enrolled.exitCode, 0) << enrolled.out << enrolled.err;
    testing::ServiceProcess service(host, {"--service"});
    ASSERT_TRUE(testing::waitForHostServiceState(kServiceRunning));
    const auto heartbeat = [](const Json& e) { return jsonString(&jsonMember(&e, "type")) == "host.heartbeat"; };
    ASSERT_FALSE(broker.waitForEvents(channel, heartbeat, 1, 60).empty()) << "the service's channel sends its heartbeats";

    Json status;
    EXPECT_TRUE(eventually(
        [&] {
            status = brokerStatus();
            return jsonMember(&status, "online") == Json(true);
        },
        std::chrono::seconds(30)))
        << serializeJson(&status) << "\n" << fileText(root.path() / "ProgramData/Zorvane/Host/events.jsonl");
    EXPECT_EQ(jsonString(&jsonMember(&status, "state")), "online");
    EXPECT_EQ(jsonString(&jsonMember(&status, "failureReason")), "");
    EXPECT_TRUE(jsonMember(&status, "lastHeartbeatAt").isNumber()) << serializeJson(&status);

    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace host
