// The settings side of the reset against a scripted service on the build's real pipe (also in
// the Windows build, under Wine).
#include "ui/native_reset_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

const char kServiceSteps[] =
    R"({"type":"native.reset.result","ok":true,"code":"reinitialized","moved":2,"steps":[)"
    R"({"step":"sessions","ok":true,"code":"idle"},{"step":"reinitialize","ok":true,"code":"reinitialized"}]})";

NativeResetSessionAccess consoleSession(bool locked = false) {
    NativeResetSessionAccess s;
    s.processSessionId = [] { return std::optional<std::uint32_t>(1); };
    s.activeConsoleSessionId = [] { return 1u; };
    s.activeUserSessionId = [] { return 1u; };
    s.sessionUnlocked = [locked](std::uint32_t) { return !locked; };
    s.remoteSession = [] { return false; };
    s.administrator = [] { return true; };
    return s;
}

TEST(NativeResetRpc, ConfirmationAndSessionAreCheckedBeforeAnyServiceIsContacted) {
    int connects = 0;
    const auto connect = [&](std::uint32_t, std::vector<NativeResetStep>) {
        ++connects;
        return std::string("connected");
    };
    EXPECT_EQ(nativeRecoveryResetRpc(parseControlJson(R"({"confirmed":"true"})"), consoleSession(), connect),
              R"({"type":"native.reset.result","ok":false,"code":"confirmation_required","moved":0,"steps":[{"step":"confirm","ok":false,"code":"confirmation_required"}]})");
    EXPECT_EQ(nativeRecoveryResetRpc(parseControlJson(R"({"confirmed":true})"), consoleSession(true), connect),
              R"({"type":"native.reset.result","ok":false,"code":"locked","moved":0,"steps":[{"step":"confirm","ok":true,"code":"confirmed"},{"step":"session","ok":false,"code":"locked"}]})");
    NativeResetSessionAccess remote = consoleSession();
    remote.remoteSession = [] { return true; };
    EXPECT_NE(nativeRecoveryResetRpc(parseControlJson(R"({"confirmed":true})"), remote, connect).find(R"("code":"remote_session")"),
              std::string::npos);
    NativeResetSessionAccess other = consoleSession();
    other.processSessionId = [] { return std::optional<std::uint32_t>(3); };
    EXPECT_NE(nativeRecoveryResetRpc(parseControlJson(R"({"confirmed":true})"), other, connect).find(R"("code":"not_console")"),
              std::string::npos);
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(nativeRecoveryResetRpc(parseControlJson(R"({"confirmed":true})"), consoleSession(), connect), "connected");
}

// The service named "ZorvaneHost" runs as `servicePid` from the verified path; its reset pipe is
// served by this process.
class NativeResetClientTest : public LinuxRootTest {
protected:
    void serve(std::uint32_t servicePid, NativeResetPipeServer::Handler handler) {
        pid = servicePid;
        server = std::make_unique<NativeResetPipeServer>(std::move(handler), [](const PipeHandle&) { return true; },
                                                         nativeResetPipeName(servicePid), u"", access.pipes);
        ASSERT_TRUE(server->waitUntilListening(5000));
    }
    NativeResetClientAccess clientAccess() {
        NativeResetClientAccess a = access;
        a.services.openManager = [](std::uint32_t, std::uint32_t&) { return ScHandle(std::make_shared<int>(1)); };
        a.services.openService = [](const ScHandle&, const std::u16string& name, std::uint32_t, std::uint32_t&) {
            return name == kDefaultHostServiceName ? ScHandle(std::make_shared<int>(2)) : ScHandle();
        };
        a.services.queryStatus = [this](const ScHandle&, ServiceStatusProcess& status, std::uint32_t&) {
            status.currentState = running ? kServiceRunning : 1;
            status.processId = pid;
            return true;
        };
        a.verifiedPath = [](const ScHandle&) { return std::u16string(u"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe"); };
        a.processImagePath = [](std::uint32_t) { return std::u16string(u"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe"); };
        return a;
    }
    std::string run() {
        return runNativeResetClient([this] {
            ++consoleCalls;
            NativeResetConsoleResult result;
            result.ok = true;
            result.code = "console_active";
            return result;
        }, {{"confirm", "confirmed", true}, {"session", "console", true}}, clientAccess());
    }

