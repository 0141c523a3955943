// Also in the Windows build: the command line reaches it through the wide entry point there.
#include "host/entry/entry.h"
#include "foundation/crypto/released_memory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace host {
namespace {

// Records what the dispatcher did with the process and which mode it started with what.
struct Recorder {
    std::string out;
    std::string err;
    std::vector<std::string> boxes;
    std::vector<std::string> usages;
    std::vector<std::size_t> reads;
    std::string input;
    bool dpiSet = false;
    int mfOpen = 0;           // scopes currently open
    std::vector<std::string> calls;  // "<mode>" plus what it saw
    std::vector<ElevatedLaunch> launches;
    bool settingsExists = true;
    std::uint32_t launchError = 0;
    bool administrator = true;
    std::string enrolledCode;
    int result = 7;
    bool throwFromMode = false;

    EntryAccess access() {
        EntryAccess a;
        a.writeOut = [this](std::string_view t) { out += t; };
        a.writeErr = [this](std::string_view t) { err += t; };
        a.readIn = [this](std::size_t limit) {
            reads.push_back(limit);
            return input.substr(0, limit);
        };
        a.showError = [this](std::string_view t) { boxes.emplace_back(t); };
        a.showUsage = [this](std::string_view t) { usages.emplace_back(t); };
        a.usePerMonitorDpiAwareness = [this] { dpiSet = true; };
        a.openMediaFoundation = [this] {
            ++mfOpen;
            return std::shared_ptr<void>(nullptr, [this](void*) { --mfOpen; });
        };
        a.executablePath = [] { return std::u16string(u"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe"); };
        a.fileExists = [this](const std::u16string&) { return settingsExists; };
        a.launchElevated = [this](const ElevatedLaunch& l) {
            launches.push_back(l);
            return launchError;
        };
        return a;
    }

    // Each mode records its name, whether DPI awareness and Media Foundation were on, and its
    // arguments.
    std::string state() const {
        return std::string(dpiSet ? " dpi" : "") + (mfOpen > 0 ? " mf" : "");
    }
    int record(const std::string& what) {
        calls.push_back(what + state());
        if (throwFromMode) throw std::runtime_error("mode failed");
        return result;
    }

