// Connection requests with the real Linux bindings (protected file, flock'd locks, HTTPS client)
// against the loopback test broker, whose operator answers as scripted. The clock is moved on
// instead of waiting for each "retryAfterSeconds".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "broker/requests/connection_request.h"
#include "broker/requests/connection_request_codes.h"
#include "transport/credential_store.h"
#include "broker/enrollment/enrollment.h"
#include "transport/linux/loopback_broker_testing.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/machine/simulated_machine_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/clocks.h"

namespace host {
namespace {

using testing::LoopbackBroker;

std::string member(const Json& value, const char* key) { return jsonString(&jsonMember(&value, key)); }

class ConnectionRequestE2e : public LinuxRootTest {
protected:
    // A broker whose operator follows `script`, trusted through SSL_CERT_FILE.
    void SetUp() override {
        ASSERT_TRUE(testing::layOutSimulatedMachine(root));
        ensureHostDataDirectories();
    }
    void startBroker(const std::string& script) {
        broker.emplace("test_broker.py",
                       std::vector<std::string>{"--ca-file", ca.string(), "--log", log.string(), "--requests", script,
                                                "--lifetime", "120"});
        ASSERT_NE(broker->port(), 0);
        ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
        origin = u"https://localhost:" + toWide(std::to_string(broker->port()));
        access = nativeConnectionAccess();
        // Time passes for both clocks: a wall clock moved alone would read as a step.
        access.nowMs = [this] { return currentUnixMs() + skipped; };
        access.tickMs = [this] { return machineTickMilliseconds() + skipped; };
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
    // A new broker and no stored request, for the next case.
    void restartBroker(const std::string& script) {
        broker.reset();
        std::error_code ignored;
        std::filesystem::remove(connectionRequestPath(), ignored);
        startBroker(script);
    }

    void create() {
        createConnectionRequest(access, origin, "E2E-HOST", readSmbiosUuid(), "1.0.0", newRequestCode(), u"");
    }
    // The next step once the request's back-off is over.
    bool stepLater() {
        const std::optional<ConnectionRequest> stored = loadConnectionRequest();
        const std::uint64_t now = access.nowMs();
        if (stored && stored->nextAttempt > now) skipped += stored->nextAttempt - now;
        return connectionRequestStep(access);
    }
    std::vector<Json> brokerEvents(const std::string& event) {
        std::vector<Json> found;
        for (const Json& e : broker->events(log))
            if (member(e, "event") == event) found.push_back(e);
        return found;
    }

    const std::filesystem::path ca = root.path() / "ca.pem";
    const std::filesystem::path log = root.path() / "broker.jsonl";
    std::optional<LoopbackBroker> broker;
    std::u16string origin;
    ConnectionAccess access;
    std::uint64_t skipped = 0;
};

TEST_F(ConnectionRequestE2e, ApprovalBecomesTheRegistration) {
    startBroker("{\"approveAfter\":2}");
    create();
    EXPECT_FALSE(stepLater());  // the creation
    const Json status = parseControlJson(connectionStatusText(access));
    const std::vector<Json> created = brokerEvents("requestCreated");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(member(status, "verificationCode"), member(created[0], "checkCode"))
        << "the check code the operator sees, derived by the broker on its own";
    EXPECT_EQ(member(status, "requestId"), member(created[0], "requestId"));
    EXPECT_EQ(member(status, "status"), "pending");

    EXPECT_FALSE(stepLater());  // still pending
    EXPECT_TRUE(stepLater());   // approved and committed
    const std::optional<ConnectionRequest> stored = loadConnectionRequest();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->committed);
    EXPECT_EQ(stored->status, "approved");
    EXPECT_EQ(stored->requestKey, "");
    EXPECT_EQ(stored->approvedCredentials.token, "");
    EXPECT_TRUE(isPrivateSystemPath(connectionRequestPath()));
    Credentials registration;
    ASSERT_TRUE(loadHostCredential(registration));
    EXPECT_EQ(registration.hostId, stored->approvedCredentials.hostId);
    EXPECT_EQ(registration.desktopId, "desk-1");
    EXPECT_EQ(toUtf8(registration.origin), toUtf8(origin));
    wipeCredentials(registration);
    for (const Json& e : broker->events(log)) {
        if (member(e, "method") != "POST") continue;
        const Json headers = jsonMember(&e, "headers");
        EXPECT_EQ(member(headers, "x-zorvane-host-request-code"), "v1") << member(e, "path");
    }
}

// The broker's answers to a cancel: acknowledged, unknown (404), or refused because the request
// was approved meanwhile (409), which makes the request pending again.
TEST_F(ConnectionRequestE2e, CancelAnswers) {
    struct Case {
        const char* mode;
        const char* status;
        const char* error;
        bool acknowledged;
    };
    const Case cases[] = {
        {"ok", "cancelled", "", true},
        {"404", "cancelled", "request_expired", true},
        {"409", "pending", "already_approved", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        restartBroker(std::string("{\"approveAfter\":100,\"cancel\":\"") + c.mode + "\"}");
        create();
        stepLater();
        cancelConnectionRequest(access);
        EXPECT_FALSE(stepLater());
        const std::optional<ConnectionRequest> stored = loadConnectionRequest();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, c.status);
        EXPECT_EQ(stored->error, c.error);
        EXPECT_EQ(stored->cancelAcknowledged, c.acknowledged);
        EXPECT_EQ(stored->requestKey.empty(), c.acknowledged) << "the code is wiped once the request is over";
        EXPECT_EQ(stored->needsWork(), !c.acknowledged);
    }
}

TEST_F(ConnectionRequestE2e, RejectionBrokenAnswersAndAMovedDisk) {
    struct Case {
        const char* script;
        const char* status;
        const char* error;
    };
    const Case cases[] = {
        {"{\"outcome\":\"rejected\"}", "rejected", ""},
        {"{\"outcome\":\"expired\"}", "expired", ""},
        {"{\"status\":\"500\"}", "pending", "network_unavailable"},
        {"{\"status\":\"garbage\"}", "pending", "invalid_response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        restartBroker(c.script);
        create();
        stepLater();
        EXPECT_FALSE(stepLater());
        const std::optional<ConnectionRequest> stored = loadConnectionRequest();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, c.status);
        EXPECT_EQ(stored->error, c.error);
    }

    // The disk moved to another machine before the approval: the approval is never taken.
    restartBroker("{}");
    create();
    stepLater();
    const std::string before = readSmbiosUuid();
    {
        // The first byte of the type-1 structure's UUID (after the 8-byte table header, the
        // structure's 4-byte header and its 4 string indexes).
        std::fstream table(root.path() / "machine" / "smbios.bin", std::ios::in | std::ios::out | std::ios::binary);
        table.seekg(16);
        const char first = static_cast<char>(table.get());
        table.seekp(16);
        table.put(static_cast<char>(first ^ 0x55));
    }
    ASSERT_NE(readSmbiosUuid(), before);
    EXPECT_FALSE(stepLater());
    const std::optional<ConnectionRequest> stored = loadConnectionRequest();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "rejected");
    EXPECT_EQ(stored->error, "machine_identity_changed");
    Credentials none;
    EXPECT_FALSE(loadHostCredential(none));
}

}  // namespace
}  // namespace host
