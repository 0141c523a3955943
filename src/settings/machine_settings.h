// settings.json in the host data directory: the broker origin, the desktop identifier and the
// RDP and display settings the settings program keeps for the machine.
#pragma once

#include <stdexcept>
#include <string>

#include "transport/credential_store.h"
#include "foundation/files/protected_file.h"
#include "foundation/text/json.h"

namespace host {

// A trusted settings.json whose content is not control JSON (a damaged file): the parser's
// failure, its message unchanged, and whether the text passed a bound of the parser rather than
// not being JSON.
class DamagedMachineSettings : public std::runtime_error {
public:
    DamagedMachineSettings(const char* parserFailure, bool beyondBounds)
        : std::runtime_error(parserFailure), beyondBounds(beyondBounds) {}
    bool beyondBounds;
};

// The file's JSON value; null when the file cannot be opened for reading (absent or unreadable). Throws
// "Host machine settings permissions need administrator repair" when the file exists but is
// not trusted (isTrustedSystemPath), and DamagedMachineSettings when it is not control JSON (at
// most 65 536 bytes).
Json readMachineSettings();

// The text saveMachineSettings writes for a registration over the current settings: origin,
// consent origin (only with one), desktop identifier, then the valid carried-over members.
std::string machineSettingsText(const Credentials& registration, const Json& current);

// Rewrites settings.json with the registration, keeping the valid carried-over members. A damaged
// file has nothing to carry over: the registration's text replaces it. Administrator only;
// throws the reader's other errors (an untrusted file is not touched) and the writer's.
void saveMachineSettings(const Credentials& registration);

// The credential is committed before settings.json, so a writer stopped between the two leaves a
// registration that settings.json does not name (its origin, consent origin or desktop
// identifier differ). Rewrites settings.json through `files` to name the loaded registration in
// that case, keeping the carried-over members; true when it was rewritten. Throws the reader's and
// the writer's errors.
bool repairMachineSettings(const Credentials& registration, const ProtectedFileAccess& files);
// The same as the service runs it: administrator only.
bool repairMachineSettings(const Credentials& registration);

}  // namespace host
