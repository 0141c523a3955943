// The RDP account's credentials: the one Windows account whose session the console transfer
// looks for. Proven with a network logon, kept in a machine-protected file of the host data
// directory's private folder; the password never leaves the machine and is never reported.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/autologon/autologon_types.h"
#include "foundation/files/protected_file.h"
#include "foundation/text/json.h"

namespace host {

class RdpCredentialError : public std::runtime_error {
public:
    explicit RdpCredentialError(const std::string& code) : std::runtime_error(code) {}
};

struct RdpCredentials {
    std::u16string account;
    std::u16string userName;
    std::u16string domain;  // "." for a local account; empty for a user principal name
    autologon::Secret password;
};

struct RdpCredentialsStatus {
    bool configured = false;
    std::string username;
    std::string error;  // "", "invalid_stored_credentials" or "storage_unavailable"
};

// <host data directory>\private\rdp-credentials.dpapi (declared with the console readiness).
std::filesystem::path rdpCredentialsPath();

RdpCredentials parseRdpCredentials(const std::string& accountUtf8, const std::string& passwordUtf8);
// validate: the logon check's Windows error (0 for success).
void saveRdpCredentials(const std::string& accountUtf8, const std::string& passwordUtf8,
                        const std::string& confirmationUtf8,
                        const std::function<std::uint32_t(const RdpCredentials&)>& validate,
                        const std::function<void(const RdpCredentials&)>& store);
std::uint32_t rdpNetworkLogonCheck(const RdpCredentials& credentials);
void storeRdpCredentials(const RdpCredentials& credentials);
// The same through the given file calls.
void storeRdpCredentialsThrough(const RdpCredentials& credentials, const ProtectedFileAccess& files);
std::optional<RdpCredentials> loadRdpCredentials();
RdpCredentialsStatus rdpCredentialsStatus();
void clearRdpCredentials();
// The settings RPC's "saveRdpCredentials" body: reads "username", saves, then notify (an
// exception counts as false) and returns its answer.
bool saveRdpCredentialsAction(const Json& request, const std::string& password, const std::string& confirmation,
                              const std::function<bool()>& notify);

// The SID bytes of the configured RDP account; empty without stored credentials or when the
// name does not resolve to a user. Loading failures propagate.
std::vector<std::uint8_t> rdpAccountSid();

}  // namespace host
