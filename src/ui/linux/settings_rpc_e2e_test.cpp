// The settings RPC run as the settings program runs it: ZorvaneHostTool --settings-rpc-stdin on
// the simulated machine, its replies checked with jq.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/linux/owned_child_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"

extern char** environ;

namespace host {
namespace {

ProgramRun rpc(const std::string& request) {
    return runProgram(builtProgram("ZorvaneHostTool"), {"--settings-rpc-stdin"}, request);
}

// jq's verdict on a reply: -e exits 0 only when the filter's last output is neither false nor null.
bool jqAccepts(const std::string& reply, const std::string& filter) {
    return runProgram("/usr/bin/jq", {"-e", filter}, reply).exitCode == 0;
}

std::string processStartField(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return field;
}

TEST(SettingsRpcE2e, RepliesOfTheSimulatedMachine) {
    ScopedLinuxRoot machine;
    struct Case {
        const char* name;
        std::string request;
        int exitCode;
        std::string filter;
    };
    const std::vector<Case> cases = {
        {"status without settings", R"({"action":"status"})", 0,
         R"(.ok and .status.registered == false and .status.serverOrigin == "" and .status.desktopId == ""
            and .status.version == "1.0.0")"},
        {"service not installed", R"({"action":"status"})", 0,
         R"(.status.service == {"installed":false,"running":false,"state":"not-installed","queryError":0})"},
        {"account not configured", R"({"action":"status"})", 0,
         R"(.status.windowsAccount == {"configured":false,"username":"","error":""})"},
        {"empty input", "", 1, R"(. == {"ok":false,"error":"Invalid control JSON"})"},
        {"cut short", R"({"action":)", 1, R"(. == {"ok":false,"error":"Invalid control JSON"})"},
        {"object not ended", R"({"action":"status")", 1, R"(. == {"ok":false,"error":"Invalid control JSON"})"},
        {"beyond the bounds", std::string(18, '[') + std::string(18, ']'), 1,
         R"(. == {"ok":false,"error":"Control JSON exceeds bounds"})"},
        {"USB controller replacement unconfirmed", R"({"action":"replaceUsbController","confirmed":"yes"})", 0,
         R"(. == {"ok":true,"usb":{"error":"confirmation_required","restart":false,"removed":0},
                  "capabilitiesRefreshRequested":false})"},
        // The empty machine names no Windows version.
        {"USB controller replacement on an unknown Windows", R"({"action":"replaceUsbController","confirmed":true})", 0,
         R"(. == {"ok":true,"usb":{"error":"usb_platform_unsupported","restart":false,"removed":0},
                  "capabilitiesRefreshRequested":false})"},
        {"unknown action", R"({"action":"STATUS"})", 1, R"(.error == "지원하지 않는 설정 요청입니다.")"},
        {"service command", R"({"action":"service","command":"pause"})", 1, R"(.error == "지원하지 않는 서비스 동작입니다.")"},
        {"session ids", R"({"action":"consoleTransfer","sourceSessionId":0,"consoleSessionId":1})", 1,
         R"(.error == "console_transfer_session_changed")"},
        {"console transfer without the native display", R"({"action":"consoleTransfer","sourceSessionId":1,"consoleSessionId":1})", 1,
         R"(.error == "console_transfer_native_provider_required")"},
        {"logs", R"({"action":"logs"})", 0, R"(.ok and (.events | type == "array"))"},
        {"too large", std::string(8193, ' '), 1, R"(.error == "설정 요청이 너무 큽니다.")"},
        {"autologon status", R"({"action":"windowsAutologonStatus","operationId":"nope"})", 1, R"(.error == "invalid_request")"},
        // No WinFsp, no shipped installer and no WebClient on the empty machine.
        {"drive readiness", R"({"action":"status"})", 0,
         R"(.status.devices.drives == {"winfsp":false,"package":false,"webClient":"missing"})"},
        {"USB readiness on an unknown Windows", R"({"action":"status"})", 0,
         R"(.status.devices.usb == {"supported":false,"package":false,"controller":"none"})"},
        {"WinFsp install without a shipped installer", R"({"action":"installWinfsp","confirmed":true})", 0,
         R"(. == {"ok":true,"winfsp":{"action":"skipped","restart":false,"error":"winfsp_package_mismatch"},
                  "capabilitiesRefreshRequested":false})"},
        {"WinFsp install unconfirmed", R"({"action":"installWinfsp"})", 0,
         R"(.winfsp == {"action":"skipped","restart":false,"error":"confirmation_required"})"},
        {"clear without credentials", R"({"action":"clearRdpCredentials"})", 0,
         R"(. == {"ok":true,"capabilitiesRefreshRequested":false})"},
        // ZorvaneDisplay has no catalog or repair commands: the set-up stops at the catalog status
        // and the repair hands the helper's refusal on.
        {"display set-up", R"({"action":"display"})", 1, R"(.error == "virtual_display_status_failed")"},
        {"repair plan", R"({"action":"displayRepairPlan"})", 0,
         R"(.ok and (.plan | keys) == ["error"] and (.plan.error | startswith("usage_")) and .helperExitCode == 1
            and .timedOut == false)"},
        {"repair", R"({"action":"repairDisplay","planId":")" + std::string(64, 'a') + R"("})", 0,
         R"(.ok and .result.error == "invalid_command_arguments" and .helperExitCode == 1)"},
        {"repair plan identity", R"({"action":"repairDisplay","planId":")" + std::string(64, 'A') + R"("})", 1,
         R"(.error == "Invalid display repair plan")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = rpc(c.request);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, "");
        ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        EXPECT_TRUE(jqAccepts(run.out, c.filter)) << run.out;
    }

