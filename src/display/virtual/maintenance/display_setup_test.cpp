#include "display/virtual/maintenance/display_setup.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/text/text.h"

namespace host {
namespace {

constexpr char kReady[] =
    R"("installed":true,"deviceReady":true,"activeDisplay":true,"owned":true,"foreignDeviceCount":0,)"
    R"("width":1920,"height":1080,"displayDeviceName":"\\\\.\\DISPLAY2","displays":[{"virtual":true,"id":"0",)"
    R"("displayDeviceName":"\\\\.\\DISPLAY2","width":1920,"height":1080}])";
constexpr char kIntact[] =
    R"("installed":true,"owned":true,"deviceCount":1,"foreignDeviceCount":0,"enumerationError":0,)"
    R"("diagnostics":{"ownerMarkerPresent":true,"deviceEnumerationError":0})";

DisplayHelperOutput answer(const std::string& json, std::uint32_t exitCode = 0, bool timedOut = false) {
    DisplayHelperOutput run;
    run.exitCode = exitCode;
    run.timedOut = timedOut;
    run.output = parseControlJson(json);
    return run;
}

DisplayState readyState() {
    DisplayState s;
    s.installed = s.deviceReady = s.activeDisplay = s.owned = 1;
    s.width = 1920;
    s.height = 1080;
    s.displayDeviceName = "\\\\.\\DISPLAY2";
    s.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true}};
    return s;
}

DisplayState ownedEmptyState() {
    DisplayState s;
    s.installed = s.deviceReady = s.owned = 1;
    return s;
}

struct FakeSetup {
    bool administrator = true;
    bool helperPresent = true;
    std::map<std::u16string, DisplayHelperOutput> answers;
    std::vector<DisplayState> statuses;  // successive displayStatus answers
    std::vector<std::string> runs;

    DisplaySetupAccess access() {
        DisplaySetupAccess a;
        a.isAdministrator = [this] { return administrator; };
        a.helperPath = [] { return std::u16string(u"C:\\Program Files\\Zorvane\\ZorvaneDisplay.exe"); };
        a.helperExists = [this](const std::u16string&) { return helperPresent; };
        a.runHelper = [this](const std::u16string&, const std::u16string& arguments, std::uint32_t) {
            runs.push_back(toUtf8(arguments));
            const auto it = answers.find(arguments);
            if (it == answers.end()) throw std::logic_error("unexpected helper run");
            return it->second;
        };
        a.displayStatus = [this] {
            if (statuses.empty()) throw std::logic_error("unexpected status");
            DisplayState s = statuses.front();
            if (statuses.size() > 1) statuses.erase(statuses.begin());
            return s;
        };
        return a;
    }
};

