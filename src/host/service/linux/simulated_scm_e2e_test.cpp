// The simulated service manager across processes: a service process started by the manager,
// controls sent from this process, status read back, and a killed service process.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <vector>
#include <thread>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/platform/windows_error.h"
#include "foundation/time/wait_testing.h"
#include "host/service/crash_marker.h"
#include "host/entry/entry.h"
#include "servicecontrol/linux/simulated_scm.h"
#include "servicecontrol/service_control.h"

namespace host {
namespace {

using namespace std::chrono_literals;

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

void appendLine(const std::filesystem::path& file, const std::string& line) {
    std::ofstream out(file, std::ios::app);
    out << line << "\n";
}

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The service process of these tests: this test program started by the simulated manager with
// a filter that runs only this test. Without the manager's variable it does nothing. It keeps
// the crash marker the way the service does and writes the previous run's verdict to
// verdicts.txt ("none", or the cause and code); user control 200 makes it crash.
TEST(SimulatedServiceChild, Run) {
    if (!std::getenv(kSimulatedServiceVariable)) GTEST_SKIP() << "runs only as a simulated service";
    const std::filesystem::path root = std::getenv(kLinuxRootVariable);
    const ServiceHostAccess host = platformServiceHostAccess();
    std::atomic<bool> stop{false};
    std::uint32_t error = 0;
    const bool ran = host.runDispatcher(u"Ignored", [&](const std::u16string& name) {
        std::uint32_t e = 0;
        ServiceRunMarker marker = openServiceRunMarker((root / "service-run.bin").u16string(),
                                                       wallClockFileTime, machineTickMilliseconds);
        appendLine(root / "verdicts.txt",
                   !marker.isOpen()        ? "closed"
                   : marker.previousValid ? std::to_string(marker.previous.cause) + " " +
                                                std::to_string(marker.previous.code)
                                          : "none");
        ServiceRunCrashScope crashScope(marker);
        ServiceStatusHandle status;
        status = host.registerHandler(name, [&](const ServiceControlEvent& event) -> std::uint32_t {
            if (event.control == kServiceControlStop) {
                ServiceStatusProcess pending;
                pending.currentState = kServiceStopPending;
                pending.waitHint = 5000;
                std::uint32_t ignored = 0;
                host.setStatus(status, pending, ignored);
                markServiceRunState(marker, kServiceRunStopRequested);
                stop = true;
                return 0;
            }
            if (event.control == 200) {
                std::thread([] { std::raise(SIGSEGV); }).detach();
                return 0;
            }
            if (event.control >= 128) {
                appendLine(root / "controls.txt", std::to_string(event.control));
                return 0;
            }
            return 120;  // ERROR_CALL_NOT_IMPLEMENTED
        }, e);
        // With hold-start the service stays starting (handler registered, no control accepted)
        // until the test lets it go on.
        if (std::filesystem::exists(root / "hold-start")) {
            ServiceStatusProcess starting;
            starting.currentState = kServiceStartPending;
            host.setStatus(status, starting, e);
            appendLine(root / "starting.txt", "starting");
            for (int i = 0; i < 600 && !std::filesystem::exists(root / "release"); ++i)
                std::this_thread::sleep_for(50ms);
        }
        ServiceStatusProcess running;
        running.currentState = kServiceRunning;
        running.controlsAccepted = kServiceAcceptStop | kServiceAcceptShutdown;
        host.setStatus(status, running, e);
        for (int i = 0; i < 600 && !stop; ++i) {
            marker.heartbeat();
            std::this_thread::sleep_for(50ms);
        }
        markServiceRunState(marker, kServiceRunStopped);
        ServiceStatusProcess stopped;
        stopped.currentState = kServiceStopped;
        host.setStatus(status, stopped, e);
        appendLine(root / "after-stopped.txt", "work after STOPPED");
    }, error);
    EXPECT_TRUE(ran) << error;
}

class SimulatedServiceManager : public LinuxRootTest {
protected:
    void SetUp() override {
        installSimulatedService(u"ZorvaneHost", {selfPath(), "--gtest_filter=SimulatedServiceChild.Run"});
    }
    void TearDown() override {
        // Whatever happened, no service process outlives the test.
        const ServiceStatusProcess s = status();
        if (s.processId) ::kill(static_cast<pid_t>(s.processId), SIGKILL);
    }

