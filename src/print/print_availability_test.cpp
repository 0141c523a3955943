// The availability cache with an injected clock and spooler, the spooler start action, the
// readiness report's allow-lists, and the recovery thread's order and stop.
#include "print/print_availability.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "print/print_action_testing.h"
#include "print/spooler_recovery.h"

namespace host {
namespace {

struct FakeProbes {
    std::uint32_t pid = 100;
    bool driver = true;
    bool monitor = true;
    bool ended = false;
    bool openFails = false;
    int evaluations = 0;

    PrintAvailabilityProbes probes() {
        PrintAvailabilityProbes p;
        p.spoolerProcessId = [this] {
            ++evaluations;
            return pid;
        };
        p.openSpoolerProcess = [this](std::uint32_t) -> SpoolerProcess {
            if (openFails) return nullptr;
            return SpoolerProcess(new int(0), [](void* v) { delete static_cast<int*>(v); });
        };
        p.processEnded = [this](const SpoolerProcess&) { return ended; };
        p.pdfDriverInstalled = [this] { return driver; };
        p.tcpPortMonitorInstalled = [this] { return monitor; };
        return p;
    }
};

TEST(PrintAvailability, CacheLifetimes) {
    struct Step {
        const char* what;
        std::uint64_t now;
        bool force;
        std::function<void(FakeProbes&)> change;
        std::string reason;
        int evaluations;  // total so far
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"spooler stopped, then started",
         {{"first", 1000, false, [](FakeProbes& p) { p.pid = 0; }, "print_spooler_unavailable", 1},
          {"59.999 s later: cached", 60999, false, [](FakeProbes& p) { p.pid = 100; }, "print_spooler_unavailable", 1},
          {"60 s later", 61000, false, nullptr, "", 2}}},
        {"available for ten minutes",
         {{"first", 0, false, nullptr, "", 1},
          {"599.999 s", 599999, false, [](FakeProbes& p) { p.driver = false; }, "", 1},
          {"600 s", 600000, false, nullptr, "print_driver_unavailable", 2}}},
        {"forced by the host check", {{"first", 0, false, nullptr, "", 1}, {"forced", 10, true, [](FakeProbes& p) { p.pid = 0; }, "print_spooler_unavailable", 2}}},
        {"spooler restarted within the window",
         {{"first", 0, false, nullptr, "", 1}, {"ended", 5, false, [](FakeProbes& p) { p.ended = true; }, "", 2}}},
        {"no process handle: one minute", {{"first", 0, false, [](FakeProbes& p) { p.openFails = true; }, "", 1}, {"60 s", 60000, false, nullptr, "", 2}}},
        {"monitor missing", {{"first", 0, false, [](FakeProbes& p) { p.monitor = false; }, "print_driver_unavailable", 1}}},
        {"clock went back", {{"first", 5000, false, nullptr, "", 1}, {"earlier", 4000, false, nullptr, "", 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProbes fake;
        const PrintAvailabilityProbes probes = fake.probes();
        PrintAvailabilityCache cache;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.what);
            if (s.change) s.change(fake);
            EXPECT_EQ(std::string(evaluatePrintAvailability(cache, probes, s.now, s.force)), s.reason);
            EXPECT_EQ(fake.evaluations, s.evaluations);
        }
    }
}

TEST(PrintSpoolerControl, StartPrintSpooler) {
    struct Case {
        const char* name;
        std::vector<std::string> states;  // answers of state(), in order (the last repeats)
        std::uint32_t startCode;
        std::string reply;
        int starts;
    };
    const std::vector<Case> cases = {
        {"running", {"running"}, 0, R"({"state":"running","error":""})", 0},
        {"disabled", {"disabled"}, 0, R"({"state":"disabled","error":"print_spooler_disabled"})", 0},
        {"missing", {"missing"}, 0, R"({"state":"missing","error":"print_spooler_unavailable"})", 0},
        {"starts", {"stopped", "starting", "running"}, 0, R"({"state":"running","error":""})", 1},
        {"already running answer waits too", {"stopped", "running"}, 1056, R"({"state":"running","error":""})", 1},
        {"refused as disabled", {"stopped", "disabled"}, 1058, R"({"state":"disabled","error":"print_spooler_disabled"})", 1},
        {"start fails", {"stopped"}, 5, R"({"state":"stopped","error":"print_spooler_start_failed"})", 1},
        {"stays starting", {"stopped", "starting"}, 0, R"({"state":"starting","error":"print_spooler_start_failed"})", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t read = 0;
        int starts = 0, pauses = 0;
        PrintSpoolerControl control;
        control.state = [&] { return c.states[std::min(read++, c.states.size() - 1)]; };
        control.start = [&] {
            ++starts;
            return c.startCode;
        };
        control.pause = [&] { ++pauses; };
        EXPECT_EQ(startPrintSpooler(control), c.reply);
        EXPECT_EQ(starts, c.starts);
        EXPECT_LE(pauses, 40);
    }
}

TEST(PrintSpoolerControl, ServiceStateFromTheManagersFacts) {
    auto facts = [](bool manager, bool service, std::uint32_t openError, bool status, std::uint32_t state, bool config,
                    std::uint32_t start) {
        SpoolerServiceFacts f;
        f.managerOpened = manager;
        f.serviceOpened = service;
        f.openError = openError;
        f.statusRead = status;
        f.state = state;
        f.configRead = config;
        f.startType = start;
        return f;
    };
    EXPECT_STREQ(spoolerServiceState(facts(false, false, 0, false, 0, false, 0)), "unknown");
    EXPECT_STREQ(spoolerServiceState(facts(true, false, 1060, false, 0, false, 0)), "missing");
    EXPECT_STREQ(spoolerServiceState(facts(true, false, 5, false, 0, false, 0)), "unknown");
    EXPECT_STREQ(spoolerServiceState(facts(true, true, 0, false, 0, false, 0)), "unknown");
    EXPECT_STREQ(spoolerServiceState(facts(true, true, 0, true, 4, false, 4)), "running");
    EXPECT_STREQ(spoolerServiceState(facts(true, true, 0, true, 1, true, 4)), "disabled");
    EXPECT_STREQ(spoolerServiceState(facts(true, true, 0, true, 1, true, 2)), "stopped");
    EXPECT_STREQ(spoolerServiceState(facts(true, true, 0, true, 2, true, 2)), "starting");
    EXPECT_STREQ(spoolerServiceState(facts(true, true, 0, true, 1, false, 2)), "unknown");
}

TEST(DeviceReadiness, AllowListsAndOrder) {
    DeviceReadiness r;
    EXPECT_EQ(deviceReadinessJson(r),
              R"({"schema":1,"drives":{"winfsp":false,"package":false,"webClient":"unknown"},"usb":{"supported":false,"package":false,"controller":"unknown"},"printers":{"reason":"unknown","spooler":"unknown"},"audio":{"output":"unknown"}})");
    r.winFspInstalled = true;
    r.webClient = "usable";
    r.usbController = "foreign\"";
    r.printReason = "print_spooler_unavailable";
    r.spoolerState = "missing";
    r.audioOutput = "remote";
    EXPECT_EQ(deviceReadinessJson(r),
              R"({"schema":1,"drives":{"winfsp":true,"package":false,"webClient":"usable"},"usb":{"supported":false,"package":false,"controller":"unknown"},"printers":{"reason":"print_spooler_unavailable","spooler":"missing"},"audio":{"output":"remote"}})");
    r.printReason = "";
    EXPECT_NE(deviceReadinessJson(r).find(R"("printers":{"reason":"","spooler":"missing"})"), std::string::npos);
}

TEST(DeviceReadiness, DriveGroupFromTheChecks) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("readiness-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "dir.msi");
    { std::ofstream(folder / "winfsp.msi") << "msi"; }
    struct Case {
        const char* name;
        bool installedThrows;
        bool installed;
        std::uint32_t webClientState;
        std::filesystem::path installer;
        const char* expected;
    };
    const Case cases[] = {
        {"absent WebClient, package shipped", false, false, 0, folder / "winfsp.msi",
         R"("drives":{"winfsp":false,"package":true,"webClient":"missing"})"},
        {"installed, disabled WebClient", false, true, 1, folder / "none.msi",
         R"("drives":{"winfsp":true,"package":false,"webClient":"disabled"})"},
        {"stopped counts as usable; a folder is no package", false, false, 2, folder / "dir.msi",
         R"("drives":{"winfsp":false,"package":false,"webClient":"usable"})"},
        {"running", false, false, 3, folder / "winfsp.msi", R"("drives":{"winfsp":false,"package":true,"webClient":"usable"})"},
        {"changing", false, false, 4, folder / "winfsp.msi", R"("drives":{"winfsp":false,"package":true,"webClient":"usable"})"},
        {"the installed check throws: WebClient unread, the package still read", true, true, 3, folder / "winfsp.msi",
         R"("drives":{"winfsp":false,"package":true,"webClient":"unknown"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int webClientReads = 0;
        DriveReadinessChecks checks;
        checks.winFspInstalled = [&] {
            if (c.installedThrows) throw std::runtime_error("registry");
            return c.installed;
        };
        checks.webClientState = [&] {
            ++webClientReads;
            return c.webClientState;
        };
        checks.installerPath = [&] { return c.installer.u16string(); };
        DeviceReadiness r;
        readDriveReadiness(r, checks);
        EXPECT_NE(deviceReadinessJson(r).find(c.expected), std::string::npos) << deviceReadinessJson(r);
        EXPECT_EQ(webClientReads, c.installedThrows ? 0 : 1);
    }
    std::filesystem::remove_all(folder);
}

TEST(PrintAvailability, UsbAndAudioGroupsOfTheReadinessReport) {
    struct Case {
        const char* name;
        int throwsAt;  // the USB check that throws: 1 platform, 2 package, 3 controller; 0 none
        bool audioThrows;
        std::string controller;
        std::string audio;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"all read", 0, false, "started", "present",
         R"("usb":{"supported":true,"package":true,"controller":"started"},)"
         R"("printers")"},
        {"the platform check throws: the group stays unread", 1, false, "started", "absent",
         R"("usb":{"supported":false,"package":false,"controller":"unknown"})"},
        {"the package check throws", 2, false, "started", "remote",
         R"("usb":{"supported":true,"package":false,"controller":"unknown"})"},
        {"the controller check throws", 3, false, "started", "present",
         R"("usb":{"supported":true,"package":true,"controller":"unknown"})"},
        {"a controller name off the list", 0, false, "ours", "present",
         R"("usb":{"supported":true,"package":true,"controller":"unknown"})"},
        {"audio absent", 0, false, "none", "absent", R"("audio":{"output":"absent"})"},
        {"audio remote", 0, false, "none", "remote", R"("audio":{"output":"remote"})"},
        {"an audio check that throws", 0, true, "none", "present", R"("audio":{"output":"unknown"})"},
        {"an audio text off the list", 0, false, "none", "muted", R"("audio":{"output":"unknown"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceReadinessSources s;
        s.drives.winFspInstalled = [] { return false; };
        s.drives.webClientState = [] { return 0u; };
        s.drives.installerPath = [] { return std::u16string(); };
        s.usb.platformSupported = [&] {
            if (c.throwsAt == 1) throw std::runtime_error("version");
            return true;
        };
        s.usb.packagePresent = [&] {
            if (c.throwsAt == 2) throw std::runtime_error("package");
            return true;
        };
        s.usb.controller = [&] {
            if (c.throwsAt == 3) throw std::runtime_error("devices");
            return c.controller;
        };
        s.audioOutput = [&] {
            if (c.audioThrows) throw std::runtime_error("audio");
            return c.audio;
        };
        const std::string report = collectDeviceReadiness(s);
        EXPECT_NE(report.find(c.expected), std::string::npos) << report;
    }
}

struct RecoveryHarness {
    std::vector<std::string> calls;
    int spoolerAfter = 0;  // the spooler runs from this query on
    int queries = 0;
    bool stopAt = false;
    PrintSpoolerAccess spooler;
    std::vector<PrintPrinterEntry> printers = {{u"Left over", u"Zorvane_Print_9100"}};

    SpoolerRecoveryAccess access() {
        SpoolerRecoveryAccess a;
        a.waitStop = [this](std::uint32_t ms) {
            calls.push_back("wait " + std::to_string(ms));
            return stopAt;
        };
        a.spoolerProcessId = [this] { return ++queries > spoolerAfter ? 77u : 0u; };
        spooler.printers = [this] { return printers; };
        spooler.ports = [] { return std::vector<std::u16string>{}; };
        spooler.deletePrinter = [this](const std::u16string&) {
            calls.push_back("deletePrinter");
            printers.clear();
            return 0u;
        };
        spooler.deletePort = [](const std::u16string&) { return 0u; };
        a.spooler = spooler;
        a.removeStaleJobs = [this](const std::filesystem::path& d) {
            calls.push_back("jobs " + d.string());
            return 2u;
        };
        a.spoolDirectory = "/spool";
        a.activeConsoleSessionId = [] { return 1u; };
        a.defaultPrinterHelper = [this](std::uint32_t session, const char* op) {
            calls.push_back("helper " + std::to_string(session) + " " + op);
            return 31u;
        };
        return a;
    }
};

TEST(SpoolerRecovery, WaitsForTheSpoolerThenCleansAndRecovers) {
    PrintActionRecorder actions;
    RecoveryHarness h;
    h.spoolerAfter = 2;
    runSpoolerRecovery(h.access());
    EXPECT_EQ(h.calls, (std::vector<std::string>{"wait 2000", "wait 2000", "jobs /spool", "deletePrinter",
                                                 "helper 1 recover"}));
    ASSERT_EQ(actions.records().size(), 2u);
    EXPECT_EQ(actions.records()[0].stage, 31u);
    EXPECT_EQ(actions.records()[1].stage, 9u);
    EXPECT_EQ(actions.records()[1].expected, 3u);
}

TEST(SpoolerRecovery, StopDuringTheWaitTouchesNothing) {
    PrintActionRecorder actions;
    RecoveryHarness h;
    h.spoolerAfter = 1000;
    h.stopAt = true;
    runSpoolerRecovery(h.access());
    EXPECT_EQ(h.calls, std::vector<std::string>{"wait 2000"});
    EXPECT_TRUE(actions.records().empty());

    RecoveryHarness never;
    never.spoolerAfter = 1000;
    runSpoolerRecovery(never.access());
    EXPECT_EQ(never.calls.size(), 45u);  // gives up after 45 waits
}

TEST(SpoolerRecovery, ALiveSessionPrinterKeepsItsPrinterAndItsClaim) {
    RecoveryHarness h;
    // A session set its printer up while the recovery thread waited for the spooler.
    PrintSpoolerAccess sessionSide;
    std::vector<PrintPrinterEntry> sessionPrinters;
    sessionSide.spoolerRunning = [] { return true; };
    sessionSide.pdfDriverInstalled = [] { return true; };
    sessionSide.tcpPortMonitorInstalled = [] { return true; };
    sessionSide.printers = [&] { return sessionPrinters; };
    sessionSide.ports = [] { return std::vector<std::u16string>{}; };
    sessionSide.addPort = [](const std::u16string&, std::uint16_t) { return 0u; };
    sessionSide.deletePort = [](const std::u16string&) { return 0u; };
    sessionSide.addPrinter = [&](const std::u16string& n, const std::u16string& p, const std::u16string&) {
        sessionPrinters.push_back({n, p});
        return 0u;
    };
    sessionSide.deletePrinter = [](const std::u16string&) { return 0u; };
    SessionPrinter live(sessionSide);
    ASSERT_EQ(live.create(u"S-1-5-21-1-2-3-1001", 41000), PrintSetup::ready);
    h.printers.push_back({u"Zorvane 프린터 (내 PC)", u"Zorvane_Print_41000"});
    h.printers.erase(h.printers.begin());
    runSpoolerRecovery(h.access());
    EXPECT_EQ(h.calls, std::vector<std::string>{"jobs /spool"});  // no deletion, no "recover"
    live.remove();
}

}  // namespace
}  // namespace host
