// The installer download through WinHTTP against the Linux test broker on consented plain http,
// on loopback. Runs under Wine, which starts the broker itself (a Unix program) and shares its
// files through drive Z:; elsewhere there is no broker to talk to and the tests skip.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"
#include "update/host_update.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kInstaller = "Zorvane-Host-1.2.3-windows-x64.exe";

std::wstring toWideText(const std::string& text) {
    const std::u16string wide = toWide(text);
    return std::wstring(wide.begin(), wide.end());
}

// The broker in a folder under /tmp that both sides see; it ends itself after its lifetime.
struct WineBroker {
    std::string unixFolder;
    fs::path folder;
    std::string origin;
    std::string skipReason;

    explicit WineBroker(const std::string& body) {
        if (!runningUnderWine()) {
            skipReason = "the test broker runs on the machine that runs Wine";
            return;
        }
        unixFolder = "/tmp/zorvane-wine-update-" + std::to_string(::GetCurrentProcessId()) + "-" +
                     std::to_string(::GetTickCount64());
        folder = fs::path(u"Z:" + toWide(unixFolder));
        fs::create_directories(folder / "downloads");
        std::ofstream(folder / "downloads" / kInstaller, std::ios::binary) << body;
        // A shell starts the broker with its output in a file. Wine gives no handle to wait on
        // for a Unix program it starts, so the handles are closed at once and the file waited for.
        // The broker ends once the folder is gone, or with this program's run (cmake/wine-run).
        std::wstring owner = L" --owner-folder '" + toWideText(unixFolder) + L"'";
        const char* run = std::getenv("ZORVANE_WINE_RUN_PID");
        if (run != nullptr && *run != '\0' && std::string(run).find_first_not_of("0123456789") == std::string::npos)
            owner += L" --owner-pid " + toWideText(run);
        std::wstring command = L"/bin/sh -c \"exec /usr/bin/python3 '" + toWideText(ZORVANE_SOURCE_DIR) +
                               L"/tools/test_broker.py' --plain --health http-profile --downloads '" + toWideText(unixFolder) +
                               L"/downloads' --lifetime 60" + owner + L" >'" + toWideText(unixFolder) +
                               L"/broker.out' 2>&1 </dev/null\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(L"/bin/sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process)) {
            skipReason = "the test broker could not be started: Windows error " + std::to_string(::GetLastError());
            return;
        }
        if (process.hThread != nullptr) ::CloseHandle(process.hThread);
        if (process.hProcess != nullptr) ::CloseHandle(process.hProcess);
        const bool listening = testing::eventually(
            [&] {
                std::ifstream in(folder / "broker.out");
                std::string line;
                if (!std::getline(in, line)) return false;
                const std::size_t at = line.find("\"origin\": \"");
                if (at == std::string::npos) return false;
                origin = line.substr(at + 11, line.find('"', at + 11) - at - 11);
                return true;
            },
            30s);
        if (!listening) skipReason = "the test broker did not start listening";
    }
    ~WineBroker() {
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }
};

std::string readAll(HostUpdateDownload& download) {
    std::string body;
    std::vector<std::uint8_t> buffer(1 << 16);
    while (const std::size_t got = download.read(buffer)) body.append(buffer.begin(), buffer.begin() + got);
    return body;
}

TEST(HostUpdateDownloadWinHttp, ConsentedPlainHttpOnLoopback) {
    std::string body = "MZ";
    for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
    WineBroker broker(body);
    if (!broker.skipReason.empty()) GTEST_SKIP() << broker.skipReason;
    const std::u16string origin = toWide(broker.origin);
    struct Case {
        const char* name;
        std::string path;
        std::uint32_t status;
        std::int64_t length;
    };
    const Case cases[] = {
        {"the installer", "/downloads/" + kInstaller, 200, static_cast<std::int64_t>(body.size())},
        {"a missing installer", "/downloads/missing.exe", 404, 0},
        {"a redirect, not followed", "/downloads/redirect-" + kInstaller, 302, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<HostUpdateDownload> download = openHostUpdateDownload(origin, toWide(c.path), origin);
        ASSERT_TRUE(download);
        EXPECT_EQ(download->status(), c.status);
        EXPECT_EQ(download->contentLength(), c.length);
        if (c.status == 200) {
            EXPECT_TRUE(readAll(*download) == body) << "the body arrives whole";
        }
    }
    // Plain http needs the consent: none given, none stored for this broker.
    try {
        openHostUpdateDownload(origin, toWide("/downloads/" + kInstaller), u"");
        ADD_FAILURE() << "plain http without consent was opened";
    } catch (const std::runtime_error& refused) {
        EXPECT_STREQ(refused.what(), "http_consent_required");
    }
    try {
        createHostUpdateDownload(origin, toWide("/downloads/" + kInstaller));
        ADD_FAILURE() << "plain http without a stored consent was opened";
    } catch (const std::runtime_error& refused) {
        EXPECT_STREQ(refused.what(), "http_consent_required");
    }
}

}  // namespace
}  // namespace host
