#include <gtest/gtest.h>

#include "broker/status/local_service_status.h"

namespace host {
namespace {

// A manager with one service whose process a test can stop, replace or disguise.
struct Machine {
    bool managerOpens = true;
    std::uint32_t openError = 0;
    bool queryWorks = true;
    std::vector<ServiceStatusProcess> statuses{{0x10, kServiceRunning, 0, 0, 0, 0, 0, 42}};
    std::size_t queries = 0;
    std::u16string image = u"C:\\Program Files\\Zorvane\\Host\\bin\\ZorvaneHost.exe";
    bool verified = true;

    LocalServiceStatusAccess access() {
        LocalServiceStatusAccess a;
        a.services.openManager = [this](std::uint32_t, std::uint32_t&) -> ScHandle {
            return managerOpens ? std::make_shared<int>(1) : nullptr;
        };
        a.services.openService = [this](const ScHandle&, const std::u16string& name, std::uint32_t,
                                        std::uint32_t& error) -> ScHandle {
            EXPECT_EQ(name, u"ZorvaneHost");
            error = openError;
            return openError == 0 ? std::make_shared<int>(2) : nullptr;
        };
        a.services.queryStatus = [this](const ScHandle&, ServiceStatusProcess& status, std::uint32_t&) {
            if (!queryWorks) return false;
            status = statuses[std::min(queries++, statuses.size() - 1)];
            return true;
        };
        a.verifiedPath = [this](const ScHandle&) -> std::u16string {
            if (!verified) throw std::runtime_error("Local broker service identity unavailable");
            return u"C:\\Program Files\\Zorvane\\Host\\bin\\ZorvaneHost.exe";
        };
        a.pipes.openProcess = [](std::uint32_t) -> BrokerStatusPipeAccess::Process { return std::make_shared<int>(3); };
        a.pipes.processCreationTime = [](const BrokerStatusPipeAccess::Process&) { return std::uint64_t{77}; };
        a.pipes.processImagePath = [this](const BrokerStatusPipeAccess::Process&) { return image; };
        a.pipes.processIsRunning = [](const BrokerStatusPipeAccess::Process&) { return true; };
        a.pipes.tickMs = [] { return std::uint64_t{5000}; };
        a.readStatus = [](const std::u16string& name, std::uint32_t pid, std::uint64_t created) {
            EXPECT_EQ(name, brokerStatusPipeName(42));
            EXPECT_EQ(pid, 42u);
            EXPECT_EQ(created, 77u);
            return makeBrokerStatus(kBrokerConnecting, "");
        };
        return a;
    }
};

TEST(LocalServiceBrokerStatus, FallbacksAndVerifiedRead) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> edit;
        const char* prefix;
    };
    const std::vector<Case> cases = {
        {"verified", nullptr, R"({"state":"connecting",)"},
        {"not installed", [](Machine& m) { m.openError = kErrorServiceDoesNotExist; }, R"({"state":"stopped",)"},
        {"service not openable", [](Machine& m) { m.openError = 5; }, R"({"state":"unknown",)"},
        {"manager not openable", [](Machine& m) { m.managerOpens = false; }, R"({"state":"unknown",)"},
        {"stopped", [](Machine& m) { m.statuses[0].currentState = kServiceStopped; }, R"({"state":"stopped",)"},
        {"no process id", [](Machine& m) { m.statuses[0].processId = 0; }, R"({"state":"stopped",)"},
        {"restarted in between", [](Machine& m) { m.statuses.push_back({0x10, kServiceRunning, 0, 0, 0, 0, 0, 43}); }, R"({"state":"unknown",)"},
        {"another image", [](Machine& m) { m.image = u"C:\\Temp\\ZorvaneHost.exe"; }, R"({"state":"unknown",)"},
        {"unverified", [](Machine& m) { m.verified = false; }, R"({"state":"unknown",)"},
    };
    const std::vector<std::string> reasons = {"", "service_stopped", "service_unknown", "service_unknown",
                                              "service_stopped", "service_stopped", "status_unavailable",
                                              "status_unavailable", "status_unavailable"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Machine machine;
        if (cases[i].edit) cases[i].edit(machine);
        const std::string json = localServiceBrokerStatus(machine.access());
        EXPECT_EQ(json.rfind(cases[i].prefix, 0), 0u) << json;
        if (!reasons[i].empty()) {
            EXPECT_NE(json.find("\"failureReason\":\"" + reasons[i] + "\""), std::string::npos) << json;
        }
    }
}

}  // namespace
}  // namespace host