    ServiceStatusProcess status() {
        std::uint32_t error = 0;
        const ScHandle manager = access.openManager(kScManagerConnect, error);
        const ScHandle service = access.openService(manager, u"ZorvaneHost", kServiceQueryStatus, error);
        ServiceStatusProcess s;
        if (service) access.queryStatus(service, s, error);
        return s;
    }

    bool waitForState(std::uint32_t state) {
        return testing::eventually([&] { return status().currentState == state; }, 30s);
    }

    ServiceControlAccess access = platformServiceControlAccess();
};

TEST_F(SimulatedServiceManager, ControlsFromAnotherProcessReachTheRunningService) {
    startOrStopService(access, u"ZorvaneHost", 0);
    ASSERT_TRUE(waitForState(kServiceRunning));
    EXPECT_NE(status().processId, 0u);
    EXPECT_NO_THROW(startOrStopService(access, u"ZorvaneHost", 0)) << "starting a running service is silent";
    EXPECT_TRUE(queryServiceRunning(access, u"zorvanehost").running) << "names compare without case";

    requestServiceReload(access);
    EXPECT_TRUE(requestServiceCheck(access));
    EXPECT_EQ(readText(root.path() / "controls.txt"), "128\n129\n") << "handled before the call returned";

    startOrStopService(access, u"ZorvaneHost", kServiceControlStop);
    ASSERT_TRUE(waitForState(kServiceStopped));
    EXPECT_EQ(status().win32ExitCode, 0u);
    EXPECT_EQ(status().processId, 0u);

    EXPECT_NO_THROW(startOrStopService(access, u"ZorvaneHost", kServiceControlStop))
        << "stopping a stopped service is silent";
    try {
        requestServiceReload(access);
        FAIL() << "reload of a stopped service";
    } catch (const WindowsOperationError& e) {
        EXPECT_EQ(e.code, kErrorServiceNotActive);
        EXPECT_STREQ(e.what(), "Reload host service (Windows 1062)");
    }
    EXPECT_FALSE(requestServiceCheck(access));
}

TEST_F(SimulatedServiceManager, ASecondProcessOfARunningServiceIsRefused) {
    startOrStopService(access, u"ZorvaneHost", 0);
    ASSERT_TRUE(waitForState(kServiceRunning));
    const std::uint32_t first = status().processId;

    // This process started by hand as the same service, as a second "--service" would be.
    ::setenv(kSimulatedServiceVariable, "ZorvaneHost", 1);
    bool mainRan = false;
    std::uint32_t error = 0;
    const bool ran = platformServiceHostAccess().runDispatcher(
        u"ZorvaneHost", [&](const std::u16string&) { mainRan = true; }, error);
    ::unsetenv(kSimulatedServiceVariable);
    EXPECT_FALSE(ran);
    EXPECT_EQ(error, kErrorFailedServiceControllerConnect);
    EXPECT_FALSE(mainRan);

    // The first one still runs, is recorded and takes controls.
    EXPECT_EQ(status().currentState, kServiceRunning);
    EXPECT_EQ(status().processId, first);
    EXPECT_NO_THROW(requestServiceReload(access));
    startOrStopService(access, u"ZorvaneHost", kServiceControlStop);
    ASSERT_TRUE(waitForState(kServiceStopped));
    EXPECT_EQ(status().win32ExitCode, 0u);
}

TEST_F(SimulatedServiceManager, EachRunTellsHowThePreviousOneEnded) {
    // First run: nothing to tell. Killed with SIGKILL: the manager reads it as stopped.
    startOrStopService(access, u"ZorvaneHost", 0);
    ASSERT_TRUE(waitForState(kServiceRunning));
    const pid_t pid = static_cast<pid_t>(status().processId);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitForState(kServiceStopped));
    EXPECT_EQ(status().win32ExitCode, kErrorProcessAborted);
    EXPECT_FALSE(queryServiceRunning(access, u"ZorvaneHost").running);

