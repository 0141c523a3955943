#include "broker/enrollment/enrollment.h"

#include <cstdio>
#include <stdexcept>

#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"
#include "foundation/platform/product_version.h"

namespace host {
namespace {

[[noreturn]] void uuidUnavailable() {
    throw std::runtime_error("SMBIOS UUID is unavailable; VM enrollment cannot be verified");
}

bool validEnrollmentCode(std::string_view code) {
    if (code.empty() || code.size() > kEnrollmentCodeMaxBytes) return false;
    return code.find_first_of("\r\n\t ") == std::string_view::npos;
}

}  // namespace

std::string smbiosUuidFromRawTable(const std::vector<std::uint8_t>& table) {
    if (table.size() < 8) uuidUnavailable();
    const unsigned major = table[1];
    const unsigned minor = table[2];
    const std::uint64_t length = std::uint64_t{table[4]} | (std::uint64_t{table[5]} << 8) |
                                 (std::uint64_t{table[6]} << 16) | (std::uint64_t{table[7]} << 24);
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(8 + length, table.size()));
    std::size_t at = 8;
    while (end >= at + 4) {
        const std::uint8_t type = table[at];
        const std::uint8_t formatted = table[at + 1];
        if (formatted < 4 || at + formatted > end) break;
        if (type == 1 && formatted >= 24) {
            std::uint8_t uuid[16];
            std::copy(table.begin() + static_cast<std::ptrdiff_t>(at + 8),
                      table.begin() + static_cast<std::ptrdiff_t>(at + 24), uuid);
            bool allZero = true;
            bool allOnes = true;
            for (std::uint8_t b : uuid) {
                allZero = allZero && b == 0x00;
                allOnes = allOnes && b == 0xFF;
            }
            if (allZero || allOnes) uuidUnavailable();
            // Before SMBIOS 2.6 the first three fields are big-endian; the GUID text below reads
            // them little-endian (the Windows GUID layout), so swap them into that layout.
            if (major < 2 || (major == 2 && minor < 6)) {
                std::swap(uuid[0], uuid[3]);
                std::swap(uuid[1], uuid[2]);
                std::swap(uuid[4], uuid[5]);
                std::swap(uuid[6], uuid[7]);
            }
            char text[37];
            std::snprintf(text, sizeof text,
                          "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[3], uuid[2],
                          uuid[1], uuid[0], uuid[5], uuid[4], uuid[7], uuid[6], uuid[8], uuid[9], uuid[10], uuid[11],
                          uuid[12], uuid[13], uuid[14], uuid[15]);
            return text;
        }
        // Skip the formatted part and the string set, which ends with two zero bytes.
        std::size_t next = at + formatted;
        while (next + 1 < end && !(table[next] == 0 && table[next + 1] == 0)) ++next;
        if (next + 1 >= end) break;
        at = next + 2;
    }
    uuidUnavailable();
}

std::string readSmbiosUuid(const MachineIdentityAccess& access) {
    const std::uint32_t size = access.rawSmbiosTable(nullptr, 0);
    if (size < 8 || size > kSmbiosTableMaxBytes) throw std::runtime_error("Cannot read SMBIOS UUID");
    std::vector<std::uint8_t> table(size, 0);
    if (access.rawSmbiosTable(table.data(), size) != size) throw std::runtime_error("Cannot read SMBIOS UUID");
    return smbiosUuidFromRawTable(table);
}

std::string readSmbiosUuid() { return readSmbiosUuid(platformMachineIdentityAccess()); }

Credentials enrollHost(std::u16string_view origin, std::string_view code, std::u16string_view consentOrigin,
                       const EnrollmentAccess& access) {
    BrokerEndpoint endpoint(origin, consentOrigin);
    if (!validEnrollmentCode(code)) throw std::runtime_error("Enter the single-use VM enrollment code");

    std::u16string name;
    if (std::uint32_t error = access.machine.computerName(name)) throw WindowsOperationError("Read host name", error);
    const std::string hostname = toUtf8(name);
    const std::string machineUuid = readSmbiosUuid(access.machine);

    std::string body = "{\"code\":" + jsonQuote(code) + ",\"hostname\":" + jsonQuote(hostname) +
                       ",\"machineUuid\":" + jsonQuote(machineUuid) + ",\"version\":" + jsonQuote(std::string(kProductVersion)) + "}";
    Json reply;
    try {
        reply = postBrokerJson(endpoint, u"/api/v1/hosts/enroll", body, u"Content-Type: application/json\r\n",
                               access.http);
    } catch (...) {
        secureZero(body);
        throw;
    }
    secureZero(body);
    struct WipeReply {
        Json& value;
        ~WipeReply() { wipeJsonStrings(&value); }
    } wipeReply{reply};

    Credentials credentials;
    credentials.origin = endpoint.originW;
    credentials.httpConsentOrigin = endpoint.consentOriginW;
    credentials.hostId = jsonString(&jsonMember(&reply, "hostId"));
    credentials.token = jsonString(&jsonMember(&reply, "hostToken"));
    credentials.desktopId = jsonString(&jsonMember(&reply, "desktopId"));
    if (!isHostTokenText(credentials.token) || credentials.hostId.empty() || credentials.desktopId.empty()) {
        wipeCredentials(credentials);
        throw std::runtime_error("Enrollment response is invalid");
    }
    try {
        saveHostCredential(credentials, access.store);
    } catch (...) {
        wipeCredentials(credentials);
        throw;
    }
    return credentials;
}

Credentials enrollHost(std::u16string_view origin, std::string_view code, std::u16string_view consentOrigin) {
    EnrollmentAccess access{defaultBrokerHttpAccess(), platformMachineIdentityAccess(), defaultCredentialStore()};
    return enrollHost(origin, code, consentOrigin, access);
}

}  // namespace host
