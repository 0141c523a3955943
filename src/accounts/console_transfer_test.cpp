#include <gtest/gtest.h>

#include <map>

#include "accounts/console_sessions.h"
#include "accounts/console_transfer.h"
#include "accounts/local_accounts.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

// An RDP session 2 of alice that may move onto console session 1, which has no user.
ConsoleTransferObservation movable() {
    ConsoleTransferObservation o;
    o.sourceSessionId = 2;
    o.consoleSessionId = 1;
    o.administrator = o.nativeProviderEnabled = o.displayInstalled = o.displayDeviceReady = true;
    o.sourceActive = o.sessionIdentity = o.consoleIdentity = true;
    o.sourceProtocol = 2;
    return o;
}

TEST(ConsoleTransferBlocker, FirstRuleThatAppliesDecides) {
    struct Case {
        const char* name;
        void (*change)(ConsoleTransferObservation&);
        bool allowDisconnected;
        const char* reason;
    };
    const Case cases[] = {
        {"movable", [](ConsoleTransferObservation&) {}, false, ""},
        {"not administrator, nothing read", [](ConsoleTransferObservation& o) { o = {}; }, false,
         "administrator_required"},
        {"native mode off", [](ConsoleTransferObservation& o) { o.nativeProviderEnabled = false; }, false,
         "native_provider_required"},
        {"service session", [](ConsoleTransferObservation& o) { o.sourceSessionId = 0; }, false,
         "interactive_session_required"},
        {"device not ready", [](ConsoleTransferObservation& o) { o.displayDeviceReady = false; }, false,
         "virtual_device_not_ready"},
        {"restart pending", [](ConsoleTransferObservation& o) { o.rebootRequired = true; }, false, "restart_required"},
        {"already console",
         [](ConsoleTransferObservation& o) {
             o.sourceProtocol = 0;
             o.consoleSessionId = 2;
         },
         false, "already_console"},
        {"disconnected RDP",
         [](ConsoleTransferObservation& o) {
             o.sourceActive = false;
             o.sourceDisconnected = true;
         },
         false, "active_rdp_session_required"},
        {"disconnected RDP allowed",
         [](ConsoleTransferObservation& o) {
             o.sourceActive = false;
             o.sourceDisconnected = true;
         },
         true, ""},
        {"disconnected console session allowed",
         [](ConsoleTransferObservation& o) {
             o.sourceActive = false;
             o.sourceDisconnected = true;
             o.sourceProtocol = 0;
         },
         true, ""},
        {"active console-protocol session elsewhere", [](ConsoleTransferObservation& o) { o.sourceProtocol = 0; },
         true, "active_rdp_session_required"},
        {"token user is not the session user", [](ConsoleTransferObservation& o) { o.sessionIdentity = false; },
         false, "session_identity_unavailable"},
        {"no console", [](ConsoleTransferObservation& o) { o.consoleSessionId = 0xFFFFFFFFu; }, false,
         "console_unavailable"},
        {"console unread", [](ConsoleTransferObservation& o) { o.consoleIdentity = false; }, false,
         "console_identity_unavailable"},
        {"another user at the console", [](ConsoleTransferObservation& o) { o.consoleHasUser = true; }, false,
         "console_in_use"},
        {"the same user at the console",
         [](ConsoleTransferObservation& o) { o.consoleHasUser = o.consoleUserMatches = true; }, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleTransferObservation o = movable();
        c.change(o);
        EXPECT_EQ(consoleTransferBlocker(o, c.allowDisconnected), c.reason);
    }
}

TEST(ConsoleTransferBlocker, EligibilityJson) {
    ConsoleTransferObservation console = movable();
    console.sourceSessionId = console.consoleSessionId = 1;
    console.sourceProtocol = 0;
    EXPECT_EQ(consoleTransferEligibilityJson(console),
              R"({"supported":true,"eligible":false,"reason":"already_console","sourceSessionId":1,"consoleSessionId":1})");
    EXPECT_EQ(consoleTransferEligibilityJson(movable()),
              R"({"supported":true,"eligible":true,"reason":"","sourceSessionId":2,"consoleSessionId":1})");
    ConsoleTransferObservation off;
    off.administrator = true;
    EXPECT_EQ(consoleTransferEligibilityJson(off),
              R"({"supported":false,"eligible":false,"reason":"native_provider_required","sourceSessionId":0,"consoleSessionId":4294967295})");
}

// A transfer access that plays back observations and records what was asked of it.
struct RecordingAccess {
    std::vector<ConsoleTransferObservation> observations;  // the last one repeats
    std::size_t observed = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> connects;
    bool connectAnswer = true;
    int waits = 0;

    ConsoleTransferAccess access() {
        ConsoleTransferAccess a;
        a.observe = [this] {
            const std::size_t i = std::min(observed, observations.size() - 1);
            ++observed;
            return observations[i];
        };
        a.connect = [this](std::uint32_t source, std::uint32_t console) {
            connects.emplace_back(source, console);
            return connectAnswer;
        };
        a.wait = [this] { ++waits; };
        return a;
    }
};

ConsoleTransferObservation arrived() {
    ConsoleTransferObservation o = movable();
    o.consoleSessionId = 2;
    o.sourceProtocol = 0;
    return o;
}

TEST(RequireConsoleTransfer, ConnectsAndWatchesTheArrival) {
    RecordingAccess r;
    r.observations = {movable(), movable(), movable(), arrived()};
    const ConsoleTransferResult result = requireConsoleTransfer(r.access(), 2, 1, false);
    EXPECT_TRUE(result.requested);
    EXPECT_TRUE(result.completed);
    ASSERT_EQ(r.connects.size(), 1u);
    EXPECT_EQ(r.connects[0], std::make_pair(2u, 1u));
    EXPECT_EQ(r.observed, 4u);
    EXPECT_EQ(r.waits, 1);
}

TEST(RequireConsoleTransfer, RefusalsComeBeforeTheConnect) {
    ConsoleTransferObservation otherConsole = movable();
    otherConsole.consoleSessionId = 5;
    ConsoleTransferObservation inUse = movable();
    inUse.consoleHasUser = true;
    struct Case {
        const char* name;
        std::vector<ConsoleTransferObservation> observations;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"console changed between the two observations", {movable(), otherConsole}, "console_transfer_session_changed"},
        {"console changed before the first", {otherConsole}, "console_transfer_session_changed"},
        {"another user sits at the console", {movable(), inUse}, "console_transfer_console_in_use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingAccess r;
        r.observations = c.observations;
        try {
            requireConsoleTransfer(r.access(), 2, 1, false);
            ADD_FAILURE() << "no refusal";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        EXPECT_TRUE(r.connects.empty());
    }
}

TEST(RequireConsoleTransfer, OutcomesAfterTheConnect) {
    {
        SCOPED_TRACE("never arrives");
        RecordingAccess r;
        r.observations = {movable()};
        const ConsoleTransferResult result = requireConsoleTransfer(r.access(), 2, 1, false);
        EXPECT_TRUE(result.requested);
        EXPECT_FALSE(result.completed);
        EXPECT_EQ(r.observed, 12u);  // two checks, then ten arrival observations
        EXPECT_EQ(r.waits, 10);
    }
    {
        SCOPED_TRACE("connect refused");
        RecordingAccess r;
        r.observations = {movable()};
        r.connectAnswer = false;
        EXPECT_THROW(
            {
                try {
                    requireConsoleTransfer(r.access(), 2, 1, false);
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "console_transfer_rejected");
                    throw;
                }
            },
            std::runtime_error);
    }
    {
        SCOPED_TRACE("an observation fails while watching");
        RecordingAccess r;
        r.observations = {movable()};
        ConsoleTransferAccess a = r.access();
        const auto observe = a.observe;
        a.observe = [&r, observe] {
            if (r.observed >= 3) throw std::runtime_error("gone");
            return observe();
        };
        const ConsoleTransferResult result = requireConsoleTransfer(a, 2, 1, false);
        EXPECT_TRUE(result.requested);
        EXPECT_FALSE(result.completed);
    }
}

TEST(RequestOwnConsoleTransfer, NonAdministratorIsRefusedBeforeAnyObservation) {
    ConsoleSessionApi api;
    int observations = 0;
    try {
        requestOwnConsoleTransfer(2, 1, false, api, [&] {
            ++observations;
            return movable();
        });
        ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Administrator approval is required to change machine settings");
    }
    EXPECT_EQ(observations, 0);
}

// A machine of sessions for the observation: per session its user, protocol and connect state.
struct FakeSession {
    std::u16string user;
    std::uint16_t protocol = 2;
    std::uint32_t state = 0;
};

std::vector<std::uint8_t> wide(const std::u16string& text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t c : text + u'\0') {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
}

TEST(ObserveConsoleTransfer, ReadsTheOwnSessionAndTheConsole) {
    std::map<std::uint32_t, FakeSession> sessions = {{1, {u"bob", 0, 0}}, {2, {u"alice", 2, 0}}};
    const std::vector<std::uint8_t> aliceSid = *sidFromText(u"S-1-5-21-1-2-3-1001");
    const std::vector<std::uint8_t> bobSid = *sidFromText(u"S-1-5-21-1-2-3-1002");
    ConsoleSessionApi api;
    api.processSessionId = [] { return std::optional<std::uint32_t>(2); };
    api.activeConsoleSessionId = [] { return 1u; };
    api.querySession = [&](std::uint32_t id, SessionInfoClass info) -> std::optional<std::vector<std::uint8_t>> {
        const FakeSession& s = sessions.at(id);
        switch (info) {
            case SessionInfoClass::userName: return wide(s.user);
            case SessionInfoClass::domainName: return wide(u"");
            case SessionInfoClass::connectState: return std::vector<std::uint8_t>{static_cast<std::uint8_t>(s.state), 0, 0, 0};
            case SessionInfoClass::clientProtocolType: return std::vector<std::uint8_t>{static_cast<std::uint8_t>(s.protocol), 0};
        }
        return std::nullopt;
    };
    api.processToken = [&] { return std::optional<TokenLogonFacts>(TokenLogonFacts{2, 7, 0, aliceSid}); };
    LocalAccountApi accounts;
    accounts.lookupName = [&](const std::u16string& name) {
        NameLookup lookup;
        lookup.use = kSidTypeUser;
        if (name == u"alice") lookup.sid = aliceSid;
        else if (name == u"bob") lookup.sid = bobSid;
        else lookup.error = 1332;
        return lookup;
    };
    DisplayState display;
    display.installed = display.deviceReady = 1;

    ConsoleTransferObservation o = observeConsoleTransfer(display, true, api, accounts, true);
    EXPECT_EQ(o.sourceSessionId, 2u);
    EXPECT_EQ(o.consoleSessionId, 1u);
    EXPECT_EQ(o.sourceProtocol, 2);
    EXPECT_TRUE(o.sourceActive && o.sessionIdentity && o.consoleIdentity && o.consoleHasUser);
    EXPECT_FALSE(o.consoleUserMatches);
    EXPECT_EQ(consoleTransferBlocker(o, false), "console_in_use");

    sessions[1].user = u"";
    o = observeConsoleTransfer(display, true, api, accounts, true);
    EXPECT_TRUE(o.consoleIdentity);
    EXPECT_FALSE(o.consoleHasUser);
    EXPECT_EQ(consoleTransferBlocker(o, false), "");

    sessions[1].user = u"carol";  // cannot be resolved: the console's identity stays unknown
    o = observeConsoleTransfer(display, true, api, accounts, true);
    EXPECT_FALSE(o.consoleIdentity);
    EXPECT_EQ(consoleTransferBlocker(o, false), "console_identity_unavailable");

    o = observeConsoleTransfer(display, false, api, accounts, true);
    EXPECT_EQ(o.sourceSessionId, 0u);
    EXPECT_EQ(o.consoleSessionId, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace host