    // Windows 10 as the machine's registry gives it, but no package files in usb-driver beside the
    // program: the replacement stops there.
    machine.writeFile("machine/registry.json",
                      R"({"keys":{"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion":{)"
                      R"("CurrentMajorVersionNumber":{"type":"REG_DWORD","data":10},)"
                      R"("CurrentBuildNumber":{"type":"REG_SZ","data":"19045"}},)"
                      R"("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions":{)"
                      R"("ProductType":{"type":"REG_SZ","data":"WinNT"}}}})");
    ProgramRun usb = rpc(R"({"action":"replaceUsbController","confirmed":true})");
    EXPECT_EQ(usb.exitCode, 0);
    EXPECT_TRUE(jqAccepts(usb.out, R"(. == {"ok":true,"usb":{"error":"usb_driver_missing","restart":false,"removed":0},
                                          "capabilitiesRefreshRequested":false})"))
        << usb.out;
    // The status agrees: the platform is supported, the package is missing, no controller.
    usb = rpc(R"({"action":"status"})");
    EXPECT_TRUE(jqAccepts(usb.out, R"(.status.devices.usb == {"supported":true,"package":false,"controller":"none"})"))
        << usb.out;

    machine.writeFile("ProgramData/Zorvane/Host/settings.json", R"({"origin":"https://broker.example","desktopId":""})");
    ProgramRun run = rpc(R"({"action":"status"})");
    EXPECT_TRUE(jqAccepts(run.out, R"(.status.serverOrigin == "https://broker.example" and .status.registered == false)"))
        << run.out;

    // A paused service: the manager's record points at a live process (this test).
    machine.writeFile("machine/services.json",
                      R"({"services":{"ZorvaneHost":{"command":["/bin/true"],"startType":3,"state":7,)"
                      R"("controlsAccepted":1,"processId":)" + std::to_string(::getpid()) +
                          R"(,"processStart":)" + processStartField(::getpid()) + "}}}");
    run = rpc(R"({"action":"status"})");
    EXPECT_TRUE(jqAccepts(run.out, R"(.status.service == {"installed":true,"running":false,"state":"paused","queryError":0})"))
        << run.out;

    // A WebClient service in the manager: stopped is usable, disabled is not.
    for (const auto& [startType, expected] : {std::pair{3, "usable"}, std::pair{4, "disabled"}}) {
        machine.writeFile("machine/services.json", R"({"services":{"WebClient":{"command":["/bin/true"],"startType":)" +
                                                       std::to_string(startType) + R"(,"state":1}}})");
        run = rpc(R"({"action":"status"})");
        EXPECT_TRUE(jqAccepts(run.out, std::string(R"(.status.devices.drives.webClient == ")") + expected + "\""))
            << run.out;
    }
}

TEST(SettingsRpcE2e, RdpCredentialsRoundTrip) {
    ScopedLinuxRoot machine;
    machine.writeFile("machine/computer-name", "SIMHOST");
    machine.writeFile("machine/accounts.json",
                      R"({"users":[{"name":"alice","sid":"S-1-5-21-1-2-3-1001","password":"Correct-Horse-7"}]})");
    ProgramRun run = rpc(
        R"({"action":"saveRdpCredentials","username":"alice","password":"Correct-Horse-7","passwordConfirmation":"Correct-Horse-7"})");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // No service runs on this machine, so the refresh cannot be delivered.
    EXPECT_TRUE(jqAccepts(run.out, R"(. == {"ok":true,"capabilitiesRefreshRequested":false})")) << run.out;
    run = rpc(R"({"action":"status"})");
    EXPECT_TRUE(jqAccepts(run.out, R"(.status.windowsAccount.configured and .status.windowsAccount.error == "")")) << run.out;

    run = rpc(R"({"action":"saveRdpCredentials","username":"alice","password":"wrong-one","passwordConfirmation":"wrong-one"})");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(jqAccepts(run.out, R"(. == {"ok":false,"error":"rdp_credentials_invalid"})")) << run.out;

    run = rpc(R"({"action":"clearRdpCredentials"})");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    run = rpc(R"({"action":"status"})");
    EXPECT_TRUE(jqAccepts(run.out, R"(.status.windowsAccount.configured == false)")) << run.out;
}

// "logs" from someone who is not an administrator: one line of refusal and exit 1. The test runs
// as root, so it starts the tool as nobody.
TEST(SettingsRpcE2e, LogsFromANonAdministratorIsOneLineOfRefusal) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting the tool as another user needs root";
    ScopedLinuxRoot machine;
    const ProgramRun run = runProgram("/usr/bin/setpriv",
                                      {"--reuid=65534", "--regid=65534", "--clear-groups",
                                       builtProgram("ZorvaneHostTool").string(), "--settings-rpc-stdin"},
                                      R"({"action":"logs"})");
    if (run.exitCode == 126 || run.exitCode == 127) GTEST_SKIP() << "nobody cannot run the built tool here: " << run.err;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "{\"ok\":false,\"error\":\"Administrator approval is required to change machine settings\"}\n");
}

// Runs one request with the stop-before-exit hook and answers how often marker occurs in the
// process's writable memory once it has stopped; -1 when the process could not be inspected.
int markerHitsAfterRequest(const std::string& request, const std::string& marker) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.emplace_back("ZORVANE_TEST_STOP_BEFORE_EXIT=1");
    const pid_t child =
        testing::startOwnedProgram({.argv = {builtProgram("ZorvaneHostTool").string(), "--settings-rpc-stdin"},
                                    .input = input[0],
                                    .output = output[1],
                                    .environment = &environment});
    ::close(input[0]);
    ::close(output[1]);
    if (child <= 0) return -1;
    const bool written = ::write(input[1], request.data(), request.size()) == static_cast<ssize_t>(request.size());
    ::close(input[1]);
    std::string reply;
    char buffer[4096];
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
    ::close(output[0]);