    // Second run: the kill reads as an end without a clean stop on the same boot. Then it
    // crashes with an access violation.
    startOrStopService(access, u"ZorvaneHost", 0);
    ASSERT_TRUE(waitForState(kServiceRunning));
    EXPECT_NE(static_cast<pid_t>(status().processId), pid);
    // The crash races the handler's answer: a control that lost it reads as unanswered (1053).
    std::uint32_t error = 0;
    const bool answered = sendSimulatedServiceControl(u"ZorvaneHost", {200, 0, 0}, error);
    EXPECT_TRUE(answered || error == kErrorServiceRequestTimeout) << error;
    ASSERT_TRUE(waitForState(kServiceStopped));

    // Third run: the crash is told with its exception code; then a clean stop.
    startOrStopService(access, u"ZorvaneHost", 0);
    ASSERT_TRUE(waitForState(kServiceRunning));
    startOrStopService(access, u"ZorvaneHost", kServiceControlStop);
    ASSERT_TRUE(waitForState(kServiceStopped));

    // Fourth run: a clean stop tells nothing.
    startOrStopService(access, u"ZorvaneHost", 0);
    ASSERT_TRUE(waitForState(kServiceRunning));
    startOrStopService(access, u"ZorvaneHost", kServiceControlStop);
    ASSERT_TRUE(waitForState(kServiceStopped));

    EXPECT_EQ(readText(root.path() / "verdicts.txt"), "none\n2 0\n1 3221225477\nnone\n");
}

// As on Windows, the process may end as soon as its service reports STOPPED: work after the
// report is never done.
TEST_F(SimulatedServiceManager, TheProcessEndsAtStopped) {
    startOrStopService(access, u"ZorvaneHost", 0);
    ASSERT_TRUE(waitForState(kServiceRunning));
    const pid_t pid = static_cast<pid_t>(status().processId);
    startOrStopService(access, u"ZorvaneHost", kServiceControlStop);
    ASSERT_TRUE(waitForState(kServiceStopped));
    bool gone = false;
    for (int i = 0; i < 600 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(gone);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "after-stopped.txt"));
    EXPECT_FALSE(std::filesystem::exists(simulatedServiceSocket(u"ZorvaneHost"))) << "its socket went before STOPPED";
}