TEST(DisplaySetup, RunsOnlyTheStepsTheMachineNeeds) {
    struct Case {
        const char* name;
        std::string status;
        std::map<std::u16string, DisplayHelperOutput> more;
        std::vector<DisplayState> statuses;
        std::vector<std::string> runs;
        std::string error;  // thrown text
    };
    const std::string intactReboot = std::string("{") + kIntact + R"(,"deviceReady":true,"rebootRequired":true})";
    const std::string twoDevicesReboot =
        R"({"installed":true,"owned":true,"deviceCount":2,"foreignDeviceCount":0,"enumerationError":0,"rebootRequired":true,)"
        R"("diagnostics":{"ownerMarkerPresent":true,"deviceEnumerationError":0}})";
    const std::string noMarker =
        R"({"installed":true,"owned":true,"deviceCount":1,"foreignDeviceCount":0,"enumerationError":0,"rebootRequired":true,)"
        R"("diagnostics":{"ownerMarkerPresent":false,"deviceEnumerationError":0}})";
    const Case cases[] = {
        {"already ready", std::string("{") + kReady + "}", {}, {}, {"status"}, ""},
        {"intact and waiting for a reboot", intactReboot, {}, {}, {"status"}, ""},
        {"two devices", twoDevicesReboot, {{u"install", answer("{}")}}, {readyState()}, {"status", "install"}, ""},
        {"no owner marker", noMarker, {{u"install", answer("{}")}}, {readyState()}, {"status", "install"}, ""},
        {"install then configure",
         "{}",
         {{u"install", answer("{}")}, {u"configure", answer("{}")}},
         {ownedEmptyState(), readyState()},
         {"status", "install", "configure"},
         ""},
        {"install asks for a reboot", "{}", {{u"install", answer(R"({"rebootRequired":true})")}}, {ownedEmptyState()},
         {"status", "install"}, ""},
        {"install refuses for review",
         "{}",
         {{u"install", answer(R"({"error":"existing_virtual_display_requires_review"})", 1)}},
         {},
         {"status", "install"},
         "existing_virtual_display_requires_review"},
        {"install fails otherwise", "{}", {{u"install", answer(R"({"error":"driver_hash_mismatch"})", 1)}}, {},
         {"status", "install"}, "display_setup_failed"},
        {"install times out", "{}", {{u"install", answer("{}", 1460, true)}}, {}, {"status", "install"},
         "display_setup_timeout"},
        {"configure fails",
         "{}",
         {{u"install", answer("{}")}, {u"configure", answer("{}", 1)}},
         {ownedEmptyState()},
         {"status", "install", "configure"},
         kDisplayConfigureFailed},
        {"recovery first", R"({"recoveryRequired":true})", {}, {}, {"status"}, "viewport_recovery_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSetup fake;
        fake.answers = c.more;
        fake.answers[u"status"] = answer(c.status);
        fake.statuses = c.statuses;
        std::string error;
        try {
            (void)setupVirtualDisplay(fake.access());
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(fake.runs, c.runs);
    }
}

TEST(DisplaySetup, RefusesBeforeTheHelperStarts) {
    FakeSetup notAdministrator;
    notAdministrator.administrator = false;
    EXPECT_THROW(setupVirtualDisplay(notAdministrator.access()), std::runtime_error);
    EXPECT_THROW(planDisplayRepair(notAdministrator.access()), std::runtime_error);
    FakeSetup missing;
    missing.helperPresent = false;
    try {
        (void)setupVirtualDisplay(missing.access());
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kDisplayHelperMissing);
    }
    const std::string good(64, 'a');
    const std::string plans[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A",
                                 std::string(63, 'a') + "g"};
    for (const std::string& plan : plans) {
        SCOPED_TRACE(plan);
        FakeSetup fake;
        EXPECT_THROW(installDisplayRepair(fake.access(), plan), std::runtime_error);
        EXPECT_TRUE(fake.runs.empty());
    }
    // The helper's refusal comes back as it is, for the settings program to judge.
    FakeSetup fake;
    fake.answers[u"repair-install " + std::u16string(64, u'a')] =
        answer(R"({"error":"invalid_command_arguments"})", 1);
    const DisplayHelperOutput run = installDisplayRepair(fake.access(), good);
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(jsonString(&jsonMember(&run.output, "error")), "invalid_command_arguments");
}

TEST(SettingsDisplaySetup, GateAndAnswer) {
    const std::string acceptable = R"({"readOnly":true,"modeCatalogRevision":1,"requiredModeCount":18)";
    struct Case {
        const char* name;
        bool locked;
        DisplayHelperOutput status;
        DisplayState after;
        std::string error;
        bool setupAndReload;
    };
    DisplayState reboot;
    reboot.rebootRequired = 1;
    DisplayState notReady = ownedEmptyState();
    DisplayState foreign = ownedEmptyState();
    foreign.error = "existing_virtual_display_requires_review";
    const Case cases[] = {
        {"another maintenance", true, answer(acceptable + "}"), readyState(), "viewport_busy", false},
        {"the helper without the catalog", false, answer(R"({"error":"invalid_command_arguments"})", 1), readyState(),
         "virtual_display_status_failed", false},
        {"not read-only", false, answer(R"({"readOnly":false,"modeCatalogRevision":1,"requiredModeCount":18})"),
         readyState(), "virtual_display_status_failed", false},
        {"recovery", false, answer(acceptable + R"(,"state":{"recoveryRequired":true}})"), readyState(),
         "viewport_recovery_required", false},
        {"helper busy", false, answer(acceptable + R"(,"reason":"viewport_busy"})"), readyState(), "viewport_busy",
         false},
        {"unknown reason", false, answer(acceptable + R"(,"reason":"odd"})"), readyState(),
         "virtual_display_status_failed", false},
        {"ready", false, answer(acceptable + "}"), readyState(), "", true},
        {"reboot pending", false, answer(acceptable + R"(,"reason":"reboot_required"})"), reboot, "", true},
        {"set up but not ready", false, answer(acceptable + "}"), notReady, "owned_virtual_display_not_ready", true},
        {"set up but foreign", false, answer(acceptable + "}"), foreign, "existing_virtual_display_requires_review",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        bool lockHeld = false;
        SettingsDisplaySetupAccess a;
        a.lock = [&]() -> DisplayMaintenanceGuard {
            if (c.locked) return nullptr;
            lockHeld = true;
            return DisplayMaintenanceGuard(&lockHeld, [](bool* held) { *held = false; });
        };
        a.catalogStatus = [&] { return c.status; };
        a.setup = [&] {
            calls.push_back("setup");
            return c.after;
        };
        a.reload = [&] { calls.push_back(lockHeld ? "reload" : "reload without the lock"); };
        std::string error;
        try {
            runSettingsDisplaySetup(a);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        const std::vector<std::string> expected =
            c.setupAndReload ? std::vector<std::string>{"setup", "reload"} : std::vector<std::string>{};
        EXPECT_EQ(calls, expected);
        EXPECT_FALSE(lockHeld);
    }
}

}  // namespace
}  // namespace host
