// The two legacy-registration commands over the credential store of a simulated machine.
#include <gtest/gtest.h>

#include <filesystem>

#include "transport/credential_store.h"
#include "foundation/platform/linux_root_testing.h"
#include "host/entry/mode_entries.h"
#include "settings/machine_settings.h"

namespace host {
namespace {

const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";

Credentials registration(const std::string& token) {
    return Credentials{u"https://broker.example", "host-1", token, "desk-1", u""};
}

void saveLegacy(const Credentials& credentials) {
    UserCredentialScope user;
    saveHostCredential(credentials);
}

std::filesystem::path legacyPath() {
    UserCredentialScope user;
    return credentialPath();
}

template <typename F>
std::string printed(F mode) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(mode(), 0);
    return ::testing::internal::GetCapturedStdout();
}

class LegacyRegistrationCommands : public LinuxRootTest {};

TEST_F(LegacyRegistrationCommands, MigrateThenFinalizeTheDuplicate) {
    EXPECT_EQ(printed(finalizeUserCredential), "No machine registration cleanup required.\n");
    EXPECT_EQ(printed(migrateUserCredential),
              "No registration exists in this administrator profile. If a different user installed the old "
              "host, register the VM again in the settings app.\n");

    saveLegacy(registration(kToken));
    EXPECT_EQ(printed(migrateUserCredential), "Migrated existing registration to machine-protected service storage.\n");
    EXPECT_TRUE(machineCredentialScope()) << "machine scope again afterwards";
    Credentials machine;
    ASSERT_TRUE(loadHostCredential(machine));
    EXPECT_EQ(machine.token, kToken);
    const Json settings = readMachineSettings();
    EXPECT_EQ(jsonString(&jsonMember(&settings, "desktopId")), "desk-1");

    EXPECT_EQ(printed(migrateUserCredential), "Machine registration already exists; no credential replaced.\n");

    EXPECT_EQ(printed(finalizeUserCredential), "Verified duplicate legacy registration removed after service start.\n");
    EXPECT_FALSE(std::filesystem::exists(legacyPath()));
    EXPECT_TRUE(machineCredentialScope());
    EXPECT_EQ(printed(finalizeUserCredential), "No legacy registration cleanup required.\n");
    ASSERT_TRUE(loadHostCredential(machine)) << "the machine registration stays";
}

TEST_F(LegacyRegistrationCommands, FinalizeKeepsADifferentLegacyRegistration) {
    saveHostCredential(registration(kToken));
    std::string other = kToken;
    other[0] = 'Z';
    saveLegacy(registration(other));
    EXPECT_EQ(printed(finalizeUserCredential), "Different legacy registration retained.\n");
    EXPECT_TRUE(std::filesystem::exists(legacyPath()));
    EXPECT_TRUE(machineCredentialScope());
}

}  // namespace
}  // namespace host
