#include "broker/enrollment/enrollment.h"
#include "foundation/platform/error_testing.h"

#include <gtest/gtest.h>

#include <cstring>

#include "transport/broker_http_testing.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

using testing::FakeBrokerHttp;
using testing::FakeHttpResponse;

const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";

// A raw SMBIOS table: header with the version, then the given structures.
std::vector<std::uint8_t> rawTable(std::uint8_t major, std::uint8_t minor, const std::vector<std::uint8_t>& structures) {
    std::vector<std::uint8_t> table(8 + structures.size(), 0);
    table[1] = major;
    table[2] = minor;
    const auto length = static_cast<std::uint32_t>(structures.size());
    for (int i = 0; i < 4; ++i) table[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    for (std::size_t i = 0; i < structures.size(); ++i) table[8 + i] = structures[i];
    return table;
}

// A structure of `type` with a formatted part of `length` bytes (UUID at 8 for type 1), one
// string, and the double-zero end.
std::vector<std::uint8_t> structure(std::uint8_t type, std::uint8_t length, const std::uint8_t* uuid = nullptr) {
    std::vector<std::uint8_t> s(length, 0);
    s[0] = type;
    s[1] = length;
    if (uuid != nullptr && length >= 24) std::memcpy(s.data() + 8, uuid, 16);
    const char text[] = "Vendor";
    s.insert(s.end(), text, text + sizeof text);  // string with its zero
    s.push_back(0);                               // end of the string set
    return s;
}

const std::uint8_t kUuid[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(SmbiosUuid, Table) {
    const std::uint8_t zeros[16] = {};
    std::uint8_t ones[16];
    std::memset(ones, 0xFF, sizeof ones);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> table;
        const char* uuid;  // null: unavailable
    } cases[] = {
        {"3.0 keeps the GUID layout", rawTable(3, 0, structure(1, 27, kUuid)), "04030201-0605-0807-090a-0b0c0d0e0f10"},
        {"2.6 keeps the GUID layout", rawTable(2, 6, structure(1, 27, kUuid)), "04030201-0605-0807-090a-0b0c0d0e0f10"},
        {"2.4 swaps the first three fields", rawTable(2, 4, structure(1, 27, kUuid)),
         "01020304-0506-0708-090a-0b0c0d0e0f10"},
        {"after other structures", rawTable(3, 0, join({structure(0, 24), structure(2, 8), structure(1, 27, kUuid)})),
         "04030201-0605-0807-090a-0b0c0d0e0f10"},
        {"short type 1 skipped", rawTable(3, 0, join({structure(1, 20), structure(1, 24, kUuid)})),
         "04030201-0605-0807-090a-0b0c0d0e0f10"},
        {"all zero", rawTable(3, 0, structure(1, 27, zeros)), nullptr},
        {"all ones", rawTable(3, 0, structure(1, 27, ones)), nullptr},
        {"no type 1", rawTable(3, 0, structure(2, 24)), nullptr},
        {"length below 4 stops", rawTable(3, 0, join({structure(0, 3), structure(1, 27, kUuid)})), nullptr},
        {"beyond table length", [] {
             auto t = rawTable(3, 0, structure(1, 27, kUuid));
             t[4] = 10;  // the table claims only 10 bytes
             return t;
         }(), nullptr},
        {"header only", rawTable(3, 0, {}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error = errorOf([&] { smbiosUuidFromRawTable(c.table); });
        if (c.uuid == nullptr) {
            EXPECT_EQ(error, "SMBIOS UUID is unavailable; VM enrollment cannot be verified");
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(smbiosUuidFromRawTable(c.table), c.uuid);
        }
    }
}

TEST(SmbiosUuid, FirmwareTableSizeChecks) {
    std::vector<std::uint8_t> table = rawTable(3, 0, structure(1, 27, kUuid));
    struct Case {
        const char* name;
        std::uint32_t reported;
        std::uint32_t copied;
        const char* error;
    } cases[] = {
        {"good", static_cast<std::uint32_t>(table.size()), static_cast<std::uint32_t>(table.size()), ""},
        {"missing", 0, 0, "Cannot read SMBIOS UUID"},
        {"too small", 7, 7, "Cannot read SMBIOS UUID"},
        {"too large", 1048577, 0, "Cannot read SMBIOS UUID"},
        {"changed size", static_cast<std::uint32_t>(table.size()), 9, "Cannot read SMBIOS UUID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineIdentityAccess access;
        access.rawSmbiosTable = [&](void* buffer, std::uint32_t size) -> std::uint32_t {
            if (buffer == nullptr) return c.reported;
            std::memcpy(buffer, table.data(), std::min<std::size_t>({size, table.size(), c.copied}));
            return c.copied;
        };
        EXPECT_EQ(errorOf([&] { readSmbiosUuid(access); }), c.error);
    }
}

class EnrollmentTest : public LinuxRootTest {
protected:
    EnrollmentTest() {
        folder = root.path() / "store";
        access.http = http.access();
        access.machine.computerName = [this](std::u16string& name) -> std::uint32_t {
            name = computerName;
            return nameError;
        };
        table = rawTable(3, 0, structure(1, 27, kUuid));
        access.machine.rawSmbiosTable = [this](void* buffer, std::uint32_t size) -> std::uint32_t {
            if (buffer != nullptr && size >= table.size()) std::memcpy(buffer, table.data(), table.size());
            return static_cast<std::uint32_t>(table.size());
        };
        access.store.files = platformCredentialFileAccess();
        access.store.files.machineFolder = [this] { return folder; };
        access.store.files.userFolder = [this] { return folder / "user"; };
        access.store.files.ensureHostDataDirectories = [this] { std::filesystem::create_directories(folder); };
        access.store.files.isTrusted = [](const std::filesystem::path&) { return true; };
        access.store.dpapi.protect = [](std::string_view plaintext, std::u16string_view, bool,
                                        std::vector<std::uint8_t>& blob) -> std::uint32_t {
            blob.assign(plaintext.begin(), plaintext.end());
            return 0;
        };
        access.store.dpapi.unprotect = [](const std::vector<std::uint8_t>& blob, std::string& plaintext) -> std::uint32_t {
            plaintext.assign(blob.begin(), blob.end());
            return 0;
        };
    }

    FakeHttpResponse reply(std::uint32_t status, std::string body) {
        FakeHttpResponse r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }

    bool stored() const { return std::filesystem::exists(folder / "credentials.dpapi"); }

    std::filesystem::path folder;
    FakeBrokerHttp http;
    EnrollmentAccess access;
    std::vector<std::uint8_t> table;
    std::u16string computerName = u"VM-ABCDEFGHIJKL";
    std::uint32_t nameError = 0;
};

TEST_F(EnrollmentTest, PostsTheCodeAndStoresTheCredential) {
    ASSERT_EQ(computerName.size(), 15u);
    http.responses.push_back(reply(200, "{\"hostId\":\"host-9\",\"hostToken\":\"" + kToken +
                                            "\",\"desktopId\":\"desk-9\",\"other\":[1]}"));
    const std::string code(128, 'C');
    Credentials credentials = enrollHost(u"https://Broker.Example/", code, u"", access);
    EXPECT_EQ(credentials.origin, u"https://broker.example");
    EXPECT_EQ(credentials.hostId, "host-9");
    EXPECT_EQ(credentials.token, kToken);
    EXPECT_EQ(credentials.desktopId, "desk-9");
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(http.requests[0].path, u"/api/v1/hosts/enroll");
    EXPECT_EQ(http.requests[0].headers, u"Content-Type: application/json\r\n");
    EXPECT_EQ(http.requests[0].body, "{\"code\":\"" + code +
                                         "\",\"hostname\":\"VM-ABCDEFGHIJKL\",\"machineUuid\":"
                                         "\"04030201-0605-0807-090a-0b0c0d0e0f10\",\"version\":\"1.0.0\"}");
    Credentials loaded;
    ASSERT_TRUE(loadHostCredential(loaded, access.store));
    EXPECT_EQ(loaded.token, kToken);
    EXPECT_EQ(loaded.hostId, "host-9");
}

TEST_F(EnrollmentTest, BadCodesAreRefusedBeforeAnyNetworkActivity) {
    const char* codes[] = {"", "code\n", "co de", "code\t", "code\r"};
    for (const char* code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(errorOf([&] { enrollHost(u"https://broker.example", code, u"", access); }),
                  "Enter the single-use VM enrollment code");
    }
    EXPECT_EQ(errorOf([&] { enrollHost(u"https://broker.example", std::string(129, 'C'), u"", access); }),
              "Enter the single-use VM enrollment code");
    EXPECT_EQ(errorOf([&] { enrollHost(u"http://broker.example", "code", u"", access); }), "http_consent_required");
    EXPECT_TRUE(http.requests.empty());
    EXPECT_FALSE(stored());
}

TEST_F(EnrollmentTest, BadRepliesStoreNothing) {
    struct Case {
        const char* name;
        FakeHttpResponse response;
        const char* error;
    } cases[] = {
        {"42-character token", reply(200, "{\"hostId\":\"h\",\"hostToken\":\"" + kToken.substr(1) + "\",\"desktopId\":\"d\"}"),
         "Enrollment response is invalid"},
        {"44-character token", reply(200, "{\"hostId\":\"h\",\"hostToken\":\"" + kToken + "A\",\"desktopId\":\"d\"}"),
         "Enrollment response is invalid"},
        {"plus in token", reply(200, "{\"hostId\":\"h\",\"hostToken\":\"+" + kToken.substr(1) + "\",\"desktopId\":\"d\"}"),
         "Enrollment response is invalid"},
        {"slash in token", reply(200, "{\"hostId\":\"h\",\"hostToken\":\"/" + kToken.substr(1) + "\",\"desktopId\":\"d\"}"),
         "Enrollment response is invalid"},
        {"no desktop", reply(200, "{\"hostId\":\"h\",\"hostToken\":\"" + kToken + "\"}"), "Enrollment response is invalid"},
        {"empty host id", reply(200, "{\"hostId\":\"\",\"hostToken\":\"" + kToken + "\",\"desktopId\":\"d\"}"),
         "Enrollment response is invalid"},
        {"numeric host id", reply(200, "{\"hostId\":5,\"hostToken\":\"" + kToken + "\",\"desktopId\":\"d\"}"),
         "Enrollment response is invalid"},
        {"not an object", reply(200, "[]"), "Enrollment response is invalid"},
        {"refused", reply(409, "{\"error\":{\"code\":\"code_used\"}}"), "Enrollment HTTP 409: code_used"},
        {"over the bound", reply(200, std::string(65537, ' ')), "Enrollment response exceeds bounds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http.responses.push_back(c.response);
        EXPECT_EQ(errorOf([&] { enrollHost(u"https://broker.example", "code", u"", access); }), c.error);
        EXPECT_FALSE(stored());
    }
}

TEST_F(EnrollmentTest, MachineFactsFailuresEndEnrollment) {
    nameError = 111;
    EXPECT_EQ(errorOf([&] { enrollHost(u"https://broker.example", "code", u"", access); }),
              "Read host name (Windows 111)");
    nameError = 0;
    table = rawTable(3, 0, structure(2, 24));
    EXPECT_EQ(errorOf([&] { enrollHost(u"https://broker.example", "code", u"", access); }),
              "SMBIOS UUID is unavailable; VM enrollment cannot be verified");
    EXPECT_TRUE(http.requests.empty());
    EXPECT_FALSE(stored());
}

}  // namespace
}  // namespace host
