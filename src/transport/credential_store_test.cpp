#include "transport/credential_store.h"
#include "foundation/platform/error_testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "foundation/crypto/released_blocks_testing.h"
#include "foundation/text/json.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";

// A store over real files in a temporary folder, with a reversible stand-in for DPAPI that
// records what it was asked to protect and can fail on demand.
class CredentialStoreTest : public LinuxRootTest {
protected:
    CredentialStoreTest() {
        machine = root.path() / "machine-store";
        user = root.path() / "user-store";
        store.files = platformCredentialFileAccess();
        store.files.machineFolder = [this] { return machine; };
        store.files.userFolder = [this] { return user; };
        store.files.ensureHostDataDirectories = [this] {
            ++ensured;
            std::filesystem::create_directories(machine);
        };
        store.files.isTrusted = [this](const std::filesystem::path&) { return trusted; };
        store.dpapi.protect = [this](std::string_view plaintext, std::u16string_view description, bool machineScope,
                                     std::vector<std::uint8_t>& blob) -> std::uint32_t {
            lastPlaintext = plaintext;
            lastDescription = description;
            lastMachineScope = machineScope;
            if (protectError != 0) return protectError;
            blob.assign({'B', 'L', 'O', 'B'});
            for (char c : plaintext) blob.push_back(static_cast<std::uint8_t>(c ^ 0x5A));
            return 0;
        };
        store.dpapi.unprotect = [this](const std::vector<std::uint8_t>& blob, std::string& plaintext) -> std::uint32_t {
            if (unprotectError != 0) return unprotectError;
            if (blob.size() < 4 || blob[0] != 'B') return 13;
            plaintext.clear();
            for (std::size_t i = 4; i < blob.size(); ++i) plaintext.push_back(static_cast<char>(blob[i] ^ 0x5A));
            return 0;
        };
    }

    Credentials https() {
        return Credentials{u"HTTPS://Broker.Example:443/", "host-1", kToken, "desk-1", u""};
    }

    void writeRaw(const std::string& plaintext) {
        std::filesystem::create_directories(machine);
        std::vector<std::uint8_t> blob;
        ASSERT_EQ(store.dpapi.protect(plaintext, u"", true, blob), 0u);
        std::ofstream out(credentialPath(store), std::ios::binary);
        out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    }

    std::filesystem::path machine;
    std::filesystem::path user;
    CredentialStore store;
    bool trusted = true;
    int ensured = 0;
    std::uint32_t protectError = 0;
    std::uint32_t unprotectError = 0;
    std::string lastPlaintext;
    std::u16string lastDescription;
    bool lastMachineScope = false;
};

TEST_F(CredentialStoreTest, HttpsRoundTripWithNormalisedOrigin) {
    Credentials none;
    EXPECT_FALSE(loadHostCredential(none, store));
    EXPECT_TRUE(none.origin.empty());

    saveHostCredential(https(), store);
    EXPECT_EQ(ensured, 1);
    EXPECT_TRUE(lastMachineScope);
    EXPECT_EQ(lastDescription, u"Zorvane host credential");
    EXPECT_EQ(lastPlaintext, "{\"origin\":\"https://broker.example\",\"hostId\":\"host-1\",\"token\":\"" + kToken +
                                 "\",\"desktopId\":\"desk-1\"}");
    EXPECT_EQ(credentialPath(store), machine / "credentials.dpapi");

    Credentials loaded;
    ASSERT_TRUE(loadHostCredential(loaded, store));
    EXPECT_EQ(loaded.origin, u"https://broker.example");
    EXPECT_EQ(loaded.hostId, "host-1");
    EXPECT_EQ(loaded.token, kToken);
    EXPECT_EQ(loaded.desktopId, "desk-1");
    EXPECT_EQ(loaded.httpConsentOrigin, u"");
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(machine), std::filesystem::directory_iterator()), 1);
}

TEST_F(CredentialStoreTest, HttpRegistrationStoresItsConsent) {
    Credentials record{u"http://10.0.0.5:8080", "h", kToken, "d", u"http://10.0.0.5:8080/"};
    saveHostCredential(record, store);
    EXPECT_EQ(lastPlaintext, "{\"origin\":\"http://10.0.0.5:8080\",\"hostId\":\"h\",\"token\":\"" + kToken +
                                 "\",\"desktopId\":\"d\",\"httpConsentOrigin\":\"http://10.0.0.5:8080\"}");
    Credentials loaded;
    ASSERT_TRUE(loadHostCredential(loaded, store));
    EXPECT_EQ(loaded.origin, u"http://10.0.0.5:8080");
    EXPECT_EQ(loaded.httpConsentOrigin, u"http://10.0.0.5:8080");
}

