#include "host/service/service_leftovers.h"

#include "accounts/autologon/native_access.h"
#include "accounts/rdp_credentials.h"
#include "broker/requests/connection_request.h"
#include "foundation/files/data_dir.h"
#include "foundation/files/temp_leftovers.h"
#include "settings/machine_settings.h"

namespace host {

std::vector<std::filesystem::path> serviceSweptFiles() {
    const std::filesystem::path data = hostDataDirectory();
    // The service runs in machine scope: credentialPath() is the machine's credential.
    return {data / "settings.json",  credentialPath(),                  connectionRequestPath(),
            rdpCredentialsPath(),    autologon::autologonRecordPath(), autologon::autologonRevisionKeyPath()};
}

std::size_t removeServiceWriterLeftovers() {
    try {
        return removeTempFileLeftovers(serviceSweptFiles());
    } catch (...) {
        return 0;
    }
}

bool settleRegistrationSettings(const Credentials& loaded) {
    try {
        return repairMachineSettings(loaded);
    } catch (...) {
        // An untrusted or damaged settings.json waits for its administrator, as every reader does.
        return false;
    }
}

}  // namespace host
