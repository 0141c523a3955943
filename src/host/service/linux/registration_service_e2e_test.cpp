// A registration replaced under the running service: the built service runs on its first
// enrolment against the loopback broker, which revokes a token once it enrols the machine again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "broker/enrollment/enrollment.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/machine/simulated_machine_testing.h"
#include "foundation/platform/linux/owned_child_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"
#include "host/service/linux/service_e2e_testing.h"
#include "servicecontrol/service_control.h"
#include "settings/machine_settings.h"
#include "transport/credential_store.h"
#include "transport/linux/loopback_broker_testing.h"

namespace host {
namespace {

using testing::eventually;

std::string registrationMember(const Json& value, const char* key) { return jsonString(&jsonMember(&value, key)); }

class RegistrationServiceE2e : public LinuxRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::layOutSimulatedMachine(root));
        ensureHostDataDirectories();
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
};

// The enroller is killed between its two commits (the credential stored, settings.json not yet,
// no reload asked for): the broker refuses the token the new one replaced, and the running service
// moves to the stored registration without a restart, settings.json following it.
TEST_F(RegistrationServiceE2e, AReEnrolmentKilledBetweenItsCommitsMovesTheRunningServiceToTheNewToken) {
    const std::filesystem::path ca = root.path() / "ca.pem";
    const std::filesystem::path channel = root.path() / "channel.jsonl";
    testing::LoopbackBroker broker("test_broker.py", {"--ca-file", ca.string(), "--channel-log", channel.string(),
                                                      "--channel-stdin", "--enroll", "rotate", "--lifetime", "150"});
    ASSERT_NE(broker.port(), 0);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    const std::u16string origin = u"https://localhost:" + toWide(std::to_string(broker.port()));
    Credentials first = enrollHost(origin, "first-code", u"");
    saveMachineSettings(first);
    wipeCredentials(first);

    const auto handshakes = [&](bool ok) {
        std::size_t count = 0;
        for (const Json& e : broker.events(channel))
            if (registrationMember(e, "event") == "handshake" && jsonMember(&e, "ok") == Json(ok)) ++count;
        return count;
    };
    testing::ServiceProcess service({"--service"});
    ASSERT_TRUE(testing::waitForHostServiceState(kServiceRunning));
    ASSERT_TRUE(eventually([&] { return handshakes(true) == 1; }, std::chrono::seconds(60)));

    // The enroller's second commit never comes.
    const pid_t enroller = testing::forkOwnedChild();
    ASSERT_GE(enroller, 0);
    if (enroller == 0) {
        try {
            (void)enrollHost(origin, "second-code", u"");
            ::kill(::getpid(), SIGKILL);
        } catch (...) {
        }
        ::_exit(2);
    }
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(enroller, &status, WNOHANG) == enroller; },
                                  std::chrono::seconds(60));
    if (!ended) {
        ::kill(enroller, SIGKILL);
        ::waitpid(enroller, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the enroller did not reach its kill point";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the enroller stopped at its kill point";
    Credentials stored;
    ASSERT_TRUE(loadHostCredential(stored));
    EXPECT_EQ(stored.hostId, "host-2");
    wipeCredentials(stored);
    const Json before = readMachineSettings();
    EXPECT_EQ(registrationMember(before, "desktopId"), "desk-1") << "killed before settings.json";

    // The broker ends the channel of the revoked token; its reconnection is refused.
    broker.command("{\"close\":1000}");
    EXPECT_TRUE(eventually([&] { return handshakes(true) == 2; }, std::chrono::seconds(60)))
        << "the service connected again with the stored token (refused: " << handshakes(false) << ")";
    EXPECT_GE(handshakes(false), 1u);
    EXPECT_TRUE(eventually([&] {
        try {
            return registrationMember(readMachineSettings(), "desktopId") == "desk-2";
        } catch (...) {
            return false;
        }
    })) << "settings.json names the registration the service moved to";
    EXPECT_EQ(service.wait(std::chrono::milliseconds(0)), -1) << "the same service process, never restarted";

    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace host