// A starting service accepts no control: the manager refuses it as Windows does (1061), the
// handler never sees it, and once running the service stops normally.
TEST_F(SimulatedServiceManager, StopDuringStartUpIsRefusedUntilTheServiceRuns) {
    root.writeFile("hold-start", "");
    startOrStopService(access, u"ZorvaneHost", 0);
    bool starting = false;
    for (int i = 0; i < 600 && !starting; ++i) {
        starting = std::filesystem::exists(root.path() / "starting.txt");
        if (!starting) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(starting);
    EXPECT_EQ(status().currentState, kServiceStartPending);
    try {
        startOrStopService(access, u"ZorvaneHost", kServiceControlStop);
        ADD_FAILURE() << "stop accepted while starting";
    } catch (const WindowsOperationError& e) {
        EXPECT_EQ(e.code, kErrorServiceCannotAcceptControl);
    }
    root.writeFile("release", "");
    ASSERT_TRUE(waitForState(kServiceRunning));
    startOrStopService(access, u"ZorvaneHost", kServiceControlStop);
    ASSERT_TRUE(waitForState(kServiceStopped));
    EXPECT_EQ(status().win32ExitCode, 0u);
}

TEST_F(SimulatedServiceManager, RefusalsAsTheManagerGivesThem) {
    std::uint32_t error = 0;
    const ScHandle manager = access.openManager(kScManagerConnect, error);
    EXPECT_FALSE(access.openService(manager, u"Missing", kServiceQueryStatus, error));
    EXPECT_EQ(error, kErrorServiceDoesNotExist);
    const ServiceQueryResult missing = queryServiceRunning(access, u"Missing");
    EXPECT_TRUE(missing.known && missing.answered);
    EXPECT_FALSE(missing.installed);

    installSimulatedService(u"Disabled", {selfPath()}, 4);
    try {
        startOrStopService(access, u"Disabled", 0);
        FAIL();
    } catch (const WindowsOperationError& e) {
        EXPECT_EQ(e.code, kErrorServiceDisabled);
    }
    installSimulatedService(u"NoProgram", {(root.path() / "missing-program").string()});
    try {
        startOrStopService(access, u"NoProgram", 0);
        FAIL();
    } catch (const WindowsOperationError& e) {
        EXPECT_EQ(std::string(e.what()), "Start host service (Windows 2)");
    }
    EXPECT_EQ(queryServiceRunning(access, u"NoProgram").state, kServiceStopped);
    EXPECT_TRUE(removeSimulatedService(u"noprogram"));
    EXPECT_FALSE(removeSimulatedService(u"NoProgram"));

    // A process the manager did not start cannot become a service.
    std::uint32_t dispatchError = 0;
    EXPECT_FALSE(platformServiceHostAccess().runDispatcher(u"ZorvaneHost", [](const std::u16string&) {},
                                                           dispatchError));
    EXPECT_EQ(dispatchError, kErrorFailedServiceControllerConnect);
}

// Named as a service of the simulated manager on a root where no manager could have started it
// (no simulated machine, or one without the service registered), the service says what is missing
// and ends, as it does started from a console, and lays out nothing under the root.
TEST(SimulatedServiceStart, ARootWithoutTheRegisteredServiceIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const ScopedLinuxRoot&)> layOut;
        std::string error[2];  // the message before and after the root's path
    };
    const std::string registers = " (tools/simulated_machine.py registers the host service)\n";
    const Case cases[] = {
        {"no machine", [](const ScopedLinuxRoot&) {},
         {"No simulated machine under ", " (tools/simulated_machine.py lays one out)\n"}},
        {"displays alone",
         [](const ScopedLinuxRoot& root) {
             const ProgramRun displays = runProgram(
                 "/usr/bin/python3", {std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_displays.py", root.path().string()});
             ASSERT_EQ(displays.exitCode, 0) << displays.err;
         },
         {"No simulated service manager under ", ": machine/services.json is missing" + registers}},
        {"another service",
         [](const ScopedLinuxRoot& root) {
             root.writeFile("machine/services.json", R"({"services":{"Spooler":{"command":["/bin/true"],"state":1}}})");
         },
         {"No service ZorvaneHost in ", "/machine/services.json" + registers}},
        {"damaged", [](const ScopedLinuxRoot& root) { root.writeFile("machine/services.json", "{\"services\":"); },
         {"Simulated service manager state is damaged: ", "/machine/services.json\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLinuxRoot root;
        c.layOut(root);
        const auto listing = [&] {
            std::set<std::string> paths;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path()))
                paths.insert(std::filesystem::relative(entry.path(), root.path()).string());
            return paths;
        };
        const std::set<std::string> before = listing();
        ::setenv(kSimulatedServiceVariable, "ZorvaneHost", 1);
        const ProgramRun run = runProgram(builtProgram("ZorvaneHost"), {"--service"}, {}, 20s);
        ::unsetenv(kSimulatedServiceVariable);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, c.error[0] + root.path().string() + c.error[1]);
        EXPECT_EQ(listing(), before) << "laid out under the root";
    }
}