TEST_F(CredentialStoreTest, FailedSaveLeavesThePreviousFile) {
    saveHostCredential(https(), store);
    const std::string before = lastPlaintext;
    struct Case {
        const char* name;
        Credentials record;
        std::uint32_t protectError;
        const char* error;
    } cases[] = {
        {"bad token", Credentials{u"https://broker.example", "h", kToken.substr(1), "d", u""}, 0, "Invalid host credential"},
        {"consent lost", Credentials{u"http://broker.example", "h", kToken, "d", u""}, 0, "http_consent_required"},
        {"bad origin", Credentials{u"https://broker.example/x", "h", kToken, "d", u""}, 0, "invalid_broker_origin"},
        {"dpapi", Credentials{u"https://other.example", "h", kToken, "d", u""}, 5, "Protect host credential (Windows 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        protectError = c.protectError;
        EXPECT_EQ(errorOf([&] { saveHostCredential(c.record, store); }), c.error);
        Credentials loaded;
        ASSERT_TRUE(loadHostCredential(loaded, store));
        EXPECT_EQ(loaded.origin, u"https://broker.example");
    }
}

TEST_F(CredentialStoreTest, FileSizeBounds) {
    std::filesystem::create_directories(machine);
    struct Case {
        std::size_t size;
        const char* error;
    } cases[] = {{0, "Protected host credential is invalid"},
                 {16384, "Read protected host credential (Windows 13)"},
                 {16385, "Protected host credential is invalid"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        {
            std::ofstream out(credentialPath(store), std::ios::binary | std::ios::trunc);
            out << std::string(c.size, 'x');
        }
        Credentials loaded;
        // 16384 bytes are read and reach DPAPI (which refuses this content); 16385 never do.
        EXPECT_EQ(errorOf([&] { loadHostCredential(loaded, store); }), c.error);
        EXPECT_TRUE(loaded.token.empty());
    }
}

TEST_F(CredentialStoreTest, DamagedOrUntrustedFilesAreRefused) {
    saveHostCredential(https(), store);
    trusted = false;
    Credentials loaded;
    EXPECT_EQ(errorOf([&] { loadHostCredential(loaded, store); }),
              "Machine registration permissions must allow only System and Administrators to write");
    trusted = true;
    unprotectError = 13;
    EXPECT_EQ(errorOf([&] { loadHostCredential(loaded, store); }), "Read protected host credential (Windows 13)");
    unprotectError = 0;

    struct Case {
        const char* name;
        std::string plaintext;
        const char* error;
    } cases[] = {
        {"short token", "{\"origin\":\"https://b.example\",\"hostId\":\"h\",\"token\":\"abc\",\"desktopId\":\"d\"}",
         "Protected host credential is invalid"},
        {"no origin", "{\"hostId\":\"h\",\"token\":\"" + kToken + "\",\"desktopId\":\"d\"}", "invalid_broker_origin"},
        {"http without consent", "{\"origin\":\"http://b.example\",\"token\":\"" + kToken + "\"}", "http_consent_required"},
        {"not json", "{origin}", "Expected JSON string"},
        {"members in any order, empty ids kept",
         "{\"token\":\"" + kToken + "\",\"origin\":\"https://b.example\"}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeRaw(c.plaintext);
        Credentials record;
        EXPECT_EQ(errorOf([&] { loadHostCredential(record, store); }), c.error);
    }
}

TEST_F(CredentialStoreTest, UserScopeUsesTheUserFileAndRestoresMachineScope) {
    Credentials record = https();
    {
        UserCredentialScope scope;
        EXPECT_FALSE(machineCredentialScope());
        EXPECT_EQ(credentialPath(store), user / "credentials.dpapi");
        trusted = false;  // the user file is not held to the machine rule
        saveHostCredential(record, store);
        EXPECT_FALSE(lastMachineScope);
        EXPECT_EQ(ensured, 0);
        Credentials loaded;
        EXPECT_TRUE(loadHostCredential(loaded, store));
    }
    EXPECT_TRUE(machineCredentialScope());
    Credentials loaded;
    EXPECT_FALSE(loadHostCredential(loaded, store));
}

// A stored text that fails to parse half-way, after or inside the token: the failure leaves
// no copy of the token in freed memory.
TEST_F(CredentialStoreTest, ALoadThatFailsHalfWayLeavesNoCopyOfTheTokenInFreedMemory) {
    // The stand-in for DPAPI writes the plaintext into a block of its final size.
    store.dpapi.unprotect = [](const std::vector<std::uint8_t>& blob, std::string& plaintext) -> std::uint32_t {
        plaintext.assign(blob.size() - 4, '\0');
        for (std::size_t i = 4; i < blob.size(); ++i) plaintext[i - 4] = static_cast<char>(blob[i] ^ 0x5A);
        return 0;
    };
    const std::string probe = kToken.substr(8, 12);
    const std::string head = "{\"origin\":\"https://broker.example\",\"hostId\":\"host-1\",\"token\":\"";
    const std::string texts[] = {
        head + kToken,
        head + kToken + "\\u00",
        head + kToken + "\",\"desktopId\":desk}",
        head + kToken + "\",\"token\":\"" + kToken + "\"}",
        head + kToken + "\",\"desktopId\":\"desk-1\"}}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        writeRaw(text);
        const testing::ReleasedBlockWatch watch({probe});
        Credentials loaded;
        EXPECT_ANY_THROW(loadHostCredential(loaded, store));
        EXPECT_EQ(watch.hits(), 0);
    }
}

}  // namespace
}  // namespace host
