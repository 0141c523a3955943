#include "setup/engine/setup_entry.h"

#include <chrono>
#include <string>

#include "foundation/crypto/crypto.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/process_facts.h"
#include "foundation/platform/starter_console.h"
#include "foundation/platform/product_version.h"
#include "setup/engine/native_display_package.h"
#include "setup/engine/service_update.h"
#include "update/release_signature.h"
#include "update/staging.h"

namespace host::setup {

int runSetupEntry(const std::vector<std::u16string>& arguments, const SetupEntryEnvironment& environment) {
    SetupCommand command = parseSetupCommand(arguments);
    const bool administrator = environment.isAdministrator();
    if (command.serviceUpdate) {
        const auto say = [&](const std::string& line) {
            if (environment.writeError) environment.writeError(line);
        };
        if (!administrator) {
            say("ZorvaneHostSetup: --service-update needs administrator rights");
            return kExitNotAdministrator;
        }
        const std::optional<std::filesystem::path> folder = environment.stagedInstallerFolder();
        if (!folder) {
            say("ZorvaneHostSetup: --service-update runs only when the host's staged installer (" +
                                   installerFileName(kProductVersion) + " in " +
                                   stagingRootDirectory().generic_string() + ") started it; nothing was changed");
            return kExitForeignParent;
        }
        return environment.runServiceUpdate(*folder, command.allowDowngrade);
    }
    if (!administrator) {
        environment.showAdministratorMessage();
        return kExitNotAdministrator;
    }
    std::optional<UpdateHandoffRecord> handoff;
    if (command.updateRequested) {
        if (!environment.stagedInstallerFolder()) {
            command.updateRequested = false;
        } else if (std::optional<UpdateHandoffRecord> record = environment.readHandoff()) {
            if (handoffIsAcceptable(*record, environment.nowFiletime())) handoff = std::move(record);
        }
    }
    return environment.runWindow(command, handoff);
}

std::uint64_t currentFiletime() {
    const auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return 116444736000000000ull + static_cast<std::uint64_t>(since1970.count()) * 10u;
}

SetupEntryEnvironment platformSetupEntryEnvironment() {
    SetupEntryEnvironment e;
    e.isAdministrator = [] { return isProcessAdministrator(); };
    e.showAdministratorMessage = showAdministratorMessage;
    e.stagedInstallerFolder = [] {
        const std::string name = installerFileName(kProductVersion);
        return parentIsStagedInstaller(platformSetupSystemAccess(), std::u16string(name.begin(), name.end()),
                                       stagingRootDirectory());
    };
    e.runServiceUpdate = [](const std::filesystem::path& resultFolder, bool allowDowngrade) {
        ServiceUpdateEnvironment update;
        update.programFolder = runningProgramFolder();
        update.resultFolder = resultFolder;
        update.programFiles = programFilesDirectory();
        update.allowDowngrade = allowDowngrade;
        update.system = platformSetupSystemAccess();
        update.resultProtocol2 = resultProtocol2(update.system.environmentVariable("ZORVANE_HOST_UPDATE_RESULT_PROTOCOL"));
        update.interpreter = scriptInterpreterPath();
        update.run = platformScriptRunAccess();
        update.crypto = &sharedCryptoAccess();
        update.driverCertificateTrusted = [] { return isDriverCertificateTrusted(); };
        return runServiceUpdate(update);
    };
    e.readHandoff = [] { return readHandoffRecord(platformHandoffRegistry(), kHandoffKeyPath); };
    e.nowFiletime = currentFiletime;
    // A windowed program: from a console its line goes to that console; started by the updater,
    // to the stream the updater gave, or nowhere (never a box, which would hold the update).
    e.writeError = [](const std::string& line) { writeForStarter(line + "\n", StarterStream::error); };
    return e;
}

}  // namespace host::setup