    int status = 0;
    bool stopped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t waited = ::waitpid(child, &status, WUNTRACED | WNOHANG);
        if (waited == child) {
            stopped = WIFSTOPPED(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int hits = -1;
    if (written && stopped && reply.rfind("{\"ok\":", 0) == 0) {
        hits = 0;
        std::ifstream maps("/proc/" + std::to_string(child) + "/maps");
        const int mem = ::open(("/proc/" + std::to_string(child) + "/mem").c_str(), O_RDONLY);
        std::string line;
        while (mem >= 0 && std::getline(maps, line)) {
            unsigned long begin = 0, end = 0;
            char permissions[5] = {};
            if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, permissions) != 3 || permissions[1] != 'w') continue;
            // The sanitizer's shadow and reserve mappings are terabytes of untouched pages.
            if (end - begin > (1ul << 30)) continue;
            // Chunks overlap by the marker's length less one, so a marker across a boundary counts once.
            constexpr std::size_t kChunk = 1 << 20;
            std::string bytes(kChunk + marker.size() - 1, '\0');
            for (unsigned long at = begin; at < end; at += kChunk) {
                const std::size_t want = std::min<std::size_t>(bytes.size(), end - at);
                const ssize_t got = ::pread(mem, bytes.data(), want, static_cast<off_t>(at));
                if (got <= 0) break;
                const std::string_view view(bytes.data(), static_cast<std::size_t>(got));
                for (std::size_t i = view.find(marker); i != std::string_view::npos; i = view.find(marker, i + 1)) {
                    if (i < kChunk) ++hits;
                }
            }
        }
        if (mem >= 0) ::close(mem);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return hits;
}

TEST(SettingsRpcE2e, NoSecretRemainsInMemoryAfterARequest) {
    ScopedLinuxRoot machine;
    machine.writeFile("machine/computer-name", "SIMHOST");
    // The simulated account database keeps its passwords in clear, so the marker stands in
    // requests that its logon rejects: what the process reads from there is not the request's.
    machine.writeFile("machine/accounts.json", R"({"users":[{"name":"alice","sid":"S-1-5-21-1-2-3-1001","password":"x"}]})");
    const std::string marker = "Marker-Secret-7f3a9c-Password-Long-Enough";
    const std::vector<std::string> requests = {
        R"({"action":"saveRdpCredentials","username":"alice","password":")" + marker + R"(","passwordConfirmation":")" +
            marker + R"("})",
        R"({"action":"setWindowsAccountPassword","username":"alice","password":")" + marker +
            R"(","passwordConfirmation":")" + marker + R"(","confirmed":true})",
        R"({"action":"windowsAutologonApply","operationId":"00000000-0000-4000-8000-000000000001",)"
        R"("expectedRevision":"0000000000000000000000000000000000000000000000000000000000000000","confirmed":true,)"
        R"("username":"alice","password":")" + marker + R"(","passwordConfirmation":")" + marker + R"("})",
        R"({"action":"bogus","password":")" + marker + R"("})",
        // The early failures: invalid UTF-8 in the password or the user name, a mismatched confirmation.
        R"({"action":"saveRdpCredentials","username":"alice","password":")" + marker + "\xff" +
            R"(","passwordConfirmation":")" + marker + "\xff" + R"("})",
        R"({"action":"saveRdpCredentials","username":"al)" "\xff" R"(ice","password":")" + marker +
            R"(","passwordConfirmation":")" + marker + R"("})",
        R"({"action":"saveRdpCredentials","username":"alice","password":")" + marker +
            R"(","passwordConfirmation":")" + marker + R"(-not"})",
    };
    for (std::size_t row = 0; row < requests.size(); ++row) {
        const std::string& request = requests[row];
        SCOPED_TRACE("row " + std::to_string(row) + ": " + request.substr(0, 40));
        // Twelve bytes from the middle: a string that grew while it was built leaves the
        // beginning of the marker in the block it outgrew, and the allocator's bookkeeping
        // overwrites the first bytes of a released block.
        // The callees keep passwords as UTF-16 too.
        const std::string probe = marker.substr(16, 12);
        std::string wide;
        for (char c : probe) wide += std::string{c, '\0'};
        EXPECT_EQ(markerHitsAfterRequest(request, probe), 0);
        EXPECT_EQ(markerHitsAfterRequest(request, wide), 0);
    }
}

}  // namespace
}  // namespace host
