#include "drive/helpers/webclient_service.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace host::drive {
namespace {

struct FakeMachine {
    std::map<std::u16string, std::uint32_t> limits;
    std::vector<std::u16string> written;
    std::uint32_t state = 3;  // the states the client waits for: 2 stopped, 3 running
    std::optional<std::uint64_t> parametersWritten = 300;
    std::uint32_t pid = 77;
    std::optional<std::uint64_t> created = 100;
    std::optional<std::uint64_t> record;
    std::optional<std::vector<TcpRow>> rows = std::vector<TcpRow>{};
    std::optional<std::vector<std::pair<std::uint32_t, bool>>> sessions =
        std::vector<std::pair<std::uint32_t, bool>>{{0, false}, {1, true}};
    std::map<std::uint32_t, std::string> answers;  // "!text" throws text
    std::vector<std::uint32_t> asked;

    WebClientAccess access() {
        WebClientAccess a;
        a.serviceState = [this] { return state; };
        a.readLimit = [this](const std::u16string& name) -> std::optional<std::uint32_t> {
            const auto it = limits.find(name);
            if (it == limits.end()) return std::nullopt;
            return it->second;
        };
        a.writeLimit = [this](const std::u16string& name, std::uint32_t value) {
            limits[name] = value;
            written.push_back(name);
            return true;
        };
        a.parametersWritten = [this] { return parametersWritten; };
        a.processId = [this] { return pid; };
        a.processCreated = [this](std::uint32_t) { return created; };
        a.startRecord = [this] { return record; };
        a.writeStartRecord = [this](std::uint64_t t) { record = t; };
        a.now = [] { return std::uint64_t{999}; };
        a.control = [this](bool start) {
            state = start ? 3 : 2;
            return true;
        };
        a.sleep = [](std::uint32_t) {};
        a.tcpRows = [this] { return rows; };
        a.sessions = [this] { return sessions; };
        a.connections = [this](std::uint32_t session) {
            asked.push_back(session);
            const std::string text = answers[session];
            if (!text.empty() && text[0] == '!') throw std::runtime_error(text.substr(1));
            return parseControlJson(text);
        };
        return a;
    }
};

TEST(WindowsWebClientLimits, RaisedOnlyWhenLower) {
    struct Case {
        const char* name;
        std::map<std::u16string, std::uint32_t> limits;
        bool changed;
        std::vector<std::u16string> written;
    };
    const Case cases[] = {
        {"both high enough", {{u"FileSizeLimitInBytes", 4294967295u}, {u"FileAttributesLimitInBytes", 20000000u}}, false, {}},
        {"attributes missing", {{u"FileSizeLimitInBytes", 4294967295u}}, true, {u"FileAttributesLimitInBytes"}},
        {"size low", {{u"FileSizeLimitInBytes", 50000000u}, {u"FileAttributesLimitInBytes", 10000000u}}, true,
         {u"FileSizeLimitInBytes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m;
        m.limits = c.limits;
        WindowsWebClient web(m.access());
        EXPECT_EQ(web.ensureLimits(), c.changed);
        EXPECT_EQ(m.written, c.written);
    }
}

TEST(WindowsWebClientRestart, NeededOnlyAfterTheLaterStart) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> written, record;
        bool needed;
    };
    const Case cases[] = {
        {"written before the process", 50, std::nullopt, false},
        {"written after the process, before the record", 150, 200, false},
        {"written after both", 300, 200, true},
        {"unreadable key", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m;
        m.parametersWritten = c.written;
        m.record = c.record;
        EXPECT_EQ(WindowsWebClient(m.access()).restartNeeded(), c.needed);
    }
}

// The parameters were written while the clock ran ahead (or before it was set back): the one
// restart they ask for takes them, and later mounts restart nothing until they change again.
TEST(WindowsWebClientRestart, AWriteDatedAheadOfTheClockCostsOneRestart) {
    for (const bool viaStart : {false, true}) {
        SCOPED_TRACE(viaStart ? "start" : "restart");
        FakeMachine m;
        m.parametersWritten = 5000;  // the fake's clock reads 999
        WindowsWebClient web(m.access());
        ASSERT_TRUE(web.restartNeeded());
        ASSERT_TRUE(viaStart ? web.start() : web.restart());
        m.created = 999;
        EXPECT_FALSE(web.restartNeeded());
        m.parametersWritten = 5001;
        EXPECT_TRUE(web.restartNeeded());
    }
    // A start under a clock that is right is dated by the clock.
    FakeMachine m;
    ASSERT_TRUE(WindowsWebClient(m.access()).restart());
    EXPECT_EQ(m.record, std::optional<std::uint64_t>{999});
}

TEST(WindowsWebClientInUse, ByRemoteConnectionsOrOtherDrives) {
    struct Case {
        const char* name;
        std::vector<TcpRow> rows;
        std::string answer;
        bool used;
    };
    const Case cases[] = {
        {"only loopback", {{77, true, true}}, "{\"foreign\":0,\"unknown\":false}", false},
        {"a remote server", {{77, true, false}}, "{\"foreign\":0,\"unknown\":false}", true},
        {"another process's connection", {{12, true, false}}, "{\"foreign\":0,\"unknown\":false}", false},
        {"foreign drive", {}, "{\"foreign\":1,\"unknown\":false}", true},
        {"unknown", {}, "{\"foreign\":0,\"unknown\":true}", true},
        {"no unknown member", {}, "{\"foreign\":0}", true},
        {"nobody signed in", {}, "!no_interactive_session", false},
        {"helper failed", {}, "!drive_helper_failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m;
        m.rows = c.rows;
        m.answers[1] = c.answer;
        EXPECT_EQ(WindowsWebClient(m.access()).inUse(), c.used);
        // Session 0 is never asked.
        for (const std::uint32_t s : m.asked) EXPECT_NE(s, 0u);
    }
    FakeMachine m;
    m.sessions.reset();
    EXPECT_TRUE(WindowsWebClient(m.access()).inUse());
}

TEST(WindowsWebClientStart, RecordsTheStart) {
    FakeMachine m;
    WindowsWebClient web(m.access());
    EXPECT_TRUE(web.start());
    EXPECT_EQ(m.record, std::optional<std::uint64_t>(999));
}

}  // namespace
}  // namespace host::drive