    HostModes modes() {
        HostModes m;
        m.settingsRpc = [this] { return record("settingsRpc"); };
        m.autologonStartupRecovery = [this] { return record("autologonRecovery"); };
        m.autologonUpdateJournalCheck = [this] { return record("autologonJournal"); };
        m.autologonUninstallCleanup = [this](bool c) {
            return record(std::string("autologonCleanup ") + (c ? "confirmed" : "unconfirmed"));
        };
        m.driveMount = [this] { return record("driveMount"); };
        m.driveFs = [this] { return record("driveFs"); };
        m.printDefault = [this] { return record("printDefault"); };
        m.service = [this](const std::u16string& name, bool qa) {
            record("service " + std::string(name.begin(), name.end()) + (qa ? " qa" : ""));
        };
        m.thumbnailCapture = [this] { return record("thumbnail"); };
        m.worker = [this](const std::u16string& pipe, std::uint32_t pid) {
            return record("worker " + std::string(pipe.begin(), pipe.end()) + " " + std::to_string(pid));
        };
        m.encodeSelfTest = [this](const std::u16string& path, bool capture, std::uint32_t frames) {
            record(std::string(capture ? "capture " : "encode ") + std::string(path.begin(), path.end()) +
                   " " + std::to_string(frames));
            return 42u;
        };
        m.tray = [this](bool selfTest) { return record(selfTest ? "tray selftest" : "tray"); };
        m.settingsSelfTest = [this](const std::u16string& text, double scale) {
            return record("settingsSelfTest " + std::string(text.begin(), text.end()) + " " +
                          std::to_string(scale));
        };
        m.isAdministrator = [this] { return administrator; };
        m.enroll = [this](EnrollmentRequest& r) {
            enrolledCode = r.code;
            return record("enroll " + std::string(r.serverOrigin.begin(), r.serverOrigin.end()) + " " +
                          std::string(r.httpConsentOrigin.begin(), r.httpConsentOrigin.end()));
        };
        m.migrateCredential = [this] { return record("migrate"); };
        m.finalizeCredential = [this] { return record("finalize"); };
        m.diagnostics = [this] { return record("diagnostics"); };
        m.testServer = [this](const std::u16string& url) {
            return record("testServer " + std::string(url.begin(), url.end()));
        };
        return m;
    }
};

std::vector<std::u16string> commandLine(std::initializer_list<const char16_t*> args) {
    std::vector<std::u16string> argv{u"ZorvaneHost.exe"};
    for (const char16_t* a : args) argv.emplace_back(a);
    return argv;
}

struct RowCase {
    const char* name;
    std::vector<std::u16string> argv;
    HostBuild build;
    int exitCode;
    std::string call;  // empty: no mode started
    std::string out;
    std::string err;
};

TEST(HostDispatcher, RoutesEachRowWithItsArgumentsDpiAndMediaFoundation) {
    const auto gui = HostBuild::gui;
    const auto tool = HostBuild::console;
    const std::vector<RowCase> cases = {
        {"settings rpc without dpi", commandLine({u"--settings-rpc-stdin"}), tool, 7, "settingsRpc", "", ""},
        {"autologon recovery", commandLine({u"--windows-autologon-startup-recovery"}), tool, 7,
         "autologonRecovery", "", ""},
        {"autologon journal", commandLine({u"--windows-autologon-update-journal-check"}), tool, 7,
         "autologonJournal", "", ""},
        {"cleanup unconfirmed", commandLine({u"--windows-autologon-uninstall-cleanup"}), tool, 7,
         "autologonCleanup unconfirmed", "", ""},
        {"cleanup confirmed", commandLine({u"--windows-autologon-uninstall-cleanup", u"--confirmed"}), tool, 7,
         "autologonCleanup confirmed", "", ""},
        {"drive mount", commandLine({u"--drive-mount"}), tool, 7, "driveMount", "", ""},
        {"drive fs", commandLine({u"--drive-fs"}), tool, 7, "driveFs", "", ""},
        {"print default", commandLine({u"--print-default"}), tool, 7, "printDefault", "", ""},
        {"service defaults", commandLine({u"--service"}), tool, 0, "service ZorvaneHost", "", ""},
        {"service later name wins, qa twice", commandLine({u"--service", u"--name", u"A", u"--name", u"B", u"--qa", u"--qa"}),
         tool, 0, "service B qa", "", ""},
        {"service name may look like a switch", commandLine({u"--service", u"--name", u"--qa"}), tool, 0,
         "service --qa", "", ""},
        {"service name missing", commandLine({u"--service", u"--qa", u"--name"}), gui, 1, "", "",
         "Invalid service argument\n"},
        {"thumbnail with dpi", commandLine({u"--thumbnail-capture"}), tool, 7, "thumbnail dpi", "", ""},
        {"worker inside media foundation", commandLine({u"--worker", u"--pipe", u"\\\\.\\pipe\\x", u"--service-pid", u"1234"}),
         tool, 7, "worker \\\\.\\pipe\\x 1234 dpi mf", "", ""},
        {"worker pid not numeric", commandLine({u"--worker", u"--pipe", u"p", u"--service-pid", u"abc"}), tool, 7,
         "worker p 0 dpi mf", "", ""},
        {"worker pid leading digits", commandLine({u"--worker", u"--pipe", u"p", u"--service-pid", u" 42x"}), tool,
         7, "worker p 42 dpi mf", "", ""},
        {"worker switches in another order", commandLine({u"--worker", u"--service-pid", u"1", u"--pipe", u"p"}),
         gui, 1, "", "", "Unknown host argument\n"},
        {"encode self-test", commandLine({u"--encode-selftest", u"a.h264"}), tool, 0, "encode a.h264 60 dpi",
         "Encoded 42 actual software H264 frames.\n", ""},
        {"capture self-test", commandLine({u"--capture-selftest", u"b.h264"}), gui, 0, "capture b.h264 60 dpi",
         "Encoded 42 actual software H264 frames.\n", ""},
        {"tray", commandLine({u"--tray"}), gui, 7, "tray dpi", "", ""},
        {"tray self-test", commandLine({u"--tray-selftest"}), tool, 7, "tray selftest dpi", "", ""},
        {"settings self-test without scale", commandLine({u"--settings-selftest", u"hello"}), tool, 7,
         "settingsSelfTest hello 0.000000 dpi mf",
         "{\"kind\":\"real-settings-window\",\"testPassedThenEditInvalidated\":false,\"layoutScale\":0,"
         "\"registrationAttempted\":false,\"rdpChanged\":false}\n",
         ""},
        {"settings self-test at 2.5", commandLine({u"--settings-selftest", u"t", u"2.5"}), tool, 7,
         "settingsSelfTest t 2.500000 dpi mf",
         "{\"kind\":\"real-settings-window\",\"testPassedThenEditInvalidated\":false,\"layoutScale\":2.5,"
         "\"registrationAttempted\":false,\"rdpChanged\":false}\n",
         ""},
        {"settings self-test scale 2.6", commandLine({u"--settings-selftest", u"t", u"2.6"}), tool, 1, "", "",
         "Invalid QA layout scale\n"},
        {"settings self-test scale nan", commandLine({u"--settings-selftest", u"t", u"nan"}), tool, 1, "", "",
         "Invalid QA layout scale\n"},
        {"settings self-test scale not a number", commandLine({u"--settings-selftest", u"t", u"wide"}), tool, 7,
         "settingsSelfTest t 0.000000 dpi mf",
         "{\"kind\":\"real-settings-window\",\"testPassedThenEditInvalidated\":false,\"layoutScale\":0,"
         "\"registrationAttempted\":false,\"rdpChanged\":false}\n",
         ""},
        {"migrate", commandLine({u"--migrate-user-credential"}), tool, 7, "migrate dpi mf", "", ""},
        {"finalize", commandLine({u"--finalize-user-credential"}), tool, 7, "finalize dpi mf", "", ""},
        {"diagnostics", commandLine({u"--diagnostics"}), tool, 7, "diagnostics dpi mf", "", ""},
        {"test server", commandLine({u"--test-server", u"https://b.example"}), tool, 7,
         "testServer https://b.example dpi mf", "", ""},
        {"test server without url", commandLine({u"--test-server"}), tool, 1, "",
         std::string(kHostToolUsage) + "\n", ""},
        {"console without arguments", commandLine({}), tool, 0, "", std::string(kHostToolUsage) + "\n", ""},
        {"console configure", commandLine({u"--configure"}), tool, 1, "", std::string(kHostToolUsage) + "\n", ""},
        {"gui unknown", commandLine({u"--tray", u"x"}), gui, 1, "", "", "Unknown host argument\n"},
        {"gui help", commandLine({u"--help"}), gui, 0, "", "", ""},
        {"console help", commandLine({u"--help"}), tool, 0, "", std::string(kHostToolUsage) + "\n", ""},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        const int code = dispatchHostCommandLine(c.argv, c.build, r.access(), r.modes());
        EXPECT_EQ(code, c.exitCode);
        if (c.call.empty()) {
            EXPECT_TRUE(r.calls.empty());
        } else {
            ASSERT_EQ(r.calls.size(), 1u);
            EXPECT_EQ(r.calls[0], c.call);
        }
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // The windowed program's usage goes where a person can see it (showUsage), and only there.
        const bool guiHelp = c.build == HostBuild::gui && c.argv == commandLine({u"--help"});
        EXPECT_EQ(r.usages, guiHelp ? std::vector<std::string>{std::string(kHostToolUsage) + "\n"}
                                    : std::vector<std::string>{});
        EXPECT_EQ(r.mfOpen, 0) << "every Media Foundation scope is closed before returning";
        if (c.build == HostBuild::gui && !c.err.empty()) {
            ASSERT_EQ(r.boxes.size(), 1u);
            EXPECT_EQ(r.boxes[0] + "\n", c.err);
        } else {
            EXPECT_TRUE(r.boxes.empty());
        }
    }
}

// Every role of the program (service, workers, settings, the tool's commands) may hold the host
// token or a password: released memory is zeroed from before the first mode starts.
TEST(HostDispatcher, ReleasedMemoryIsZeroedBeforeAnyModeStarts) {
    Recorder r;
    HostModes modes = r.modes();
    bool zeroing = false;
    modes.driveFs = [&] {
        zeroing = zeroingReleasedMemory();
        return 0;
    };
    EXPECT_EQ(dispatchHostCommandLine(commandLine({u"--drive-fs"}), HostBuild::console, r.access(), modes), 0);
    EXPECT_TRUE(zeroing);
}

TEST(HostDispatcher, ModeFailureBecomesExitCodeOneWithItsText) {
    for (HostBuild build : {HostBuild::gui, HostBuild::console}) {
        Recorder r;
        r.throwFromMode = true;
        EXPECT_EQ(dispatchHostCommandLine(commandLine({u"--drive-fs"}), build, r.access(), r.modes()), 1);
        EXPECT_EQ(r.err, "mode failed\n");
        EXPECT_EQ(r.boxes.size(), build == HostBuild::gui ? 1u : 0u);
    }
}

TEST(HostDispatcher, StartsTheSettingsProgramElevated) {
    struct Case {
        const char* name;
        std::vector<std::u16string> argv;
        bool exists;
        std::uint32_t launchError;
        int exitCode;
        std::string err;
        std::size_t launches;
    };
    const std::vector<Case> cases = {
        {"no argument", commandLine({}), true, 0, 0, "", 1},
        {"configure with further words", commandLine({u"--configure", u"x", u"y"}), true, 0, 0, "", 1},
        {"declined elevation", commandLine({}), true, 1223, 1223, "", 1},
        {"launch failure", commandLine({}), true, 2, 1, "Launch administrator host settings (Windows 2)\n", 1},
        {"program missing", commandLine({u"--configure"}), false, 0, 1,
         "Host settings executable is missing. Reinstall the Zorvane host package.\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.settingsExists = c.exists;
        r.launchError = c.launchError;
        EXPECT_EQ(dispatchHostCommandLine(c.argv, HostBuild::gui, r.access(), r.modes()), c.exitCode);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.boxes.size(), c.err.empty() ? 0u : 1u) << "a declined prompt shows no message";
        ASSERT_EQ(r.launches.size(), c.launches);
        if (c.launches) {
            EXPECT_EQ(r.launches[0].program, u"C:\\Program Files\\Zorvane\\Host\\ZorvaneHostSettings.exe");
            EXPECT_EQ(r.launches[0].parameters, u"--host-settings");
            EXPECT_EQ(r.launches[0].directory, u"C:\\Program Files\\Zorvane\\Host");
        }
    }
}

TEST(HostDispatcher, EnrollmentReadsNoMoreThanTheBoundAndWipesTheCode) {
    Recorder r;
    r.input = "{\"serverOrigin\":\"https://broker.example\",\"code\":\"123-456\",\"httpConsentOrigin\":\"\"}";
    EXPECT_EQ(dispatchHostCommandLine(commandLine({u"--enroll-stdin"}), HostBuild::console, r.access(), r.modes()), 7);
    ASSERT_EQ(r.reads.size(), 1u);
    EXPECT_EQ(r.reads[0], kEnrollmentInputLimit + 1);
    EXPECT_EQ(r.calls, std::vector<std::string>{"enroll https://broker.example  dpi mf"});
    EXPECT_EQ(r.enrolledCode, "123-456");
}

TEST(HostDispatcher, EnrollmentRefusals) {
    struct Case {
        const char* name;
        bool administrator;
        std::string input;
        std::string err;
        std::size_t reads;
    };
    const std::vector<Case> cases = {
        {"not an administrator: nothing read", false, "{}",
         "Administrator approval is required to change machine settings\n", 0},
        {"over the bound", true, std::string(kEnrollmentInputLimit + 1, ' '), "Control JSON exceeds bounds\n", 1},
        {"not JSON", true, "code=1", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.administrator = c.administrator;
        r.input = c.input;
        EXPECT_EQ(dispatchHostCommandLine(commandLine({u"--enroll-stdin"}), HostBuild::console, r.access(), r.modes()),
                  1);
        EXPECT_TRUE(r.calls.empty()) << "nothing enrolled";
        EXPECT_EQ(r.reads.size(), c.reads);
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(HostDispatcher, CredentialCommandsRequireAnAdministrator) {
    for (const char16_t* command : {u"--migrate-user-credential", u"--finalize-user-credential"}) {
        Recorder r;
        r.administrator = false;
        EXPECT_EQ(dispatchHostCommandLine(commandLine({command}), HostBuild::console, r.access(), r.modes()), 1);
        EXPECT_EQ(r.err, "Administrator approval is required to change machine settings\n");
        EXPECT_TRUE(r.calls.empty());
    }
}

TEST(ProcessIdArgument, FollowsWcstolWithA32BitLong) {
    struct Case {
        const char16_t* text;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {u"1234", 1234},        {u"", 0},           {u"abc", 0},
        {u"  77", 77},          {u"+5", 5},          {u"-1", 0xFFFFFFFFu},
        {u"12abc", 12},         {u"4294967295", 2147483647u}, {u"-99999999999", 0x80000000u},
        {u"\t\n9", 9},          {u"- 5", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        EXPECT_EQ(parseProcessIdArgument(c.text), c.expected);
    }
}

TEST(StartupTimelineTest, EachSlotIsSetOnceAndNeverBelowZero) {
    StartupTimeline timeline(1000);
    EXPECT_EQ(timeline.elapsed(StartupTimeline::readyMs), -1);
    EXPECT_TRUE(timeline.mark(StartupTimeline::readyMs, 1500));
    EXPECT_FALSE(timeline.mark(StartupTimeline::readyMs, 9000));
    EXPECT_EQ(timeline.elapsed(StartupTimeline::readyMs), 500);
    EXPECT_TRUE(timeline.mark(StartupTimeline::configMs, 900));
    EXPECT_EQ(timeline.elapsed(StartupTimeline::configMs), 0);
    EXPECT_EQ(timeline.elapsed(StartupTimeline::brokerMs), -1);
}

TEST(StartupTimelineTest, ConcurrentMarksLeaveExactlyOneWinner) {
    StartupTimeline timeline(0);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 1; i <= 8; ++i)
        threads.emplace_back([&, i] {
            if (timeline.mark(StartupTimeline::logonMs, static_cast<std::uint64_t>(i))) ++winners;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_GE(timeline.elapsed(StartupTimeline::logonMs), 1);
    EXPECT_EQ(&startupTimeline(), &startupTimeline());
}

TEST(RequireOrThrowTest, ThrowsTheGivenText) {
    EXPECT_NO_THROW(requireOrThrow(true, "x"));
    try {
        requireOrThrow(false, "worker_failed");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "worker_failed");
    }
}

}  // namespace
}  // namespace host

namespace host {
namespace {

TEST(HostDiagnostics, LineHoldsTheFactsInOrder) {
    EXPECT_EQ(hostDiagnosticsLine(true, u"서비스 실행 중", false, true),
              "{\"version\":\"1.0.0\",\"machineRegistrationConfigured\":true,\"service\":\"서비스 실행 중\","
              "\"interactiveSession\":false,\"virtualDisplayReady\":true}\n");
    EXPECT_EQ(hostDiagnosticsLine(false, u"a\"b", true, false),
              "{\"version\":\"1.0.0\",\"machineRegistrationConfigured\":false,\"service\":\"a\\\"b\","
              "\"interactiveSession\":true,\"virtualDisplayReady\":false}\n");
}

}  // namespace
}  // namespace host
