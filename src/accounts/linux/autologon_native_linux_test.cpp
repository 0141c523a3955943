// The autologon access on the simulated machine, and the tool modes run as the real program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "accounts/account_password.h"
#include "accounts/autologon/autologon_controller.h"
#include "accounts/autologon/native_access.h"
#include "accounts/autologon/recovery_record.h"
#include "accounts/rdp_credentials.h"
#include "servicecontrol/connection_lock.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"

namespace host::autologon {
namespace {

constexpr char kWinlogon[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
constexpr char kOp[] = "11111111-2222-4333-8444-555555555555";

class AutologonNative : public LinuxRootTest {
protected:
    void SetUp() override {
        root.writeFile("machine/computer-name", "PC\n");
        root.writeFile("machine/registry.json",
                       R"({"keys":{"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon":{"DefaultUserName":{"type":"REG_SZ","data":"someone"}}}})");
        root.writeFile("machine/accounts.json",
                       R"({"lockoutThreshold":10,"users":[{"name":"alice","sid":"S-1-5-21-1-2-3-1001","password":"pw-alice","passwordSetAt":1700000000,"flags":65536}]})");
    }
    AutologonRequest apply() {
        NativeAccess access;
        AutologonRequest request;
        request.operationId = kOp;
        request.expectedRevision = autologonStatus(access, "").revision;
        request.confirmed = true;
        request.username = u"alice";
        request.password = Secret(u"pw-alice");
        request.passwordConfirmation = Secret(u"pw-alice");
        return request;
    }
    std::string statusJson() {
        NativeAccess access;
        return autologonStatusJson(autologonStatus(access, ""));
    }
    static std::string reason(const std::function<void()>& run) {
        try {
            run();
            return "ok";
        } catch (const Failure& failure) {
            return failure.what();
        }
    }
    ProgramRun tool(const std::vector<std::string>& arguments) {
        return runProgram(builtProgram("ZorvaneHostTool"), arguments, {}, std::chrono::seconds(30));
    }
};

TEST_F(AutologonNative, ApplyOnTheSimulatedMachineAndTheToolModes) {
    ProgramRun check = tool({"--windows-autologon-update-journal-check"});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_EQ(check.out, "{\"kind\":\"windows-autologon-update-journal\",\"phase\":\"absent\",\"safeToUpdate\":true}\n");
    const ProgramRun jq = runProgram("/bin/sh", {"-c", "printf '%s' \"$0\" | jq -e .safeToUpdate", check.out});
    EXPECT_EQ(jq.exitCode, 0);

    NativeAccess access;
    const AutologonStatus status = controlAutologon(access, apply(), "apply");
    EXPECT_EQ(status.state, "configured");
    const auto value = readSimulatedRegistryValue(kWinlogon, "AutoAdminLogon");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, "REG_SZ");
    EXPECT_EQ(std::get<std::string>(value->data), "1");
    EXPECT_EQ(std::get<std::string>(readSimulatedRegistryValue(kWinlogon, "DefaultDomainName")->data), "PC");
    EXPECT_TRUE(isPrivateSystemPath(autologonRecordPath()));
    // The password is nowhere in clear but in the (simulated) LSA store.
    std::ifstream file(autologonRecordPath(), std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(stored.find("pw-alice"), std::string::npos);

    check = tool({"--windows-autologon-update-journal-check"});
    EXPECT_NE(check.out.find("\"phase\":\"owned\""), std::string::npos);
    const ProgramRun unconfirmed = tool({"--windows-autologon-uninstall-cleanup"});
    EXPECT_EQ(unconfirmed.exitCode, 20);
    EXPECT_NE(unconfirmed.out.find("\"result\":\"confirmation_required\",\"ok\":false"), std::string::npos);
    const ProgramRun cleanup = tool({"--windows-autologon-uninstall-cleanup", "--confirmed"});
    EXPECT_EQ(cleanup.exitCode, 0) << cleanup.out << cleanup.err;
    EXPECT_NE(cleanup.out.find("\"result\":\"cleaned\""), std::string::npos);
    EXPECT_FALSE(readSimulatedRegistryValue(kWinlogon, "AutoAdminLogon"));
    EXPECT_FALSE(std::filesystem::exists(autologonRecordPath()));
}

// A driver killed between the LSA step and the final step leaves a "changing" record; the tool's
// start-up recovery puts the machine back to the configuration before the apply.
TEST_F(AutologonNative, StartupRecoveryRepairsAnApplyCutShort) {
    struct Dying : NativeAccess {
        void writeWinlogonValue(std::size_t index, const WinlogonValue& value) override {
            if (index == kAutoAdminLogon && value == winlogonStringValue(u"1")) throw std::runtime_error("killed");
            NativeAccess::writeWinlogonValue(index, value);
        }
    };
    {
        Dying access;
        EXPECT_EQ(reason([&] { controlAutologon(access, apply(), "apply"); }), "repair_required");
    }
    EXPECT_NE(statusJson().find("\"state\":\"failed\",\"reason\":\"repair_required\""), std::string::npos);
    {
        const ConnectionGuardPtr held = acquireConnectionLock(kAutologonLockName, 0);
        ASSERT_TRUE(held);
        const ProgramRun busy = tool({"--windows-autologon-startup-recovery"});
        EXPECT_EQ(busy.exitCode, 20);
        EXPECT_EQ(busy.out, "{\"kind\":\"windows-autologon-startup\",\"result\":\"repair_required\",\"ok\":false}\n");
    }
    const ProgramRun recovery = tool({"--windows-autologon-startup-recovery"});
    EXPECT_EQ(recovery.exitCode, 0) << recovery.err;
    EXPECT_EQ(recovery.out, "{\"kind\":\"windows-autologon-startup\",\"result\":\"recovered\",\"ok\":true}\n");
    EXPECT_FALSE(readSimulatedRegistryValue(kWinlogon, "AutoAdminLogon"));
    EXPECT_EQ(std::get<std::string>(readSimulatedRegistryValue(kWinlogon, "DefaultUserName")->data), "someone");
    NativeAccess access;
    EXPECT_FALSE(access.readSnapshot().lsaPresent);
    EXPECT_NE(statusJson().find("\"state\":\"off\""), std::string::npos);
}

TEST_F(AutologonNative, RevisionIsKeyedStableAndNotThePlainDigest) {
    NativeAccess first;
    const Snapshot snapshot = first.readSnapshot();
    const std::string revision = first.revision(snapshot, std::nullopt);
    NativeAccess second;
    EXPECT_EQ(second.revision(second.readSnapshot(), std::nullopt), revision);
    RecordBuffer input;
    appendRevisionInput(input.bytes, snapshot, std::nullopt);
    EXPECT_NE(revision, sha256HexNamed(input.bytes, sharedCryptoAccess(), "test"));
    EXPECT_TRUE(isPrivateSystemPath(autologonRevisionKeyPath()));
}

// The keyed digest against OpenSSL's HMAC.
TEST(AutologonRevision, HmacMatchesOpenssl) {
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string data = "zorvane-windows-autologon-revision-v1 and some record bytes";
    const ProgramRun openssl = runProgram(
        "/usr/bin/openssl", {"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + lowerHex(key), "-r"}, data);
    ASSERT_EQ(openssl.exitCode, 0) << openssl.err;
    EXPECT_EQ(lowerHex(hmacSha256(key, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))),
              openssl.out.substr(0, 64));
}

TEST_F(AutologonNative, BadMachineStateIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const ScopedLinuxRoot&)> setup;
        std::function<void(NativeAccess&)> run;
        const char* code;
    };
    const auto lsa = [](std::size_t bytes) {
        return [bytes](const ScopedLinuxRoot& r) {
            r.writeFile("machine/lsa-secrets.json", "{\"DefaultPassword\":\"" + std::string(bytes * 2, '4') + "\"}");
            ::chmod((r.path() / "machine/lsa-secrets.json").c_str(), 0600);
        };
    };
    const auto recordOf = [](std::size_t bytes) {
        return [bytes](const ScopedLinuxRoot&) {
            ensureHostDataDirectories();
            std::ofstream(autologonRecordPath(), std::ios::binary) << std::string(bytes, 'x');
            ::chmod(autologonRecordPath().c_str(), 0600);
        };
    };
    const std::vector<Case> cases = {
        {"LSA secret of 4098 bytes", lsa(4098), [](NativeAccess& a) { a.readSnapshot(); }, "state_unavailable"},
        {"LSA secret of odd length", lsa(7), [](NativeAccess& a) { a.readSnapshot(); }, "state_unavailable"},
        {"LSA secret of 4096 bytes", lsa(4096), [](NativeAccess& a) { a.readSnapshot(); }, "ok"},
        {"LSA store open to others", [&](const ScopedLinuxRoot& r) { lsa(2)(r); ::chmod((r.path() / "machine/lsa-secrets.json").c_str(), 0644); },
         [](NativeAccess& a) { a.readSnapshot(); }, "state_unavailable"},
        {"empty record file", recordOf(0), [](NativeAccess& a) { a.readRecord(); }, "recovery_invalid"},
        {"record file of 196609 bytes", recordOf(196609), [](NativeAccess& a) { a.readRecord(); }, "recovery_invalid"},
        {"link at the record path",
         [](const ScopedLinuxRoot& r) {
             ensureHostDataDirectories();
             std::filesystem::create_directory_symlink(r.path(), autologonRecordPath());
         },
         [](NativeAccess& a) { a.writeRecord(Record{}); }, "storage_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root.path() / "machine/lsa-secrets.json");
        std::filesystem::remove(autologonRecordPath());
        c.setup(root);
        NativeAccess access;
        EXPECT_EQ(reason([&] { c.run(access); }), c.code);
    }
}

TEST_F(AutologonNative, AutoAdminLogonWithoutTerminatorIsForeign) {
    writeSimulatedRegistryValue(kWinlogon, "AutoAdminLogon", "REG_SZ", Json(JsonObject{{"hex", Json("3100")}}));
    const std::string json = statusJson();
    EXPECT_NE(json.find("\"enabled\":null,\"state\":\"external\",\"reason\":\"foreign_configuration\""),
              std::string::npos)
        << json;
}

// The account locks after 10 failed logons: twenty questions cost one, whether the password is
// set or empty (where the empty one logs on only at the console and takes a probe to tell).
TEST_F(AutologonNative, PasswordStateReadsCostOneFailedLogon) {
    struct Case {
        const char* password;
        const char* setAt;  // each case its own password
        const char* state;
    };
    for (const Case c : {Case{"pw-alice", "1700000000", "set"}, Case{"", "1700050000", "empty"}}) {
        SCOPED_TRACE(c.state);
        root.writeFile("machine/accounts.json",
                       std::string(R"({"lockoutThreshold":10,"users":[{"name":"alice","sid":"S-1-5-21-1-2-3-1001","password":")") +
                           c.password + R"(","passwordSetAt":)" + c.setAt + R"(,"flags":65536}]})");
        const account_password::Access access = account_password::nativeAccess();
        const Json request = parseControlJson(R"({"username":"alice"})");
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(account_password::windowsAccountPasswordState(access, request),
                      std::string(R"({"error":"","state":")") + c.state +
                          R"(","sid":"S-1-5-21-1-2-3-1001","minimumLength":0})");
        }
        const Json database = readMachineJson("accounts.json");
        EXPECT_EQ(jsonNumber(&jsonMember(&std::get<JsonArray>(jsonMember(&database, "users"))[0], "badLogonCount"), -1), 1);
    }
}

TEST_F(AutologonNative, RdpCredentialsStoreAndRefuseAFileOthersMayWrite) {
    storeRdpCredentials(parseRdpCredentials("alice", "pw-alice"));
    EXPECT_EQ(rdpCredentialsStatus().username, "alice");
    EXPECT_EQ(toUtf8(*sidToText(rdpAccountSid())), "S-1-5-21-1-2-3-1001");
    ::chmod(rdpCredentialsPath().c_str(), 0666);
    EXPECT_EQ(rdpCredentialsStatus().error, "storage_unavailable");
    EXPECT_THROW(clearRdpCredentials(), RdpCredentialError);
    ::chmod(rdpCredentialsPath().c_str(), 0600);
    clearRdpCredentials();
    EXPECT_FALSE(rdpCredentialsStatus().configured);
    EXPECT_NO_THROW(clearRdpCredentials());
}

}  // namespace
}  // namespace host::autologon
