#include "host/bridge/session/session_identity.h"
#include "foundation/platform/error_testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "foundation/text/json.h"

#include "host/worker/user_worker.h"

namespace host {
namespace {

TEST(SessionIdentity, SidTextBothWays) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"S-1-5-18", true},
        {"S-1-5-21-3623811015-3361044348-30300820-1013", true},
        {"S-1-16-12288", true},
        {"S-1-5-32-544", true},
        {"S-1-5", false},               // no sub-authority
        {"S-2-5-18", false},            // revision
        {"S-1-5-4294967296", false},    // sub-authority over 32 bits
        {"S-1-5--18", false},
        {"s-1-5-18", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto bytes = sidFromText(c.text);
        EXPECT_EQ(bytes.has_value(), c.valid);
        if (bytes) {
            EXPECT_TRUE(isWellFormedSid(*bytes));
            EXPECT_EQ(sidToText(*bytes), std::optional<std::string>(c.text));
        }
    }
    EXPECT_TRUE(isLocalSystemSid(*sidFromText("S-1-5-18")));
    EXPECT_FALSE(isLocalSystemSid(*sidFromText("S-1-5-19")));
    // Bytes that lie about their sub-authority count are not a SID.
    std::vector<std::uint8_t> bad = *sidFromText("S-1-5-21-1-2");
    bad[1] = 4;
    EXPECT_FALSE(sidToText(bad).has_value());
}

TEST(SessionIdentity, JsonText) {
    WindowsSessionIdentity identity{3, 0x0003e7ffu, -2, *sidFromText("S-1-5-21-1-2-3-1001")};
    EXPECT_EQ(sessionIdentityJson(identity),
              "{\"sessionId\":3,\"authenticationLow\":255999,\"authenticationHigh\":-2,\"userSid\":\"S-1-5-21-1-2-3-1001\"}");
    for (std::uint32_t session : {0u, 0xFFFFFFFFu}) {
        identity.sessionId = session;
        EXPECT_EQ(errorOf([&] { sessionIdentityJson(identity); }), "windows_session_unknown");
    }
    identity.sessionId = 1;
    identity.userSid = {1, 0};  // too short
    EXPECT_EQ(errorOf([&] { sessionIdentityJson(identity); }), "windows_session_unknown");
}

TEST(WorkerToken, ChoiceChecks) {
    const std::vector<std::uint8_t> user = *sidFromText("S-1-5-21-7-8-9-1001");
    struct Case {
        const char* name;
        std::uint32_t requested;
        std::uint32_t tokenSession;
        std::vector<std::uint8_t> sid;
        std::string error;
    };
    const Case users[] = {
        {"own session", 2, 2, user, ""},
        {"other session", 2, 3, user, "Interactive worker session mismatch"},
        {"session 0", 0, 0, user, "Interactive worker session mismatch"},
        {"no session", 0xFFFFFFFFu, 0xFFFFFFFFu, user, "Interactive worker session mismatch"},
        {"local system", 2, 2, *sidFromText("S-1-5-18"), "Interactive worker requires a logged-on user"},
        {"no SID", 2, 2, {}, "Interactive worker requires a logged-on user"},
    };
    for (const Case& c : users) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { checkInteractiveWorkerUser(c.requested, c.tokenSession, c.sid); }), c.error);
    }

    const LinkedTokenFacts good{user, 2, kTokenElevationTypeFull, 1, *sidFromText("S-1-16-12288")};
    struct LinkedCase {
        const char* name;
        std::function<void(LinkedTokenFacts&)> change;
        std::string error;
    };
    const LinkedCase linked[] = {
        {"full token at high integrity", nullptr, ""},
        {"system integrity is too high", [](LinkedTokenFacts& f) { f.integritySid = *sidFromText("S-1-16-16384"); },
         "Linked worker token identity or integrity mismatch"},
        {"medium integrity", [](LinkedTokenFacts& f) { f.integritySid = *sidFromText("S-1-16-8192"); },
         "Linked worker token identity or integrity mismatch"},
        {"another user", [](LinkedTokenFacts& f) { f.userSid = *sidFromText("S-1-5-21-7-8-9-1002"); },
         "Linked worker token identity or integrity mismatch"},
        {"another session", [](LinkedTokenFacts& f) { f.sessionId = 5; }, "Linked worker token identity or integrity mismatch"},
        {"still limited", [](LinkedTokenFacts& f) { f.elevationType = kTokenElevationTypeLimited; },
         "Linked worker token identity or integrity mismatch"},
        {"not elevated", [](LinkedTokenFacts& f) { f.elevation = 0; }, "Linked worker token identity or integrity mismatch"},
        {"no integrity SID", [](LinkedTokenFacts& f) { f.integritySid.clear(); }, "Invalid interactive integrity SID"},
    };
    for (const LinkedCase& c : linked) {
        SCOPED_TRACE(c.name);
        LinkedTokenFacts facts = good;
        if (c.change) c.change(facts);
        EXPECT_EQ(errorOf([&] { checkLinkedWorkerToken(user, 2, facts); }), c.error);
    }
}


