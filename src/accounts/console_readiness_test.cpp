#include <gtest/gtest.h>

#include <map>

#include "accounts/console_readiness.h"
#include "accounts/console_sessions.h"
#include "accounts/local_accounts.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

const SidBytes kAlice = *sidFromText(u"S-1-5-21-1-2-3-1001");  // the RDP account
const SidBytes kBob = *sidFromText(u"S-1-5-21-1-2-3-1002");

ConsoleSessionEntry entry(std::uint32_t id, std::uint16_t protocol, std::int32_t state, const SidBytes& sid,
                          bool unlocked = true) {
    ConsoleSessionEntry e;
    e.sessionId = id;
    e.protocol = protocol;
    e.connectState = state;
    e.userSid = sid;
    e.authenticationIdLow = 0x100 + id;
    e.identityKnown = true;
    e.unlocked = unlocked;
    return e;
}

// Console session 1 without a user; alice's active RDP session 2.
ConsoleDisplayStatus eligibleStatus() {
    ConsoleDisplayStatus s;
    s.consoleSessionId = 1;
    s.nativeProviderEnabled = s.displayInstalled = s.displayDeviceReady = true;
    s.identity.accountSid = kAlice;
    s.identity.consoleUserResolved = true;
    s.identity.sessionsComplete = true;
    s.identity.sessions = {entry(2, 2, 0, kAlice)};
    return s;
}

TEST(WindowsSessionReadiness, RulesInOrder) {
    struct Case {
        const char* name;
        void (*change)(ConsoleDisplayStatus&);
        const char* reason;
        bool ready;
        bool eligible;
        std::uint32_t bindingSession;
    };
    const Case cases[] = {
        {"one active RDP session", [](ConsoleDisplayStatus&) {}, "rdp_session_active", false, true, 2},
        {"one disconnected RDP session", [](ConsoleDisplayStatus& s) { s.identity.sessions[0].connectState = 4; },
         "rdp_session_disconnected", false, true, 2},
        {"native mode off", [](ConsoleDisplayStatus& s) { s.nativeProviderEnabled = false; },
         "native_provider_required", false, false, 0},
        {"reboot pending", [](ConsoleDisplayStatus& s) { s.rebootRequired = true; }, "reboot_required", false, false,
         0},
        {"device missing", [](ConsoleDisplayStatus& s) { s.displayInstalled = false; }, "virtual_device_not_ready",
         false, false, 0},
        {"sessions incomplete", [](ConsoleDisplayStatus& s) { s.identity.sessionsComplete = false; },
         "windows_session_unknown", false, false, 0},
        {"more than 64 sessions",
         [](ConsoleDisplayStatus& s) { s.identity.sessions.assign(65, entry(3, 2, 4, kBob)); },
         "windows_session_unknown", false, false, 0},
        {"account at the console, unlocked",
         [](ConsoleDisplayStatus& s) {
             s.identity.consoleHasUser = true;
             s.identity.consoleUserSid = kAlice;
             s.identity.sessions = {entry(1, 0, 0, kAlice)};
         },
         "", true, false, 1},
        {"account at the console, locked",
         [](ConsoleDisplayStatus& s) {
             s.identity.consoleHasUser = true;
             s.identity.consoleUserSid = kAlice;
             s.identity.sessions = {entry(1, 0, 0, kAlice, false)};
         },
         "windows_session_locked", false, false, 0},
        // Another user unlocked at the console is not the account's console.
        {"another user unlocked at the console",
         [](ConsoleDisplayStatus& s) {
             s.identity.consoleHasUser = true;
             s.identity.consoleUserSid = kBob;
             s.identity.sessions.insert(s.identity.sessions.begin(), entry(1, 0, 0, kBob));
         },
         "console_in_use", false, false, 0},
        {"another user locked at the console",
         [](ConsoleDisplayStatus& s) {
             s.identity.consoleHasUser = true;
             s.identity.consoleUserSid = kBob;
             s.identity.sessions.insert(s.identity.sessions.begin(), entry(1, 0, 0, kBob, false));
         },
         "console_in_use", false, false, 0},
        {"no account configured", [](ConsoleDisplayStatus& s) { s.identity.accountSid.clear(); },
         "windows_identity_required", false, false, 0},
        {"no console session", [](ConsoleDisplayStatus& s) { s.consoleSessionId = -1; }, "console_unavailable", false,
         false, 0},
        {"console user unread", [](ConsoleDisplayStatus& s) { s.identity.consoleUserResolved = false; },
         "windows_session_unknown", false, false, 0},
        {"two sessions of the account",
         [](ConsoleDisplayStatus& s) { s.identity.sessions.push_back(entry(3, 2, 4, kAlice)); },
         "windows_session_ambiguous", false, false, 3},
        {"only other users", [](ConsoleDisplayStatus& s) { s.identity.sessions = {entry(3, 2, 0, kBob)}; },
         "windows_identity_mismatch", false, false, 0},
        {"no sessions", [](ConsoleDisplayStatus& s) { s.identity.sessions.clear(); }, "windows_login_required", false,
         false, 0},
        {"a token that could not be opened stops the scan",
         [](ConsoleDisplayStatus& s) {
             ConsoleSessionEntry unknown = entry(3, 2, 0, {});
             unknown.identityKnown = false;
             s.identity.sessions.insert(s.identity.sessions.begin(), unknown);
         },
         "windows_session_unknown", false, false, 0},
        {"an unknown protocol stops the scan",
         [](ConsoleDisplayStatus& s) { s.identity.sessions.insert(s.identity.sessions.begin(), entry(3, 1, 4, kBob)); },
         "windows_session_unknown", false, false, 0},
        {"the account's disconnected console-protocol session is the console",
         [](ConsoleDisplayStatus& s) {
             s.identity.consoleHasUser = true;
             s.identity.consoleUserSid = kAlice;
             s.identity.sessions = {entry(1, 0, 4, kAlice)};
         },
         "console_unavailable", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleDisplayStatus status = eligibleStatus();
        c.change(status);
        const WindowsSessionReadiness r = windowsSessionReadiness(status);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.ready, c.ready);
        EXPECT_EQ(r.eligible, c.eligible);
        EXPECT_EQ(r.binding.sessionId, c.bindingSession);
        EXPECT_EQ(r.consoleSessionId, status.consoleSessionId);
    }
}

