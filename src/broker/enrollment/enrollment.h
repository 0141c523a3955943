// Enrollment: a machine becomes a host of the broker by posting a single-use enrollment code
// with its computer name, SMBIOS UUID and version, and keeps the credential the broker returns.
// Also the SMBIOS UUID reader used wherever the host reports the machine's identity.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/broker_http.h"
#include "transport/credential_store.h"

namespace host {

inline constexpr std::size_t kEnrollmentCodeMaxBytes = 128;
inline constexpr std::uint32_t kSmbiosTableMaxBytes = 1048576;

// The machine facts enrollment reports.
struct MachineIdentityAccess {
    // GetComputerNameW into 16 units: 0 and the name, or the error code.
    std::function<std::uint32_t(std::u16string& name)> computerName;
    // GetSystemFirmwareTable('RSMB', 0): the size needed (buffer null) or copied; 0 on failure.
    // The Linux binding throws instead when it finds no table, naming where it looked.
    std::function<std::uint32_t(void* buffer, std::uint32_t size)> rawSmbiosTable;
};

MachineIdentityAccess windowsMachineIdentityAccess();
MachineIdentityAccess linuxMachineIdentityAccess();
MachineIdentityAccess platformMachineIdentityAccess();

// The UUID of the first usable SMBIOS type-1 structure of a raw table, as 36 lower-case
// characters. Throws "SMBIOS UUID is unavailable; VM enrollment cannot be verified".
std::string smbiosUuidFromRawTable(const std::vector<std::uint8_t>& table);

// Throws "Cannot read SMBIOS UUID" or the error above.
std::string readSmbiosUuid(const MachineIdentityAccess& access);
std::string readSmbiosUuid();

struct EnrollmentAccess {
    BrokerHttpAccess http;
    MachineIdentityAccess machine;
    CredentialStore store;
};

// Posts the code, checks the reply and stores the credential. Nothing is stored unless every
// step succeeded. Throws "Enter the single-use VM enrollment code", the origin and HTTP errors
// (BrokerHttpError for a refusal), "Enrollment response is invalid", the store's errors.
Credentials enrollHost(std::u16string_view origin, std::string_view code, std::u16string_view consentOrigin,
                       const EnrollmentAccess& access);
Credentials enrollHost(std::u16string_view origin, std::string_view code, std::u16string_view consentOrigin);

}  // namespace host
