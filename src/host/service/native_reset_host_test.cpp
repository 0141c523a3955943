#include "host/service/native_reset_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/console_sessions.h"

namespace host {
namespace {

struct Logged {
    std::size_t steps;
    bool ok;
    bool changed;
};

// The client's side of the console round trip, answered from a script.
struct ScriptedClient {
    std::vector<std::string> written;
    std::string answer = R"({"type":"native.reset.console.result","ok":true,"code":"display_active",)"
                         R"("consoleKnown":false,"activeDisplays":1,"systemError":0})";
    std::size_t readAt = 0;
    NativeResetTransfer transfer() {
        return [this](bool write, std::uint8_t* buffer, std::size_t count, std::uint32_t) {
            if (write) {
                written.emplace_back(reinterpret_cast<char*>(buffer), count);
                return true;
            }
            std::string frame(4, '\0');
            for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(answer.size() >> (8 * i));
            frame += answer;
            if (readAt + count > frame.size()) return false;
            std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(readAt), count, buffer);
            readAt += count;
            return true;
        };
    }
};

struct HostWorld {
    bool mode = true;
    bool rdp = false;
    std::function<NativeResetPreflight()> preflight = [] { return NativeResetPreflight{"none", "absent"}; };
    NativeResetCommit commit{true, {{"archive", "moved", true}, {"reinitialize", "reinitialized", true}}, 4};
    std::vector<Logged> logged;
    NativeResetHostAccess access() {
        NativeResetHostAccess a;
        a.nativeDisplayModeEnabled = [this] { return mode; };
        a.rdpSessionActive = [this] { return rdp; };
        a.preflight = [this] { return preflight(); };
        a.commit = [this] { return commit; };
        a.logReset = [this](std::size_t steps, bool ok, bool changed) { logged.push_back({steps, ok, changed}); };
        return a;
    }
};

const Json kRequest = parseControlJson(kNativeResetRequestJson);

TEST(NativeResetHost, ARequestWithoutABridgeRunsTheWholeSequence) {
    HostWorld world;
    ScriptedClient client;
    const std::string result = performNativeRecoveryReset(client.transfer(), kRequest, nullptr, world.access());
    EXPECT_EQ(result, R"({"type":"native.reset.result","ok":true,"code":"reinitialized","moved":4,"steps":[)"
                      R"({"step":"sessions","ok":true,"code":"idle"},{"step":"pending","ok":true,"code":"none"},)"
                      R"({"step":"sdk","ok":true,"code":"absent"},{"step":"console","ok":true,"code":"display_active"},)"
                      R"({"step":"sessions","ok":true,"code":"idle"},{"step":"archive","ok":true,"code":"moved"},)"
                      R"({"step":"reinitialize","ok":true,"code":"reinitialized"}]})");
    ASSERT_EQ(client.written.size(), 2u);
    EXPECT_EQ(client.written[1], kNativeResetConsoleJson);
    ASSERT_EQ(world.logged.size(), 1u);
    EXPECT_EQ(world.logged[0].steps, 7u);
    EXPECT_TRUE(world.logged[0].ok);
    EXPECT_TRUE(world.logged[0].changed);
}

TEST(NativeResetHost, RefusalsAreStepsAndEveryRequestIsLogged) {
    struct Case {
        const char* name;
        std::function<void(HostWorld&, ScriptedClient&, Json&)> setup;
        const char* result;
        std::size_t steps;
    };
    const Case cases[] = {
        {"the native display mode off", [](HostWorld& w, auto&, auto&) { w.mode = false; },
         R"({"type":"native.reset.result","ok":false,"code":"not_selected","moved":0,"steps":[{"step":"sdk","ok":false,"code":"not_selected"}]})",
         1},
        {"an unconfirmed request", [](auto&, auto&, Json& r) { r = parseControlJson(R"({"type":"native.reset.request","protocol":2,"confirmed":true})"); },
         R"({"type":"native.reset.result","ok":false,"code":"confirmation_required","moved":0,"steps":[{"step":"confirm","ok":false,"code":"confirmation_required"}]})",
         1},
        {"a remote desktop session without a bridge", [](HostWorld& w, auto&, auto&) { w.rdp = true; },
         R"({"type":"native.reset.result","ok":false,"code":"rdp_session_active","moved":0,"steps":[{"step":"sessions","ok":false,"code":"rdp_session_active"}]})",
         1},
        {"a preflight that throws", [](HostWorld& w, auto&, auto&) {
             w.preflight = []() -> NativeResetPreflight { throw std::runtime_error("boom"); };
         }, R"({"type":"native.reset.result","ok":false,"code":"protocol","moved":0,"steps":[{"step":"sessions","ok":true,"code":"idle"},{"step":"service","ok":false,"code":"protocol"}]})",
         2},
        {"a console answer that disagrees with its code", [](auto&, ScriptedClient& c, auto&) {
             c.answer = R"({"type":"native.reset.console.result","ok":true,"code":"query_failed","consoleKnown":false,"activeDisplays":0,"systemError":0})";
         }, R"({"type":"native.reset.result","ok":false,"code":"protocol","moved":0,"steps":[{"step":"sessions","ok":true,"code":"idle"},{"step":"pending","ok":true,"code":"none"},{"step":"sdk","ok":true,"code":"absent"},{"step":"console","ok":false,"code":"protocol"}]})",
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostWorld world;
        ScriptedClient client;
        Json request = kRequest;
        c.setup(world, client, request);
        EXPECT_EQ(performNativeRecoveryReset(client.transfer(), request, nullptr, world.access()), c.result);
        ASSERT_EQ(world.logged.size(), 1u);
        EXPECT_EQ(world.logged[0].steps, c.steps);
        EXPECT_FALSE(world.logged[0].ok);
        EXPECT_FALSE(world.logged[0].changed);
    }
}

TEST(NativeResetHost, RemoteDesktopSessions) {
    struct Case {
        const char* name;
        std::optional<std::vector<ListedSession>> sessions;
        std::optional<std::vector<std::uint8_t>> protocol;
        bool active;
    };
    const std::vector<ListedSession> console{{0, 4}, {1, 0}};
    const Case cases[] = {
        {"console only", console, std::vector<std::uint8_t>{0, 0}, false},
        {"an RDP client", console, std::vector<std::uint8_t>{2, 0}, true},
        {"an unreadable protocol", console, std::nullopt, true},
        {"no session list", std::nullopt, std::vector<std::uint8_t>{0, 0}, true},
        {"only session 0 and inactive ones", std::vector<ListedSession>{{0, 0}, {3, 4}}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleSessionApi api;
        api.enumerateSessions = [&] { return c.sessions; };
        api.querySession = [&](std::uint32_t, SessionInfoClass info) {
            EXPECT_EQ(info, SessionInfoClass::clientProtocolType);
            return c.protocol;
        };
        EXPECT_EQ(rdpSessionActive(api), c.active);
    }
}

// A process of the fakes below: its session and image path.
struct FakeProcess {
    std::optional<std::uint32_t> session;
    std::u16string image;
};
const std::u16string kToolPath = u"C:\\Program Files\\Zorvane\\Host\\ZorvaneHostTool.exe";

FakeProcess& fakeProcess(const NativeResetClientFacts::Process& process) {
    return *static_cast<FakeProcess*>(process.get());
}

// Facts that read every check from the process they opened, as the platform's do.
NativeResetClientFacts fakeClientFacts(std::function<NativeResetClientFacts::Process()> open) {
    NativeResetClientFacts facts;
    facts.openClientProcess = [open = std::move(open)](const PipeHandle&) { return open(); };
    facts.processSessionId = [](const NativeResetClientFacts::Process& p) { return fakeProcess(p).session; };
    facts.activeConsoleSessionId = [] { return 1u; };
    facts.processImagePath = [](const NativeResetClientFacts::Process& p) { return fakeProcess(p).image; };
    facts.toolPath = [] { return kToolPath; };
    return facts;
}

TEST(NativeResetHost, OnlyTheConsoleToolInTheConsoleSessionIsAdmitted) {
    struct Case {
        const char* name;
        FakeProcess client;
        std::function<void(NativeResetClientFacts&)> change;
        bool admitted;
    };
    const auto same = [](NativeResetClientFacts&) {};
    const Case cases[] = {
        {"the console tool", {1, kToolPath}, same, true},
        {"the image path in another case", {1, u"c:\\program files\\zorvane\\host\\zorvanehosttool.exe"}, same, true},
        {"another directory", {1, u"C:\\Temp\\ZorvaneHostTool.exe"}, same, false},
        {"another session", {1, kToolPath}, [](auto& f) { f.activeConsoleSessionId = [] { return 2u; }; }, false},
        {"session 0", {0, kToolPath}, [](auto& f) { f.activeConsoleSessionId = [] { return 0u; }; }, false},
        {"an unreadable session", {std::nullopt, kToolPath}, same, false},
        {"no client process", {1, kToolPath},
         [](auto& f) { f.openClientProcess = [](const PipeHandle&) { return NativeResetClientFacts::Process(); }; }, false},
        {"an unreadable image", {1, u""}, same, false},
        {"the tool path throws", {1, kToolPath}, [](auto& f) { f.toolPath = []() -> std::u16string { throw std::runtime_error("x"); }; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeResetClientFacts facts = fakeClientFacts([&] { return std::make_shared<FakeProcess>(c.client); });
        c.change(facts);
        EXPECT_EQ(isNativeResetClient(nullptr, facts), c.admitted);
    }
}

// The client's process id names a rogue process in the console session when the pipe is asked,
// and the console tool at every later open: every check reads the process opened first, which is
// opened once and closed afterwards.
TEST(NativeResetHost, EveryCheckReadsTheOneProcessTheClientWasOpenedAs) {
    int opens = 0;
    std::weak_ptr<void> opened;
    NativeResetClientFacts facts = fakeClientFacts([&]() -> NativeResetClientFacts::Process {
        auto process = std::make_shared<FakeProcess>(++opens == 1 ? FakeProcess{1, u"C:\\Temp\\ZorvaneHostTool.exe"}
                                                                   : FakeProcess{1, kToolPath});
        opened = process;
        return process;
    });
    EXPECT_FALSE(isNativeResetClient(nullptr, facts));
    EXPECT_EQ(opens, 1);
    EXPECT_TRUE(opened.expired()) << "the process is closed in every case";
}

}  // namespace
}  // namespace host
