#include "foundation/platform/linux/machine/simulated_sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

TEST(SimulatedSessions, ParsesTheDocumentedShape) {
    const auto sessions = parseSimulatedSessions(R"({"sessions":[
        {"id":0,"state":"disconnected","userName":""},
        {"id":1,"state":"active","userName":"alice","console":true,"administrator":true},
        {"id":4294967295,"state":"connectQuery","userName":"bob","console":false,"note":"x"},
        {"id":7,"state":"listen","userName":"","console":null}
    ]})");
    ASSERT_EQ(sessions.size(), 4u);
    EXPECT_EQ(sessions[0].id, 0u);
    EXPECT_EQ(sessions[0].state, SessionState::Disconnected);
    EXPECT_FALSE(sessions[0].console);
    EXPECT_FALSE(sessions[0].administrator);
    EXPECT_EQ(sessions[1].userName, "alice");
    EXPECT_EQ(sessions[1].state, SessionState::Active);
    EXPECT_TRUE(sessions[1].console);
    EXPECT_TRUE(sessions[1].administrator);
    EXPECT_EQ(sessions[2].id, 4294967295u);
    EXPECT_EQ(sessions[2].state, SessionState::ConnectQuery);
    EXPECT_EQ(sessions[3].state, SessionState::Listen);
    EXPECT_EQ(simulatedConsoleSessionId(sessions), 1u);
    EXPECT_EQ(simulatedConsoleSessionId({sessions[0], sessions[2]}), kNoSessionId);
}

TEST(SimulatedSessions, RefusesWhatBreaksTheShape) {
    const char* texts[] = {
        "",
        "[]",
        "{}",
        R"({"sessions":{}})",
        R"({"sessions":[1]})",
        R"({"sessions":[{"state":"active","userName":"a"}]})",
        R"({"sessions":[{"id":-1,"state":"active","userName":"a"}]})",
        R"({"sessions":[{"id":1.5,"state":"active","userName":"a"}]})",
        R"({"sessions":[{"id":4294967296,"state":"active","userName":"a"}]})",
        R"({"sessions":[{"id":1,"state":"Active","userName":"a"}]})",
        R"({"sessions":[{"id":1,"state":3,"userName":"a"}]})",
        R"({"sessions":[{"id":1,"state":"active"}]})",
        R"({"sessions":[{"id":1,"state":"active","userName":5}]})",
        R"({"sessions":[{"id":1,"state":"active","userName":"a","console":"yes"}]})",
        R"({"sessions":[{"id":1,"state":"active","userName":"a","administrator":1}]})",
        R"({"sessions":[{"id":1,"state":"active","userName":"a"},{"id":1,"state":"idle","userName":"b"}]})",
        R"({"sessions":[{"id":1,"state":"active","userName":"a","console":true},{"id":2,"state":"active","userName":"b","console":true}]})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        try {
            parseSimulatedSessions(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid simulated session list");
        }
    }
}

TEST(SimulatedSessions, StateNamesRoundTrip) {
    for (std::uint32_t n = 0; n <= 9; ++n) {
        const auto state = static_cast<SessionState>(n);
        SCOPED_TRACE(n);
        EXPECT_EQ(parseSessionStateName(sessionStateName(state)), state);
    }
    EXPECT_FALSE(parseSessionStateName("unknown").has_value());
}

TEST_F(LinuxRootTest, SimulatedSessionsFileRoundTrip) {
    EXPECT_THROW(readSimulatedSessions(), std::runtime_error);  // no file yet

    const std::vector<SimulatedSession> written{
        {0, SessionState::Disconnected, "", false, false},
        {2, SessionState::Active, "bob", false, false},
        {1, SessionState::Active, "alice", true, true},
    };
    writeSimulatedSessions(written);
    EXPECT_EQ(simulatedSessionsPath(), root.path() / "machine" / "sessions.json");
    const auto read = readSimulatedSessions();
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].id, written[i].id);  // the file's order is kept
        EXPECT_EQ(read[i].state, written[i].state);
        EXPECT_EQ(read[i].userName, written[i].userName);
        EXPECT_EQ(read[i].console, written[i].console);
        EXPECT_EQ(read[i].administrator, written[i].administrator);
    }
    // Nothing but the file itself is left in machine/.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.path() / "machine")) {
        EXPECT_EQ(entry.path().filename(), "sessions.json");
        ++entries;
    }
    EXPECT_EQ(entries, 1);

    EXPECT_THROW(writeSimulatedSessions({{1, SessionState::Active, "a", false, false},
                                         {1, SessionState::Active, "b", false, false}}),
                 std::runtime_error);
    EXPECT_EQ(readSimulatedSessions().size(), 3u);  // a refused list leaves the file alone

    root.writeFile("machine/sessions.json", "{\"sessions\":[");
    EXPECT_THROW(readSimulatedSessions(), std::runtime_error);
    root.writeFile("machine/sessions.json", std::string(70000, ' ') + "{\"sessions\":[]}");
    EXPECT_THROW(readSimulatedSessions(), std::runtime_error);
}

}  // namespace
}  // namespace host
