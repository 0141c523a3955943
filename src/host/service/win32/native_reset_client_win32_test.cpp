#include <gtest/gtest.h>

#include <windows.h>

#include <future>
#include <optional>
#include <string>

#include "display/profile/native_reset_server.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/text.h"
#include "host/service/native_reset_host.h"

namespace host {
namespace {

// The admission's Windows facts over a reset pipe this test serves and connects to itself: the
// process the pipe names as its client is this one, opened once and read through that handle.
TEST(NativeResetClientWin32, TheClientIsReadThroughTheProcessThePipeNames) {
    struct Seen {
        bool opened = false;
        std::optional<std::uint32_t> session;
        std::u16string image;
        bool admitted = false;
    };
    std::promise<Seen> checked;
    std::future<Seen> seen = checked.get_future();
    const std::u16string self = hostExecutablePath();
    NativeResetPipeServer server(
        [](const NativeResetTransfer&, const Json&) { return std::string(); },
        [&](const PipeHandle& client) {
            Seen out;
            NativeResetClientFacts facts = platformNativeResetClientFacts();
            const NativeResetClientFacts::Process process = facts.openClientProcess(client);
            out.opened = process != nullptr;
            if (process) {
                out.session = facts.processSessionId(process);
                out.image = facts.processImagePath(process);
            }
            // This program stands in for the console tool.
            facts.toolPath = [&] { return self; };
            facts.activeConsoleSessionId = [&] { return out.session.value_or(0xFFFFFFFFu); };
            out.admitted = isNativeResetClient(client, facts);
            checked.set_value(out);
            return false;
        },
        u"\\\\.\\pipe\\ZorvaneHost.NativeReset.Test." + toWide(std::to_string(GetCurrentProcessId())),
        u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)");
    ASSERT_TRUE(server.waitUntilListening(5000));
    LocalPipeOpen outcome{};
    const PipeHandle client = platformNativeResetPipeAccess().openClient(server.pipeName(), 5000, outcome);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const Seen out = seen.get();
    EXPECT_TRUE(out.opened);
    DWORD ownSession = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &ownSession));
    EXPECT_EQ(out.session, std::optional<std::uint32_t>(ownSession));
    EXPECT_TRUE(pathsEqualIgnoringCase(out.image, self)) << toUtf8(out.image);
    EXPECT_EQ(out.admitted, ownSession != 0);
}

}  // namespace
}  // namespace host
