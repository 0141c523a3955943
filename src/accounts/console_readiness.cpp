#include "accounts/console_readiness.h"

#include "display/virtual/display_status.h"
#include "display/virtual/native_display_service.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/process_facts.h"

namespace host {

// The Remote Desktop account and the session reads of the console hand-off are not part of
// this build: the identity is the one of a machine whose sessions could not be read, and the
// verdict never offers a hand-off.
StreamConsoleIdentity lookupStreamConsoleIdentity(std::uint32_t) { return {}; }

ConsoleSessionReadiness windowsSessionReadiness(const ConsoleDisplayStatus& status) {
    ConsoleSessionReadiness readiness;
    readiness.consoleSessionId = status.consoleSessionId;
    if (!status.nativeProviderEnabled) readiness.reason = "native_provider_required";
    return readiness;
}

ConsoleDisplayStatus consoleDisplayStatus(const ConsoleIdentityFunction& identityLookup) {
    ConsoleDisplayStatus status;
    status.nativeProviderEnabled = nativeDisplayModeEnabled();
    if (!status.nativeProviderEnabled) return status;
    const DisplayState display = displayStatus();
    status.displayInstalled = display.installed != 0;
    status.displayDeviceReady = display.deviceReady != 0;
    status.rebootRequired = display.rebootRequired != 0;
    const std::uint32_t console = platformProcessFactsAccess().activeConsoleSessionId();
    status.consoleSessionId = static_cast<std::int32_t>(console);
    if (identityLookup) status.identity = identityLookup(console);
    return status;
}

std::filesystem::path rdpCredentialsPath() { return hostDataDirectory() / "private" / "rdp-credentials.dpapi"; }

}  // namespace host