TEST_F(SimulatedServiceManager, SessionUnlockedFollowsTheSimulatedSessions) {
    root.writeFile("machine/sessions.json",
                   R"({"sessions":[{"id":1,"state":"active","userName":"a","console":true},)"
                   R"({"id":2,"state":"active","userName":"b","locked":true},)"
                   R"({"id":3,"state":"disconnected","userName":"c"}]})");
    EXPECT_TRUE(isSessionUnlocked(1));
    EXPECT_FALSE(isSessionUnlocked(2));
    EXPECT_FALSE(isSessionUnlocked(3));
    EXPECT_FALSE(isSessionUnlocked(4));
    EXPECT_FALSE(isSessionUnlocked(0xFFFFFFFF));
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// A service holds only what the manager gives it: a client that starts it with a socket open
// (say the broker connection of a killed service), a signal blocked or SIGTERM ignored hands
// none of them on. Python reports the descriptors it was started with (before the descriptor the
// report opens); cp, started directly, copies its own signal state.
TEST_F(SimulatedServiceManager, AServiceTakesNoDescriptorOrSignalStateOfItsStarter) {
    struct Case {
        const char* name;
        std::vector<std::string> command;  // the report's path is added at the end
        std::function<std::optional<std::string>(const std::string& report)> seen;  // nothing: not complete
        std::string expected;
    };
    const auto line = [](const std::string& text, const std::string& key) -> std::optional<std::string> {
        const std::size_t at = text.find("\n" + key + ":");
        if (at == std::string::npos) return std::nullopt;
        const std::size_t end = text.find('\n', at + 1);
        if (end == std::string::npos) return std::nullopt;
        return text.substr(at + 1, end - at - 1);
    };
    const Case cases[] = {
        {"descriptors",
         // Those that are gone by the time they are read were the listing's own.
         {"/usr/bin/python3", "-S", "-c",
          "import os, sys\n"
          "open_ = []\n"
          "for name in os.listdir('/proc/self/fd'):\n"
          "    try:\n"
          "        os.readlink('/proc/self/fd/' + name)\n"
          "        open_.append(int(name))\n"
          "    except OSError:\n"
          "        pass\n"
          "with open(sys.argv[1] + '.new', 'w') as out:\n"
          "    out.write(' '.join(map(str, sorted(open_))))\n"
          "os.rename(sys.argv[1] + '.new', sys.argv[1])\n"},
         [](const std::string& report) -> std::optional<std::string> { return report; },
         "0 1 2"},
        {"signals",
         {"/bin/cp", "/proc/self/status"},
         [&](const std::string& report) -> std::optional<std::string> {
             const auto blocked = line(report, "SigBlk");
             const auto ignored = line(report, "SigIgn");
             if (!blocked || !ignored) return std::nullopt;
             return *blocked + " " + *ignored;
         },
         "SigBlk:\t0000000000000000 SigIgn:\t0000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path report = root.path() / (std::string(c.name) + ".txt");
        std::vector<std::string> command = c.command;
        command.push_back(report.string());
        installSimulatedService(u"Inheritor", command);
        int held[2];
        ASSERT_EQ(::pipe(held), 0);  // inheritable, as a descriptor opened without close-on-exec is
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        sigset_t before;
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
        const auto previousTerm = std::signal(SIGTERM, SIG_IGN);
        EXPECT_NO_THROW(startOrStopService(access, u"Inheritor", 0));
        std::signal(SIGTERM, previousTerm);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::close(held[0]);
        ::close(held[1]);
        std::optional<std::string> seen;
        EXPECT_TRUE(testing::eventually(
            [&] { return std::filesystem::exists(report) && (seen = c.seen(readText(report))).has_value(); }, 30s));
        EXPECT_EQ(seen.value_or(""), c.expected);
    }
}

}  // namespace
}  // namespace host
