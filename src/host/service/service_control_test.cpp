#include "servicecontrol/service_control.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "foundation/platform/windows_error.h"
#include "host/service/service_reports.h"
#include "ui/service_state_label.h"

namespace host {
namespace {

// A manager that records every call and fails the steps it is told to fail.
struct FakeManager {
    bool administrator = true;
    std::uint32_t managerError = 0;
    std::uint32_t serviceError = 0;
    std::uint32_t controlError = 0;
    std::uint32_t startError = 0;
    std::uint32_t queryError = 0;
    std::uint32_t state = kServiceRunning;
    std::vector<InstalledService> installed;
    std::u16string executable = u"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe";
    std::optional<std::vector<unsigned char>> sessionRecord;
    std::vector<std::string> calls;
    int openHandles = 0;

    static std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

    ScHandle handle() {
        ++openHandles;
        return ScHandle(new int(0), [this](void* p) {
            --openHandles;
            delete static_cast<int*>(p);
        });
    }

    ServiceControlAccess access() {
        ServiceControlAccess a;
        a.isAdministrator = [this] { return administrator; };
        a.openManager = [this](std::uint32_t rights, std::uint32_t& error) -> ScHandle {
            calls.push_back("manager " + std::to_string(rights));
            if (managerError) {
                error = managerError;
                return {};
            }
            return handle();
        };
        a.openService = [this](const ScHandle&, const std::u16string& name, std::uint32_t rights,
                               std::uint32_t& error) -> ScHandle {
            calls.push_back("service " + narrow(name) + " " + std::to_string(rights));
            bool known = installed.empty();
            for (const auto& s : installed)
                if (s.name == name) known = true;
            if (!known) {
                error = kErrorServiceDoesNotExist;
                return {};
            }
            if (serviceError) {
                error = serviceError;
                return {};
            }
            return handle();
        };
        a.controlService = [this](const ScHandle&, std::uint32_t control, std::uint32_t& error) {
            calls.push_back("control " + std::to_string(control));
            error = controlError;
            return controlError == 0;
        };
        a.startService = [this](const ScHandle&, std::uint32_t& error) {
            calls.push_back("start");
            error = startError;
            return startError == 0;
        };
        a.queryStatus = [this](const ScHandle&, ServiceStatusProcess& status, std::uint32_t& error) {
            calls.push_back("query");
            if (queryError) {
                error = queryError;
                return false;
            }
            status.currentState = state;
            return true;
        };
        a.enumerateServices = [this](const ScHandle&, bool withCommandLines,
                                     std::vector<InstalledService>& services, std::uint32_t&) {
            calls.push_back(withCommandLines ? "enumerate lines" : "enumerate");
            services = installed;
            return true;
        };
        a.executablePath = [this] { return executable; };
        a.querySessionInfoEx = [this](std::uint32_t id) {
            calls.push_back("session " + std::to_string(id));
            return sessionRecord;
        };
        return a;
    }
};

std::string thrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(ServiceControl, StartStopReloadAndTheirFailures) {
    constexpr auto stop = kServiceControlStop;
    constexpr std::uint32_t start = 0;
    struct Case {
        const char* name;
        std::function<void(FakeManager&)> setup;
        std::function<void(const ServiceControlAccess&)> call;
        std::string error;     // empty: succeeds
        std::size_t managerCalls;  // calls reaching the manager
    };
    const std::vector<Case> cases = {
        {"stop", [](FakeManager&) {}, [&](const auto& a) { startOrStopService(a, u"ZorvaneHost", stop); }, "", 3},
        {"stop when stopped is silent", [](FakeManager& m) { m.controlError = kErrorServiceNotActive; },
         [&](const auto& a) { startOrStopService(a, u"ZorvaneHost", stop); }, "", 3},
        {"stop refused", [](FakeManager& m) { m.controlError = kErrorAccessDenied; },
         [&](const auto& a) { startOrStopService(a, u"ZorvaneHost", stop); }, "Stop host service (Windows 5)", 3},
        {"start", [](FakeManager&) {}, [&](const auto& a) { startOrStopService(a, u"ZorvaneHost", start); }, "", 3},
        {"start when running is silent", [](FakeManager& m) { m.startError = kErrorServiceAlreadyRunning; },
         [&](const auto& a) { startOrStopService(a, u"ZorvaneHost", start); }, "", 3},
        {"start refused", [](FakeManager& m) { m.startError = kErrorServiceDisabled; },
         [&](const auto& a) { startOrStopService(a, u"ZorvaneHost", start); }, "Start host service (Windows 1058)", 3},
        {"manager closed to us", [](FakeManager& m) { m.managerError = kErrorAccessDenied; },
         [&](const auto& a) { startOrStopService(a, u"ZorvaneHost", start); }, "Windows service access (Windows 5)", 1},
        {"service missing", [](FakeManager& m) { m.installed = {{u"Other", u"", 1, 0}}; },
         [&](const auto& a) { startOrStopService(a, u"ZorvaneHost", stop); }, "Windows service access (Windows 1060)",
         2},
        {"not an administrator", [](FakeManager& m) { m.administrator = false; },
         [&](const auto& a) { startOrStopService(a, u"ZorvaneHost", stop); },
         "Administrator approval is required to change machine settings", 0},
        {"reload", [](FakeManager&) {}, [](const auto& a) { requestServiceReload(a); }, "", 5},
        {"reload while stopped", [](FakeManager& m) { m.controlError = kErrorServiceNotActive; },
         [](const auto& a) { requestServiceReload(a); }, "Reload host service (Windows 1062)", 5},
        {"reload not an administrator", [](FakeManager& m) { m.administrator = false; },
         [](const auto& a) { requestServiceReload(a); },
         "Administrator approval is required to change machine settings", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeManager m;
        c.setup(m);
        const std::string text = thrownText([&] { c.call(m.access()); });
        EXPECT_EQ(text, c.error);
        EXPECT_EQ(m.calls.size(), c.managerCalls);
        EXPECT_EQ(m.openHandles, 0) << "both handles closed on every path";
    }
}

// The reload after a stored change: a service that does not run is told nothing and loads the
// change as it starts; a running service's refusal stays a failure.
TEST(ServiceControl, TheReloadAfterAStoredChangeIsOwedOnlyToARunningService) {
    struct Case {
        const char* name;
        std::function<void(FakeManager&)> setup;
        bool asked;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"running", [](FakeManager&) {}, true, ""},
        {"stopped", [](FakeManager& m) { m.controlError = kErrorServiceNotActive; }, false, ""},
        {"starting or stopping", [](FakeManager& m) { m.controlError = kErrorServiceCannotAcceptControl; }, false, ""},
        {"not installed", [](FakeManager& m) { m.installed = {{u"Other", u"", 1, 0}}; }, false, ""},
        {"refused", [](FakeManager& m) { m.controlError = kErrorAccessDenied; }, false, "Reload host service (Windows 5)"},
        {"service closed to us", [](FakeManager& m) { m.serviceError = kErrorAccessDenied; }, false,
         "Windows service access (Windows 5)"},
        {"manager unreachable", [](FakeManager& m) { m.managerError = kErrorFailedServiceControllerConnect; }, false,
         "Windows service access (Windows 1063)"},
        {"not an administrator", [](FakeManager& m) { m.administrator = false; }, false,
         "Administrator approval is required to change machine settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeManager m;
        c.setup(m);
        bool asked = false;
        EXPECT_EQ(thrownText([&] { asked = requestRunningServiceReload(m.access()); }), c.error);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(m.openHandles, 0);
    }
}

TEST(ServiceControl, ControlsAskForTheRightsTheyUse) {
    FakeManager m;
    startOrStopService(m.access(), u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(m.calls, (std::vector<std::string>{"manager 1", "service ZorvaneHost 52", "control 1"}));
    m.calls.clear();
    EXPECT_TRUE(requestServiceCheck(m.access()));
    EXPECT_EQ(m.calls, (std::vector<std::string>{"manager 5", "service ZorvaneHost 4", "manager 1",
                                                 "service ZorvaneHost 256", "control 129"}));
}

TEST(ServiceControl, HostCheckAnswersFalseInsteadOfThrowing) {
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        FakeManager m;
        if (step == 0) m.managerError = 5;
        if (step == 1) m.serviceError = 5;
        if (step == 2) m.controlError = kErrorServiceNotActive;
        EXPECT_FALSE(requestServiceCheck(m.access()));
        EXPECT_EQ(m.openHandles, 0);
    }
    FakeManager m;
    m.administrator = false;
    EXPECT_THROW(requestServiceCheck(m.access()), std::runtime_error);
}

TEST(ServiceControl, StateQueryNeverThrowsAndReportsEachStep) {
    struct Case {
        const char* name;
        std::function<void(FakeManager&)> setup;
        ServiceQueryResult expected;
        std::u16string label;
    };
    const std::vector<Case> cases = {
        {"running", [](FakeManager&) {}, {true, true, true, true, kServiceRunning, 0}, u"서비스 실행 중"},
        {"stopped", [](FakeManager& m) { m.state = kServiceStopped; }, {true, true, true, false, 1, 0}, u"서비스 중지됨"},
        {"start pending", [](FakeManager& m) { m.state = kServiceStartPending; }, {true, true, true, false, 2, 0},
         u"서비스 시작 중"},
        {"pause pending", [](FakeManager& m) { m.state = kServicePausePending; }, {true, true, true, false, 6, 0},
         u"서비스 상태 전환 중"},
        {"paused", [](FakeManager& m) { m.state = kServicePaused; }, {true, true, true, false, 7, 0}, u"서비스 일시 중지"},
        {"odd state", [](FakeManager& m) { m.state = 9; }, {true, true, true, false, 9, 0}, u"서비스 상태 확인 필요"},
        {"not installed", [](FakeManager& m) { m.installed = {{u"Other", u"", 1, 0}}; },
         {true, true, false, false, 0, 0}, u"서비스 미설치"},
        {"manager refused", [](FakeManager& m) { m.managerError = 5; }, {false, false, false, false, 0, 5},
         u"서비스 상태 확인 필요"},
        {"service refused", [](FakeManager& m) { m.serviceError = 5; }, {false, false, false, false, 0, 5},
         u"서비스 상태 확인 필요"},
        {"status unreadable", [](FakeManager& m) { m.queryError = 6; }, {true, false, true, false, 0, 6},
         u"서비스 상태 확인 필요"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeManager m;
        c.setup(m);
        const ServiceQueryResult r = queryServiceRunning(m.access(), u"ZorvaneHost");
        EXPECT_EQ(r.known, c.expected.known);
        EXPECT_EQ(r.answered, c.expected.answered);
        EXPECT_EQ(r.installed, c.expected.installed);
        EXPECT_EQ(r.running, c.expected.running);
        EXPECT_EQ(r.state, c.expected.state);
        EXPECT_EQ(r.error, c.expected.error);
        EXPECT_EQ(serviceStateLabel(r), c.label);
        EXPECT_EQ(m.openHandles, 0);
    }
}

TEST(ServiceControl, HostServiceNameFollowsTheInstalledService) {
    const std::u16string exe = u"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe";
    struct Case {
        const char* name;
        std::vector<InstalledService> installed;
        std::u16string expected;
    };
    const std::vector<Case> cases = {
        {"default name installed",
         {{u"ZorvaneHost", u"", 4, 1}, {u"Other", u"\"" + exe + u"\" --service --name Other", 4, 2}},
         u"ZorvaneHost"},
        {"installed under another name",
         {{u"Spooler", u"C:\\Windows\\spoolsv.exe", 4, 3}, {u"ZHost2", u"\"" + exe + u"\" --service --name ZHost2", 4, 2}},
         u"ZHost2"},
        {"path compared without case",
         {{u"ZHost3", u"\"c:\\program files\\zorvane\\host\\zorvanehost.exe\" --service --name ZHost3 --qa", 1, 0}},
#ifdef _WIN32
         u"ZHost3"},
#else
         u"ZorvaneHost"},  // Linux paths keep their case
#endif
        {"not started as a service", {{u"ZHost4", u"\"" + exe + u"\" --tray", 1, 0}}, u"ZorvaneHost"},
        {"two candidates", {{u"A1", u"\"" + exe + u"\" --service --name A1", 1, 0}, {u"B1", u"\"" + exe + u"\" --service --name B1", 1, 0}},
         u"ZorvaneHost"},
        {"nothing installed", {{u"Spooler", u"spoolsv.exe", 4, 3}}, u"ZorvaneHost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeManager m;
        m.executable = exe;
        m.installed = c.installed;
        EXPECT_EQ(hostServiceName(m.access()), c.expected);
    }
    // Reload and check address that name.
    FakeManager m;
    m.installed = {{u"ZHost2", u"\"" + exe + u"\" --service --name ZHost2", 4, 2}};
    requestServiceReload(m.access());
    EXPECT_EQ(m.calls.back(), "control 128");
    EXPECT_EQ(m.calls[m.calls.size() - 2], "service ZHost2 256");
}

TEST(ServiceControl, TheServiceProcessKnowsItsOwnName) {
    FakeManager m;
    setRunningServiceName(u"Mine");
    EXPECT_EQ(hostServiceName(m.access()), u"Mine");
    EXPECT_TRUE(m.calls.empty());
    setRunningServiceName(u"");
    EXPECT_EQ(runningServiceName(), u"");
}

TEST(ServiceControl, ServiceOfProcessFindsTheServiceByItsProcessId) {
    FakeManager m;
    m.installed = {{u"ZHost2", u"", kServiceRunning, 4242}, {u"Spooler", u"", kServiceRunning, 17}};
    const auto found = serviceOfProcess(m.access(), 4242);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, u"ZHost2");
    EXPECT_FALSE(serviceOfProcess(m.access(), 99));
    EXPECT_FALSE(serviceOfProcess(m.access(), 0)) << "stopped services list process id 0";
}

// WTSINFOEXW as Windows lays it out (the Windows build asserts these offsets against the
// structure): Level at 0, padding, then WTSINFOEX_LEVEL1_W with SessionId at 8, SessionState at
// 12 and SessionFlags at 16; 232 bytes in all.
std::vector<unsigned char> sessionRecord(std::size_t size, std::uint32_t level, std::uint32_t flags,
                                         std::uint32_t state = 0 /* WTSActive */) {
    std::vector<unsigned char> r(size, 0);
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4 && at + i < r.size(); ++i) r[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(0, level);
    put(8, 3);
    put(12, state);
    put(16, flags);
    return r;
}

TEST(ServiceControl, SessionUnlockedOnlyForAFullLevelOneUnlockedRecord) {
    struct Case {
        const char* name;
        std::optional<std::vector<unsigned char>> record;
        bool expected;
        bool transferExpected;  // the console hand-off's test also refuses records over 8192 bytes
    };
    const std::vector<Case> cases = {
        {"active and unlocked", sessionRecord(232, 1, 1), true, true},
        {"locked", sessionRecord(232, 1, 0), false, false},
        {"unknown lock state", sessionRecord(232, 1, 0xFFFFFFFF), false, false},
        {"disconnected, flags unknown", sessionRecord(232, 1, 0xFFFFFFFF, 4), false, false},
        {"the state is no lock flag", sessionRecord(232, 1, 0, 1), false, false},
        {"short record", sessionRecord(231, 1, 1), false, false},
        {"other level", sessionRecord(232, 2, 1), false, false},
        {"largest record", sessionRecord(8192, 1, 1), true, true},
        {"oversized record", sessionRecord(8193, 1, 1), true, false},
        {"call failed", std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeManager m;
        m.sessionRecord = c.record;
        EXPECT_EQ(isSessionUnlocked(m.access(), 3), c.expected);
        EXPECT_EQ(isTransferSessionUnlocked(m.access(), 3), c.transferExpected);
    }
    FakeManager m;
    m.sessionRecord = sessionRecord(232, 1, 1);
    EXPECT_FALSE(isSessionUnlocked(m.access(), 0xFFFFFFFF));
    EXPECT_TRUE(m.calls.empty()) << "no Windows call for no session";
}

TEST(ServiceControl, SessionStoppedMessage) {
    EXPECT_EQ(sessionStoppedMessage("s-1", "r\"2", true, true, true),
              "{\"type\":\"host.session.stopped\",\"sessionId\":\"s-1\",\"sessionStopProtocol\":\"stop-v1\","
              "\"stopRequestId\":\"r\\\"2\",\"workerQuiescent\":true,\"profileRequired\":true,\"profileRestored\":true}");
    EXPECT_EQ(sessionStoppedMessage("s", "", false, false, true),
              "{\"type\":\"host.session.stopped\",\"sessionId\":\"s\",\"sessionStopProtocol\":\"stop-v1\","
              "\"stopRequestId\":\"\",\"workerQuiescent\":false,\"profileRequired\":false,\"profileRestored\":false}");
}

TEST(ThumbnailPrivacy, TokenIsTakenOnceFromAValidProviderText) {
    struct Case {
        const char* name;
        std::string provided;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"valid", "0123456789abcdef0123456789abcdef", "0123456789abcdef"},
        {"upper case", "0123456789ABCDEF0123456789abcdef", ""},
        {"31 digits", "0123456789abcdef0123456789abcde", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThumbnailPrivacyEpoch epoch;
        int calls = 0;
        epoch.provider = [&] {
            ++calls;
            return c.provided;
        };
        epoch.advance();
        EXPECT_EQ(epoch.token, c.token);
        EXPECT_EQ(epoch.updated, !c.token.empty());
        EXPECT_EQ(epoch.epoch, 1u);
        epoch.advance();
        EXPECT_EQ(epoch.token, c.token) << "never replaced";
        EXPECT_EQ(calls, c.token.empty() ? 2 : 1);
        EXPECT_EQ(epoch.updated, !c.token.empty());
    }
}

TEST(ThumbnailPrivacy, OvertakenProviderResultIsDropped) {
    ThumbnailPrivacyEpoch epoch;
    int calls = 0;
    epoch.provider = [&]() -> std::string {
        if (++calls == 1) {
            // Another advance overtakes this one while the provider runs.
            epoch.advance();
            return "0000000000000000aaaaaaaaaaaaaaaa";
        }
        return "ffffffffffffffffffffffffffffffff";
    };
    epoch.advance();
    EXPECT_EQ(epoch.token, "ffffffffffffffff");
    EXPECT_EQ(epoch.epoch, 2u);
}

TEST(ThumbnailPrivacy, StopsAtTheLargestCounter) {
    ThumbnailPrivacyEpoch epoch;
    epoch.epoch = ~std::uint64_t{0};
    epoch.denied = true;
    epoch.updated = true;
    epoch.provider = [] { return std::string("0123456789abcdef0123456789abcdef"); };
    epoch.advance();
    EXPECT_FALSE(epoch.updated);
    EXPECT_TRUE(epoch.denied);
    EXPECT_TRUE(epoch.token.empty());
}

}  // namespace
}  // namespace host
