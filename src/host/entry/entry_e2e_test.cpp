// Every row of the command-line table, run through the built programs. A mode whose subsystem
// is not in the build answers "<switch> is not available in this build"; whoever lands a mode
// updates its row here to what the mode itself answers for these arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "host/entry/entry.h"
#include "media/encode/x264_encoder.h"

namespace host {
namespace {

const std::string kUsage = std::string(kHostToolUsage) + "\n";

// Length 56, kind 3, id 0, text length 47, the text.
const std::string kDriveFsUnavailable =
    std::string("\x38\0\0\0\x03\0\0\0\0\x2f\0\0\0", 13) + "{\"type\":\"unavailable\",\"error\":\"winfsp_missing\"}";

struct EntryCase {
    const char* name;
    bool gui;  // ZorvaneHost instead of ZorvaneHostTool
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string out;
    std::string err;
    // Under Wine the answer depends on the shared prefix: only this many bytes are compared.
    std::size_t winePrefix = std::string::npos;
    // Under Wine the answer depends on the prefix's Winlogon values, which other tests of the
    // shared prefix change: only the first winePrefix bytes are compared, not the exit code.
    bool wineMachineState = false;
};

TEST(HostCommandLine, EveryRowOfTheSwitchTable) {
    // An empty simulated machine (Linux): nothing installed, no sessions, no settings.
    ScopedLinuxRoot machine;
    // Far more than the bound: the program reads no further than it and fails at once.
    const std::string big(4 * kEnrollmentInputLimit, ' ');
    const std::vector<EntryCase> cases = {
        // Row 22 (console build): usage line, 0 without arguments, 1 otherwise.
        {"no argument", false, {}, "", 0, kUsage, ""},
        {"configure is no console switch", false, {"--configure", "x"}, "", 1, kUsage, ""},
        {"unknown switch", false, {"--bogus"}, "", 1, kUsage, ""},
        {"tray with an extra word", false, {"--tray", "x"}, "", 1, kUsage, ""},
        {"encode self-test without path", false, {"--encode-selftest"}, "", 1, kUsage, ""},
        {"worker with a missing argument", false, {"--worker", "--pipe", "p", "--service-pid"}, "", 1, kUsage, ""},
        {"switches are case-sensitive", false, {"--Diagnostics"}, "", 1, kUsage, ""},
        // Rows 1 to 8.
        {"settings rpc", false, {"--settings-rpc-stdin"}, "", 1, "{\"ok\":false,\"error\":\"Invalid control JSON\"}\n", ""},
        // The autologon modes on a machine without a journal: nothing to recover or clean up.
        {"autologon recovery", false, {"--windows-autologon-startup-recovery"}, "", 0,
         "{\"kind\":\"windows-autologon-startup\",\"result\":\"unchanged\",\"ok\":true}\n", "", 45, true},
        {"autologon journal check", false, {"--windows-autologon-update-journal-check"}, "", 0,
         "{\"kind\":\"windows-autologon-update-journal\",\"phase\":\"absent\",\"safeToUpdate\":true}\n", ""},
        {"autologon cleanup", false, {"--windows-autologon-uninstall-cleanup"}, "", 20,
         "{\"kind\":\"windows-autologon-uninstall-cleanup\",\"result\":\"confirmation_required\",\"ok\":false,"
         "\"productRemovalIntegrated\":false,\"message\":\"자동 로그인 정리를 확인하지 못했어요. Host 설정의 Windows "
         "로그인에서 상태를 확인하세요. 복구 기록과 Host 도구를 삭제하지 마세요.\"}\n",
         ""},
        {"autologon cleanup confirmed", false, {"--windows-autologon-uninstall-cleanup", "--confirmed"}, "", 0,
         "{\"kind\":\"windows-autologon-uninstall-cleanup\",\"result\":\"unchanged\",\"ok\":true,"
         "\"productRemovalIntegrated\":false,\"message\":\"제품 소유 자동 로그인 정리를 확인했어요. 제품 파일 "
         "제거는 별도 단계예요.\"}\n",
         "", 55, true},
        {"autologon cleanup with another word", false, {"--windows-autologon-uninstall-cleanup", "--yes"}, "",
         1, kUsage, ""},
        // An empty request is no JSON: no answer, exit code 1.
        {"drive mount without a request", false, {"--drive-mount"}, "", 1, "", ""},
        // No WinFsp on the empty machine: one "unavailable" frame, nothing read, exit code 3.
        {"drive fs", false, {"--drive-fs"}, "", 3, kDriveFsUnavailable, ""},
        // An empty request is no JSON: no reply, exit code 1.
        {"print default without a request", false, {"--print-default"}, "", 1, "", ""},
        // Row 9.
        {"service name without value", false, {"--service", "--name"}, "", 1, "", "Invalid service argument\n"},
        {"service with an unknown option", false, {"--service", "--qa", "--fast"}, "", 1, "",
         "Invalid service argument\n"},
        {"service with a bad name", false, {"--service", "--name", "bad-name"}, "", 1, "",
         "Invalid host service name\n"},
        {"service from a console", false, {"--service"}, "", 1, "",
         "Start Windows service dispatcher (Windows 1063)\n"},
        // Rows 10 to 13.
        // Nobody signed in on the empty machine: the helper sees no user desktop. Under Wine the
        // screen decides the state; the line's shape is what counts.
        {"thumbnail capture", false, {"--thumbnail-capture"}, "", 0, "{\"state\":\"locked\"}\n", "", 10},
        {"worker", false, {"--worker", "--pipe", "p", "--service-pid", "x"}, "", 1, "", "Invalid worker pipe\n"},
        // Into a folder that does not exist: refused before any frame is written. Under Wine
        // without x264 the encoder itself cannot be made (no H.264 encoder transform there).
        {"encode self-test into a missing folder", false, {"--encode-selftest", "no-such-dir/out.h264"}, "", 1, "",
         x264Available() || !runningUnderWine() ? "Cannot open self-test output\n"
                                                : "Create software H264 encoder (0x80040154)\n"},
        // The empty simulated machine has no desktop; under Wine the capture works through GDI.
        {"capture self-test into a missing folder", false, {"--capture-selftest", "no-such-dir/out.h264"}, "", 1, "",
         !runningUnderWine()  ? "Cannot read the simulated displays\n"
         : x264Available()    ? "Cannot open self-test output\n"
                              : "Create software H264 encoder (0x80040154)\n"},
        // "--tray" runs until it is closed: the tray's own tests start it. Under Wine the
        // self-test needs a notification area, which only a display gives.
        {"tray self-test", false, {"--tray-selftest"}, "", 0, "", "", 0, true},
        // Row 14.
        {"settings self-test scale too large", false, {"--settings-selftest", "x", "2.6"}, "", 1, "",
         "Invalid QA layout scale\n"},
        {"settings self-test scale negative", false, {"--settings-selftest", "x", "-0.1"}, "", 1, "",
         "Invalid QA layout scale\n"},
#ifdef _WIN32
        // The window runs; an address that is no origin fails its connection test.
        {"settings self-test", false, {"--settings-selftest", "x", "1.5"}, "", 1,
         "{\"kind\":\"real-settings-window\",\"testPassedThenEditInvalidated\":false,\"layoutScale\":1.5,"
         "\"registrationAttempted\":false,\"rdpChanged\":false}\n",
         ""},
#else
        // The settings window is a Windows program.
        {"settings self-test", false, {"--settings-selftest", "x", "1.5"}, "", 1, "",
         "--settings-selftest is not available in this build\n"},
#endif
        // Rows 15 to 19.
        {"enrollment over the bound", false, {"--enroll-stdin"}, big, 1, "", "Control JSON exceeds bounds\n"},
        {"enrollment without an origin", false, {"--enroll-stdin"}, "{\"code\":\"123\"}", 1, "",
         "invalid_broker_origin\n"},
        {"migrate credential", false, {"--migrate-user-credential"}, "", 0,
         "No registration exists in this administrator profile. If a different user installed the old host, "
         "register the VM again in the settings app.\n",
         "", 0},
        {"finalize credential", false, {"--finalize-user-credential"}, "", 0,
         "No machine registration cleanup required.\n", "", 0},
        {"diagnostics", false, {"--diagnostics"}, "", 0,
         "{\"version\":\"1.0.0\",\"machineRegistrationConfigured\":false,\"service\":\"서비스 미설치\","
         "\"interactiveSession\":false,\"virtualDisplayReady\":false}\n",
         "", 20},
        {"test server nobody listens on", false, {"--test-server", "https://127.0.0.1:1/"}, "", 1, "",
         "broker_connection_failed\n"},
        // Rows 20 and 21 (GUI build).
        {"settings program missing", true, {}, "", 1, "",
         "Host settings executable is missing. Reinstall the Zorvane host package.\n"},
        {"configure ignores further words", true, {"--configure", "x", "y"}, "", 1, "",
         "Host settings executable is missing. Reinstall the Zorvane host package.\n"},
        {"gui unknown argument", true, {"--tray", "x"}, "", 1, "", "Unknown host argument\n"},
        {"gui rows above 19 still dispatch", true, {"--service", "--name"}, "", 1, "", "Invalid service argument\n"},
        {"gui build answers on standard output too", true, {"--diagnostics"}, "", 0,
         "{\"version\":\"1.0.0\",\"machineRegistrationConfigured\":false,\"service\":\"서비스 미설치\","
         "\"interactiveSession\":false,\"virtualDisplayReady\":false}\n",
         "", 20},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A failure of the GUI build shows a message box, which would wait for a user.
        if (c.gui && c.exitCode != 0 && runningUnderWine()) continue;
        const ProgramRun run =
            runProgram(builtProgram(c.gui ? "ZorvaneHost" : "ZorvaneHostTool"), c.args, c.input);
        ASSERT_TRUE(run.started);
        ASSERT_FALSE(run.timedOut);
        if (!(c.wineMachineState && runningUnderWine())) {
            EXPECT_EQ(run.exitCode, c.exitCode);
        }
        if (c.winePrefix != std::string::npos && runningUnderWine()) {
            EXPECT_EQ(run.out.substr(0, c.winePrefix), c.out.substr(0, c.winePrefix));
        } else {
            EXPECT_EQ(run.out, c.out);
        }
        EXPECT_EQ(run.err, c.err);
    }
}

}  // namespace
}  // namespace host
