#include <gtest/gtest.h>

#include <sys/stat.h>

#include "accounts/rdp_credentials.h"

namespace host {
namespace {

std::string codeOf(const std::function<void()>& run) {
    try {
        run();
        return "ok";
    } catch (const RdpCredentialError& error) {
        return error.what();
    }
}

TEST(RdpCredentials, AccountForms) {
    struct Case {
        std::string account;
        std::string password;
        const char* code;
        const char16_t* user;
        const char16_t* domain;
    };
    const std::vector<Case> cases = {
        {"CORP\\alice", "pw", "ok", u"alice", u"CORP"},
        {"alice@corp.example", "pw", "ok", u"alice@corp.example", u""},
        {"alice", "pw", "ok", u"alice", u"."},
        {"\\alice", "pw", "rdp_credentials_invalid_input", nullptr, nullptr},
        {"CORP\\", "pw", "rdp_credentials_invalid_input", nullptr, nullptr},
        {"A\\b\\c", "pw", "rdp_credentials_invalid_input", nullptr, nullptr},
        {"al\tice", "pw", "rdp_credentials_invalid_input", nullptr, nullptr},
        {std::string(257, 'a'), "pw", "rdp_credentials_invalid_input", nullptr, nullptr},
        {"alice", std::string(257, 'p'), "rdp_credentials_invalid_input", nullptr, nullptr},
        {"alice", "p\nw", "rdp_credentials_invalid_input", nullptr, nullptr},
        {"alice", "\xff", "rdp_credentials_invalid_input", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account.substr(0, 20));
        RdpCredentials parsed;
        EXPECT_EQ(codeOf([&] { parsed = parseRdpCredentials(c.account, c.password); }), c.code);
        if (c.user) {
            EXPECT_EQ(parsed.userName, c.user);
            EXPECT_EQ(parsed.domain, c.domain);
        }
    }
}

TEST(RdpCredentials, SaveMapsLogonAnswers) {
    struct Case {
        std::uint32_t answer;
        const char* code;
    };
    const std::vector<Case> cases = {
        {0, "ok"}, {1326, "rdp_credentials_invalid"}, {1317, "rdp_credentials_invalid"},
        {1327, "rdp_account_restricted"}, {1331, "rdp_account_restricted"}, {1909, "rdp_account_restricted"},
        {1793, "rdp_account_restricted"}, {5, "rdp_credentials_validation_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        int stored = 0;
        EXPECT_EQ(codeOf([&] {
                      saveRdpCredentials("alice", "pw", "pw", [&](const RdpCredentials&) { return c.answer; },
                                         [&](const RdpCredentials&) { ++stored; });
                  }),
                  c.code);
        EXPECT_EQ(stored, c.answer == 0 ? 1 : 0);
    }
    int validated = 0;
    EXPECT_EQ(codeOf([&] {
                  saveRdpCredentials("alice", "pw", "PW", [&](const RdpCredentials&) { return ++validated, 0u; },
                                     [](const RdpCredentials&) {});
              }),
              "rdp_credentials_confirmation");
    EXPECT_EQ(validated, 0);
}

}  // namespace
}  // namespace host