TEST(SessionIdentity, TokenFactsMustNameTheSession) {
    const std::vector<std::uint8_t> sid = *sidFromText("S-1-5-21-1-2-3-1001");
    TokenIdentityFacts good;
    good.sessionId = 2;
    good.authenticationLow = 0x1234;
    good.authenticationHigh = -1;
    good.userInformationBytes = 44;
    good.userSid = sid;
    const WindowsSessionIdentity identity = tokenSessionIdentity(good, 2);
    EXPECT_EQ(identity.authenticationHigh, -1);
    EXPECT_EQ(identity.userSid, sid);
    struct Case {
        const char* name;
        std::function<void(TokenIdentityFacts&)> spoil;
        std::uint32_t session;
    };
    const Case cases[] = {
        {"another session", [](TokenIdentityFacts&) {}, 3},
        {"session 0", [](TokenIdentityFacts& f) { f.sessionId = 0; }, 0},
        {"no session", [](TokenIdentityFacts& f) { f.sessionId.reset(); }, 2},
        {"no statistics", [](TokenIdentityFacts& f) { f.authenticationLow.reset(); }, 2},
        {"oversized user information", [](TokenIdentityFacts& f) { f.userInformationBytes = 8193; }, 2},
        {"no SID", [](TokenIdentityFacts& f) { f.userSid.reset(); }, 2},
        {"malformed SID", [](TokenIdentityFacts& f) { f.userSid->pop_back(); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenIdentityFacts facts = good;
        c.spoil(facts);
        EXPECT_THROW(tokenSessionIdentity(facts, c.session), std::runtime_error);
    }
}

TEST(SessionIdentity, ConsoleReadinessCountsTheSessions) {
    ConsoleDisplayStatus snapshot;
    snapshot.identity.sessionsComplete = true;
    snapshot.identity.consoleUserResolved = true;
    auto entry = [](std::uint32_t id, std::uint16_t protocol, std::int32_t state, bool known, bool unlocked) {
        ConsoleSessionEntry e;
        e.sessionId = id;
        e.protocol = protocol;
        e.connectState = state;
        e.identityKnown = known;
        e.unlocked = unlocked;
        return e;
    };
    snapshot.identity.sessions = {entry(1, 0, 4, true, true), entry(2, 2, 0, true, false), entry(3, 2, 4, true, true),
                                  entry(4, 2, 0, false, false), entry(5, 0xFFFF, 1, true, false)};
    const std::string text = consoleReadinessJson(snapshot);
    const Json parsed = parseControlJson(text);
    EXPECT_EQ(text.find("\"ready\":"), text.find(",") + 1) << text;
    EXPECT_NE(text.find(",\"complete\":true,\"configuredIdentity\":false,\"consoleIdentityKnown\":true,"
                        "\"consoleOccupied\":false,\"activeRdpSessions\":2,\"disconnectedRdpSessions\":1,"
                        "\"disconnectedConsoleSessions\":1,\"unknownSessions\":2,\"lockedSessions\":2}"),
              std::string::npos)
        << text;
    snapshot.identity.sessions.resize(65);
    EXPECT_THROW(consoleReadinessJson(snapshot), std::runtime_error);
}

}  // namespace
}  // namespace host