TEST(WindowsSessionReadiness, BindingEquality) {
    const StreamConsoleBinding a{2, 7, 0, kAlice};
    StreamConsoleBinding b = a;
    EXPECT_TRUE(sameSourceBinding(a, b));
    b.authenticationLow = 8;  // a new logon in the same session
    EXPECT_FALSE(sameSourceBinding(a, b));
    const StreamConsoleBinding empty{2, 7, 0, {}};
    EXPECT_FALSE(sameSourceBinding(empty, empty));
    const StreamConsoleBinding services{0, 7, 0, kAlice};
    EXPECT_FALSE(sameSourceBinding(services, services));
}

std::vector<std::uint8_t> wide(const std::u16string& text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t c : text + u'\0') {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
}

struct Machine {
    struct Session {
        std::int32_t state = 0;
        std::uint16_t protocol = 2;
        std::u16string user;
        bool tokenFails = false;
    };
    std::vector<std::pair<std::uint32_t, Session>> sessions;
    bool enumerationFails = false;

    ConsoleSessionApi api() {
        ConsoleSessionApi a;
        a.enumerateSessions = [this]() -> std::optional<std::vector<ListedSession>> {
            if (enumerationFails) return std::nullopt;
            std::vector<ListedSession> list;
            for (const auto& [id, s] : sessions) list.push_back({id, s.state});
            return list;
        };
        a.querySession = [this](std::uint32_t id, SessionInfoClass info) -> std::optional<std::vector<std::uint8_t>> {
            for (const auto& [sid, s] : sessions) {
                if (sid != id) continue;
                if (info == SessionInfoClass::userName) return wide(s.user);
                if (info == SessionInfoClass::domainName) return wide(u"");
                if (info == SessionInfoClass::clientProtocolType) {
                    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(s.protocol), 0};
                }
            }
            return std::nullopt;
        };
        a.sessionUserToken = [this](std::uint32_t id) {
            for (const auto& [sid, s] : sessions) {
                if (sid != id) continue;
                if (s.tokenFails) throw WindowsOperationError("Interactive user token", 1008);
                return TokenLogonFacts{id, 0x100 + id, 0, s.user == u"alice" ? kAlice : kBob};
            }
            throw WindowsOperationError("Interactive user token", 1008);
        };
        a.sessionUnlocked = [](std::uint32_t) { return true; };
        return a;
    }
};

LocalAccountApi accounts() {
    LocalAccountApi api;
    api.lookupName = [](const std::u16string& name) {
        NameLookup lookup;
        lookup.use = kSidTypeUser;
        if (name == u"alice") lookup.sid = kAlice;
        else if (name == u"bob") lookup.sid = kBob;
        else lookup.error = 1332;
        return lookup;
    };
    return api;
}

TEST(LookupStreamConsoleIdentity, ReadsTheSessions) {
    Machine m;
    m.sessions = {{0, {4, 0, u""}}, {1, {0, 0, u""}}, {2, {0, 2, u"alice"}}, {3, {6, 2, u"bob"}}, {4, {4, 2, u"bob"}}};
    const auto account = [] { return kAlice; };
    StreamConsoleIdentity id = lookupStreamConsoleIdentity(1, m.api(), accounts(), account);
    EXPECT_TRUE(id.sessionsComplete);
    EXPECT_TRUE(id.consoleUserResolved);
    EXPECT_FALSE(id.consoleHasUser);
    EXPECT_EQ(id.accountSid, kAlice);
    // Session 0, the listener and the console without a user give no entry.
    ASSERT_EQ(id.sessions.size(), 2u);
    EXPECT_EQ(id.sessions[0].sessionId, 2u);
    EXPECT_TRUE(id.sessions[0].identityKnown);
    EXPECT_EQ(id.sessions[0].userSid, kAlice);
    EXPECT_EQ(id.sessions[0].authenticationIdLow, 0x102u);
    EXPECT_EQ(id.sessions[1].sessionId, 4u);

    m.sessions[2].second.tokenFails = true;
    id = lookupStreamConsoleIdentity(1, m.api(), accounts(), account);
    ASSERT_EQ(id.sessions.size(), 2u);
    EXPECT_FALSE(id.sessions[0].identityKnown);

    m.sessions.clear();
    for (std::uint32_t i = 1; i <= 65; ++i) m.sessions.push_back({i, {4, 2, u"bob"}});
    id = lookupStreamConsoleIdentity(1, m.api(), accounts(), account);
    EXPECT_FALSE(id.sessionsComplete);
    EXPECT_TRUE(id.sessions.empty());

    m.enumerationFails = true;
    id = lookupStreamConsoleIdentity(1, m.api(), accounts(), [] () -> SidBytes { throw std::runtime_error("x"); });
    EXPECT_FALSE(id.sessionsComplete);
    EXPECT_TRUE(id.accountSid.empty());
}

}  // namespace
}  // namespace host
