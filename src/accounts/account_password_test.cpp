#include <gtest/gtest.h>

#include "accounts/account_password.h"
#include "accounts/local_accounts.h"

namespace host::account_password {
namespace {

using autologon::Account;
using autologon::Failure;
using autologon::Secret;

// A machine where logons answer from a password and count failures, as Windows does towards
// the lockout threshold.
struct Machine {
    std::u16string password = u"secret";
    std::int64_t setAt = 1000;
    bool blankConsoleOnly = false;        // an empty password logs on only at the console (1327)
    std::vector<std::uint32_t> scripted;  // answers given before the password is consulted
    int badLogons = 0;
    int logons = 0;
    std::string verdicts;
    Account account{u"alice", u"PC", u"S-1-5-21-1-2-3-1001", true};

    Access access() {
        Access a;
        a.resolveAccount = [this](const std::u16string&) { return account; };
        a.tryLogon = [this](const Account&, const Secret& secret) -> std::uint32_t {
            ++logons;
            if (!scripted.empty()) {
                const std::uint32_t answer = scripted.front();
                scripted.erase(scripted.begin());
                return answer;
            }
            if (secret.text() == password) return password.empty() && blankConsoleOnly ? 1327u : 0u;
            ++badLogons;
            return 1326;
        };
        a.setPassword = [this](const Account&, const Secret& secret) -> std::uint32_t {
            password = secret.text();
            return 0;
        };
        a.minimumPasswordLength = [] { return 300u; };
        a.probePassword = [] { return Secret(u"0123456789abcdef0123456789abcdef!Qq7"); };
        a.passwordSetAt = [this](const Account&) { return std::optional<std::int64_t>(setAt); };
        a.loadVerdicts = [this] { return verdicts; };
        a.saveVerdicts = [this](const std::string& text) { verdicts = text; };
        return a;
    }
};

TEST(AccountPassword, SetVerdictIsKeptUntilThePasswordChanges) {
    Machine machine;
    const Access access = machine.access();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(passwordState(access, machine.account), kPasswordSet);
    EXPECT_EQ(machine.badLogons, 1);
    // The age moves with the clock: a second later is the same password.
    machine.setAt += 1;
    EXPECT_EQ(passwordState(access, machine.account), kPasswordSet);
    EXPECT_EQ(machine.badLogons, 1);
    machine.setAt += 3600;
    EXPECT_EQ(passwordState(access, machine.account), kPasswordSet);
    EXPECT_EQ(machine.badLogons, 2);
    // An empty password that logs on is kept too.
    machine.password.clear();
    machine.setAt += 3600;
    EXPECT_EQ(passwordState(access, machine.account), kPasswordEmpty);
    EXPECT_EQ(passwordState(access, machine.account), kPasswordEmpty);
    EXPECT_EQ(machine.logons, 3);
}

// Where policy keeps empty passwords to the console, telling one takes a probe with a wrong
// password: one failed logon per password, however often the state is asked, and none for the
// set request that follows.
TEST(AccountPassword, EmptyVerdictIsKeptSoTheProbeFailsOncePerPassword) {
    Machine machine;
    machine.password.clear();
    machine.blankConsoleOnly = true;
    const Access access = machine.access();
    const Json question = parseControlJson(R"({"username":"alice"})");
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(windowsAccountPasswordState(access, question),
                  R"({"error":"","state":"empty","sid":"S-1-5-21-1-2-3-1001","minimumLength":256})");
    }
    EXPECT_EQ(machine.badLogons, 1);
    EXPECT_EQ(machine.logons, 2);
    // Emptied again later: a new set time, one new probe.
    machine.setAt += 3600;
    EXPECT_EQ(passwordState(access, machine.account), kPasswordEmpty);
    EXPECT_EQ(machine.badLogons, 2);
    EXPECT_EQ(setWindowsAccountPassword(access, parseControlJson(R"({"username":"alice","sid":"S-1-5-21-1-2-3-1001","password":"new-pw","passwordConfirmation":"new-pw","confirmed":true})")),
              R"({"error":""})");
    EXPECT_EQ(machine.badLogons, 2);
    // The password given replaces the kept "empty": the next question asks the machine.
    machine.setAt += 10;
    EXPECT_EQ(passwordState(access, machine.account), kPasswordSet);
    EXPECT_EQ(passwordState(access, machine.account), kPasswordSet);
    EXPECT_EQ(machine.badLogons, 3);
    EXPECT_EQ(machine.verdicts, R"({"empty":{},"set":{"S-1-5-21-1-2-3-1001":4610},"v":1})");
}

TEST(AccountPassword, LogonAnswersGiveTheState) {
    struct Case {
        std::vector<std::uint32_t> answers;
        int state;
    };
    const std::vector<Case> cases = {
        {{0}, kPasswordEmpty}, {{1323}, kPasswordSet}, {{1326}, kPasswordSet}, {{1327, 1326}, kPasswordEmpty},
        {{1327, 1323}, kPasswordEmpty}, {{1327, 1327}, kPasswordUnknown}, {{1331}, kPasswordUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers.size() > 1 ? c.answers[1] : c.answers[0]);
        Machine machine;
        machine.scripted = c.answers;
        Access access = machine.access();
        access.saveVerdicts = nullptr;
        EXPECT_EQ(passwordState(access, machine.account), c.state);
    }
}

TEST(AccountPassword, StateAndSetReplies) {
    Machine machine;
    machine.password.clear();
    const Access access = machine.access();
    EXPECT_EQ(windowsAccountPasswordState(access, parseControlJson(R"({"username":"alice"})")),
              R"({"error":"","state":"empty","sid":"S-1-5-21-1-2-3-1001","minimumLength":256})");
    struct Case {
        const char* request;
        const char* reply;
    };
    const std::vector<Case> cases = {
        {R"({"username":"alice","sid":"S-1-5-21-1-2-3-1001","password":"a","passwordConfirmation":"a","confirmed":true,"extra":1})", R"({"error":"invalid_request"})"},
        {R"({"username":"alice","sid":"S-1-5-21-1-2-3-1001","password":"a","passwordConfirmation":"a","confirmed":"true"})", R"({"error":"confirmation_required"})"},
        {R"({"username":"alice","sid":"S-1-5-21-1-2-3-1001","password":"a","passwordConfirmation":"b","confirmed":true})", R"({"error":"password_confirmation"})"},
        {R"({"username":"alice","sid":"S-1-5-21-1-2-3-1001","password":"a\tb","passwordConfirmation":"a\tb","confirmed":true})", R"({"error":"password_invalid_input"})"},
        {R"({"username":"alice","sid":"S-1-5-21-9","password":"a","passwordConfirmation":"a","confirmed":true})", R"({"error":"account_changed"})"},
        {R"({"username":"alice","sid":"S-1-5-21-1-2-3-1001","password":"new-pw","passwordConfirmation":"new-pw","confirmed":true})", R"({"error":""})"},
        {R"({"username":"alice","sid":"S-1-5-21-1-2-3-1001","password":"again","passwordConfirmation":"again","confirmed":true})", R"({"error":"password_exists"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(setWindowsAccountPassword(access, parseControlJson(c.request)), c.reply);
    }
    EXPECT_EQ(machine.password, u"new-pw");
    machine.account.usable = false;
    EXPECT_EQ(windowsAccountPasswordState(access, parseControlJson(R"({"username":"alice"})")),
              R"({"error":"account_restricted"})");
}

// The account database as the network-management calls answer it.
struct Database {
    UserInfo4 info{u"Alice", *sidFromText(u"S-1-5-21-1-2-3-1001"), 0, 10, kTimeqForever, 0};
    std::uint32_t status = 0;
    SidLookup lookup{0, u"Alice", u"PC", kSidTypeUser};
    bool linked = false;
    LocalAccountApi api() {
        LocalAccountApi a;
        a.userInfo4 = [this](const std::u16string&, UserInfo4& out) {
            out = info;
            return status;
        };
        a.userModals0 = [](UserModals0& out) {
            out.maxPasswordAge = 100;
            return 0u;
        };
        a.lookupSid = [this](std::span<const std::uint8_t>) { return lookup; };
        a.userInfo24 = [this](const std::u16string&, bool& out) {
            out = linked;
            return 0u;
        };
        a.computerName = [] { return std::optional<std::u16string>(u"PC"); };
        a.nowSeconds = [] { return std::uint64_t{2000}; };
        return a;
    }
};

TEST(LocalAccounts, ResolutionTable) {
    struct Case {
        const char* name;
        std::u16string typed;
        std::function<void(Database&)> edit;
        const char* code;  // "" for a usable account
    };
    const std::vector<Case> cases = {
        {"bare", u"alice", nullptr, ""},
        {"dot prefix", u".\\alice", nullptr, ""},
        {"computer prefix", u"pc\\alice", nullptr, ""},
        {"other prefix", u"OTHER\\alice", nullptr, "local_account_required"},
        {"upn", u"alice@example.com", nullptr, "local_account_required"},
        {"slash", u"a/b", nullptr, "local_account_required"},
        {"257 characters", std::u16string(257, u'a'), nullptr, "local_account_required"},
        {"no such user", u"bob", [](Database& d) { d.status = kNerrUserNotFound; }, "account_invalid"},
        {"group", u"admins", [](Database& d) { d.lookup.use = 4; }, "local_account_required"},
        {"microsoft account", u"alice", [](Database& d) { d.linked = true; }, "local_account_required"},
        {"database down", u"alice", [](Database& d) { d.status = 53; }, "account_unavailable"},
        {"disabled", u"alice", [](Database& d) { d.info.flags = kUfAccountDisable; }, "unusable"},
        {"old password", u"alice", [](Database& d) { d.info.passwordAge = 100; }, "unusable"},
        {"old but never expires", u"alice", [](Database& d) { d.info.passwordAge = 100; d.info.flags = kUfDontExpirePasswd; }, ""},
        {"expired account", u"alice", [](Database& d) { d.info.accountExpires = 1500; }, "unusable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database database;
        if (c.edit) c.edit(database);
        std::string code;
        try {
            const Account account = resolveLocalAccount(c.typed, database.api());
            code = account.usable ? "" : "unusable";
            if (account.usable) {
                EXPECT_EQ(account.userName, u"Alice");
                EXPECT_EQ(account.sid, u"S-1-5-21-1-2-3-1001");
            }
        } catch (const Failure& failure) {
            code = failure.what();
        }
        EXPECT_EQ(code, c.code);
    }
}

TEST(LocalAccounts, SidTextRoundTrip) {
    for (const char16_t* text : {u"S-1-5-18", u"S-1-5-21-3623811015-3361044348-30300820-1013", u"S-1-5-32-544"}) {
        SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
        const auto bytes = sidFromText(text);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(sidToText(*bytes), std::u16string(text));
    }
    for (const char16_t* bad : {u"S-1-", u"S-1-5-", u"S-2-5", u"S-1-5--1", u"S-1-5-4294967296"}) {
        EXPECT_FALSE(sidFromText(bad));
    }
}

}  // namespace
}  // namespace host::account_password