    NativeResetClientAccess access{{}, {}, {}, platformNativeResetPipeAccess()};
    std::uint32_t pid = 0;
    bool running = true;
    std::atomic<int> consoleCalls{0};
    std::unique_ptr<NativeResetPipeServer> server;
};

TEST_F(NativeResetClientTest, TheServicesStepsFollowTheClientsAndTheResultIsReserialised) {
    serve(access.pipes.currentProcessId(), [](const NativeResetTransfer&, const Json&) { return std::string(kServiceSteps); });
    EXPECT_EQ(run(), R"({"type":"native.reset.result","ok":true,"code":"reinitialized","moved":2,"steps":[)"
                     R"({"step":"confirm","ok":true,"code":"confirmed"},{"step":"session","ok":true,"code":"console"},)"
                     R"({"step":"service","ok":true,"code":"connected"},{"step":"sessions","ok":true,"code":"idle"},)"
                     R"({"step":"reinitialize","ok":true,"code":"reinitialized"}]})");
}

TEST_F(NativeResetClientTest, APipeOfTheServicesNameServedByAnotherProcessIsRefused) {
    // This process serves the name of a service whose process id is another.
    const std::uint32_t other = access.pipes.currentProcessId() == 1 ? 2 : 1;
    serve(other, [](const NativeResetTransfer&, const Json&) { return std::string(kServiceSteps); });
    const std::string result = run();
    EXPECT_TRUE(result.ends_with(R"({"step":"service","ok":false,"code":"service_unavailable"}]})")) << result;
    EXPECT_NE(result.find(R"("code":"service_unavailable")"), std::string::npos);
}

TEST_F(NativeResetClientTest, AStoppedServiceIsUnavailableAndAMissingPipeBusy) {
    pid = access.pipes.currentProcessId();
    running = false;
    EXPECT_TRUE(run().ends_with(R"({"step":"service","ok":false,"code":"service_unavailable"}]})"));
    running = true;
    EXPECT_TRUE(run().ends_with(R"({"step":"service","ok":false,"code":"service_busy"}]})"));
    NativeResetClientAccess closed = clientAccess();
    closed.services.openService = [](const ScHandle&, const std::u16string&, std::uint32_t, std::uint32_t& error) {
        error = 1060;
        return ScHandle();
    };
    EXPECT_THROW(runNativeResetClient([] { return NativeResetConsoleResult{}; }, {}, closed), WindowsOperationError);
}

TEST_F(NativeResetClientTest, AFourthConsoleRequestIsAnsweredAndThenAProtocolFailure) {
    std::atomic<int> answers{0};
    serve(access.pipes.currentProcessId(), [&](const NativeResetTransfer& client, const Json&) {
        for (int i = 0; i < 5; ++i) {
            if (!writeNativeResetMessage(client, kNativeResetConsoleJson, 2000)) break;
            const std::optional<Json> answer = readNativeResetMessage(client, 5000);
            if (!answer || !parseNativeResetConsoleResult(*answer)) break;
            ++answers;
        }
        return std::string(kServiceSteps);
    });
    const std::string result = run();
    EXPECT_TRUE(result.ends_with(R"({"step":"service","ok":true,"code":"connected"},{"step":"service","ok":false,"code":"protocol"}]})"))
        << result;
    EXPECT_EQ(consoleCalls.load(), 4);
    // The server reads the fourth answer on its own thread.
    for (int i = 0; i < 500 && answers.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answers.load(), 4);
}

}  // namespace
}  // namespace host
