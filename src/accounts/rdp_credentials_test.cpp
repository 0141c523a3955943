#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "accounts/rdp_credentials.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/crypto/released_blocks_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"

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

// Storing builds the file's text around the password: no block it gives back may still hold
// the password, in any build (the sanitizer builds do not zero released memory for it).
TEST(RdpCredentials, StoringLeavesNoCopyOfThePasswordInFreedMemory) {
    ScopedLinuxRoot root;
    const std::string password = "Zorvane-Marker-9d2e41-Pass\"word";
    // Twelve bytes from the middle, plain and as UTF-16: a block's first bytes may be the
    // allocator's own once it is released.
    const std::string probe = password.substr(8, 12);
    const std::string wide = testing::utf16BytesOf(probe);
    {
        const RdpCredentials credentials = parseRdpCredentials("CORP\\alice", password);
        const testing::ReleasedBlockWatch watch({probe, wide});
        storeRdpCredentials(credentials);
        EXPECT_EQ(watch.hits(), 0);
    }
    if (runningUnderWine())
        GTEST_SKIP() << "Wine keeps no owner or access list on a new file, so the load refuses the stored "
                        "file as not private";
    const std::optional<RdpCredentials> loaded = loadRdpCredentials();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->account, u"CORP\\alice");
    EXPECT_EQ(loaded->password.text(), u"Zorvane-Marker-9d2e41-Pass\"word");
}

// Every early refusal of a save (invalid UTF-8 in the password or the user name, a mismatched
// confirmation) leaves no copy of the password in freed memory either.
TEST(RdpCredentials, ARefusedSaveLeavesNoCopyOfThePasswordInFreedMemory) {
    const std::string password = "Refused-Marker-3b7c55-Password";
    const std::string probe = password.substr(8, 12);
    const std::string wide = testing::utf16BytesOf(probe);
    struct Case {
        const char* name;
        std::string account;
        std::string password;
        std::string confirmation;
        const char* code;
    };
    const Case cases[] = {
        {"invalid UTF-8 in the password", "alice", password + "\xff", password + "\xff", "rdp_credentials_invalid_input"},
        {"invalid UTF-8 in the user name", "al\xffice", password, password, "rdp_credentials_invalid_input"},
        {"a mismatched confirmation", "alice", password, password + "-not", "rdp_credentials_confirmation"},
        {"a control character in the password", "alice", password + "\n", password + "\n", "rdp_credentials_invalid_input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int validated = 0;
        const testing::ReleasedBlockWatch watch({probe, wide});
        EXPECT_EQ(codeOf([&] {
                      saveRdpCredentials(c.account, c.password, c.confirmation,
                                         [&](const RdpCredentials&) { return ++validated, 0u; },
                                         [](const RdpCredentials&) {});
                  }),
                  c.code);
        EXPECT_EQ(watch.hits(), 0);
        EXPECT_EQ(validated, 0);
    }
}

// A stored file whose text fails to parse half-way (cut short, or wrong after the password):
// the loader's failure leaves no copy of the password in freed memory either.
TEST(RdpCredentials, ALoadThatFailsHalfWayLeavesNoCopyOfThePasswordInFreedMemory) {
    ScopedLinuxRoot root;
    const std::string password = "Loaded-Marker-c4d8e1-Password";
    const std::string probe = password.substr(7, 12);
    const std::string wide = testing::utf16BytesOf(probe);
    storeRdpCredentials(parseRdpCredentials("alice", "pw"));  // the file with its owner's rights
    const std::string head = "{\"format\":1,\"username\":\"alice\",\"password\":\"";
    const std::string texts[] = {
        head + password,
        head + password + "\\\"tail",
        head + password + "\\\"\",\"extra\":nope}",
        head + password + "\"} trailing",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::vector<std::uint8_t> blob;
        ASSERT_EQ(platformDpapiAccess().protect(text, u"Zorvane Windows RDP account", true, blob), 0u);
        {
            std::ofstream out(rdpCredentialsPath(), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
        }
        const testing::ReleasedBlockWatch watch({probe, wide});
        EXPECT_ANY_THROW(loadRdpCredentials());
        EXPECT_EQ(watch.hits(), 0);
    }
}

}  // namespace
}  // namespace host
