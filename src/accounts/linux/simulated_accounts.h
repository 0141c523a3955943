// The simulated machine's local account database and LSA secret store (Linux build).
//
// $ROOT/machine/accounts.json, one JSON object (unknown members ignored):
//   {"lockoutThreshold": 5,            failed logons before an account locks (0: never)
//    "limitBlankPasswordUse": true,    an empty password logs on only at the console (1327)
//    "minimumPasswordLength": 0, "maximumPasswordAge": 4294967295,   the password policy
//    "users": [{"name": "alice", "sid": "S-1-5-21-1-2-3-1001", "flags": 0, "password": "pw",
//               "passwordSetAt": 1700000000, "accountExpires": 4294967295,
//               "passwordExpired": 0, "badLogonCount": 0, "msaLinked": false,
//               "kind": "user"}]}          "kind": "user" or "group" (the SID's use)
// $ROOT/machine/computer-name holds the computer name.
// $ROOT/machine/lsa-secrets.json: {"DefaultPassword": "<hex of the secret's bytes>"}; the file
// must be owned by the running user with no access for group or others (root-only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/json.h"

namespace host {

inline constexpr char kSimulatedAccountsFile[] = "accounts.json";

// The computer name; no value when machine/computer-name is missing or empty.
std::optional<std::string> simulatedComputerName();
// The database; an empty object when the file is missing. Throws for malformed text.
Json readSimulatedAccounts();
// The user entry whose name matches (ASCII case ignored); null when none.
const Json* findSimulatedUser(const Json& database, const std::string& name);

// LogonUserW's answer for the simulated account database: 0 or the Windows error, counting
// failed logons towards the lockout threshold. tokenSid receives the user's SID on success.
std::uint32_t simulatedLogon(const std::string& name, const std::string& domain, const std::u16string& password,
                             std::string& tokenSid);
// NetUserSetInfo level 1003: 0, NERR_UserNotFound or NERR_PasswordTooShort.
std::uint32_t simulatedSetPassword(const std::string& name, const std::u16string& password);

// The LSA secret: 0 and the bytes, 2 when absent, 5 when the store is not root-only.
std::uint32_t readSimulatedLsaSecret(const std::string& key, std::vector<std::uint8_t>& bytes);
// Stores (present) or deletes the secret: 0 or 5.
std::uint32_t writeSimulatedLsaSecret(const std::string& key, bool present, const std::vector<std::uint8_t>& bytes);

}  // namespace host
