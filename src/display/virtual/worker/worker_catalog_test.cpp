#include "display/virtual/worker/worker_catalog.h"

#include <gtest/gtest.h>

#include <deque>

namespace host {
namespace {

const char* const kCorrelation =
    "\"operationId\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\",\"nonce\":\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9\"";

Json workerCatalogMessage(const char* type, const char* correlation = kCorrelation) {
    return parseControlJson(std::string("{\"type\":\"") + type + "\"," + correlation + "}");
}

// A status answer that asks for an update (the members the host reads of it).
DisplayHelperOutput updateDue() {
    DisplayHelperOutput out;
    out.exitCode = 0;
    out.output = parseControlJson(
        "{\"readOnly\":true,\"modeCatalogRevision\":1,\"requiredModeCount\":18,\"modeCatalogReady\":false,"
        "\"reason\":\"mode_catalog_update_required\",\"state\":{\"installed\":true,\"deviceReady\":true,"
        "\"activeDisplay\":true,\"owned\":true,\"foreignDeviceCount\":0,\"width\":1920,\"height\":1080,"
        "\"displayDeviceName\":\"\\\\\\\\.\\\\DISPLAY2\",\"displays\":[{\"id\":\"0\",\"virtual\":true,"
        "\"displayDeviceName\":\"\\\\\\\\.\\\\DISPLAY2\",\"width\":1920,\"height\":1080}]}}");
    return out;
}

DisplayHelperOutput helperUsage() {
    DisplayHelperOutput out;
    out.exitCode = 1;
    out.output = parseControlJson("{\"error\":\"usage_status_verify_install_configure_name_remove_warp-test_plan-test\"}");
    return out;
}

struct CatalogFixture {
    bool console = true;
    bool admin = true;
    DisplayHelperOutput status = updateDue();
    std::vector<bool> runs;  // statusOnly of each helper run
    std::vector<Json> sent;
    std::deque<std::optional<std::string>> decisions;

    void run(const Json& prepare) {
        WorkerCatalogAccess access;
        access.runHelper = [this](bool statusOnly) {
            runs.push_back(statusOnly);
            return statusOnly ? status : helperUsage();
        };
        access.consoleReady = [this] { return console; };
        access.privileged = [this] { return admin; };
        WorkerCatalogPipe pipe;
        pipe.send = [this](const std::string& workerCatalogText) {
            sent.push_back(parseControlJson(workerCatalogText));
            return true;
        };
        pipe.receive = [this](std::uint32_t) -> std::optional<std::string> {
            if (decisions.empty()) return std::nullopt;
            std::optional<std::string> next = decisions.front();
            decisions.pop_front();
            return next;
        };
        pipe.stopped = [] { return false; };
        handleCatalogPrepare(prepare, access, pipe);
    }
};

std::string typeOf(const Json& m) { return jsonString(&jsonMember(&m, "type")); }

std::string workerCatalogText(const char* type, const char* correlation = kCorrelation) {
    return std::string("{\"type\":\"") + type + "\"," + correlation + "}";
}

TEST(WorkerCatalog, ASessionThatMayNotRunTheHelperAnswersADeferral) {
    struct Case {
        const char* name;
        bool console;
        bool admin;
        const char* reason;
    } cases[] = {
        {"locked or not the console", false, true, "interactive_console_required"},
        {"no administrator", true, false, "administrator_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogFixture f;
        f.console = c.console;
        f.admin = c.admin;
        f.run(workerCatalogMessage("worker.catalog.prepare"));
        EXPECT_TRUE(f.runs.empty()) << "no helper runs";
        ASSERT_EQ(f.sent.size(), 1u);
        const Json& reply = f.sent[0];
        EXPECT_EQ(typeOf(reply), "worker.catalog.prepared");
        EXPECT_EQ(jsonString(&jsonMember(&reply, "operationId")), "0F8FAD5B-D9CB-469F-A165-70867728950E");
        EXPECT_EQ(jsonMember(&reply, "interactive"), Json(c.console));
        EXPECT_EQ(jsonMember(&reply, "privileged"), Json(c.admin));
        EXPECT_EQ(jsonMember(&reply, "exitCode"), Json(0.0));
        const Json& helper = jsonMember(&reply, "helper");
        EXPECT_EQ(jsonMember(&helper, "deferred"), Json(true));
        EXPECT_EQ(jsonString(&jsonMember(&helper, "reason")), c.reason);
    }
}

TEST(WorkerCatalog, AnUpdateRunsOnlyOnThisOperationsApply) {
    const char* other =
        "\"operationId\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\",\"nonce\":\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-8\"";
    struct Case {
        const char* name;
        std::optional<std::string> decision;
        bool updated;
    } cases[] = {
        {"apply", workerCatalogText("worker.catalog.apply"), true},
        {"cancel", workerCatalogText("worker.catalog.cancel"), false},
        {"apply with another nonce", workerCatalogText("worker.catalog.apply", other), false},
        {"no decision in time", std::nullopt, false},
        {"a decision over 4096 bytes", std::string(4097, ' '), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogFixture f;
        f.decisions.push_back(c.decision);
        f.run(workerCatalogMessage("worker.catalog.prepare"));
        const std::vector<bool> expected = c.updated ? std::vector<bool>{true, false} : std::vector<bool>{true};
        EXPECT_EQ(f.runs, expected);
        ASSERT_EQ(f.sent.size(), c.updated ? 2u : 1u);
        if (c.updated) {
            EXPECT_EQ(typeOf(f.sent[1]), "worker.catalog.result");
            EXPECT_EQ(jsonMember(&f.sent[1], "exitCode"), Json(1.0)) << "the helper's answer travels unchanged";
        }
    }
    CatalogFixture plain;
    plain.status = helperUsage();
    plain.decisions.push_back(workerCatalogText("worker.catalog.apply"));
    plain.run(workerCatalogMessage("worker.catalog.prepare"));
    EXPECT_EQ(plain.sent.size(), 1u) << "a helper without the catalog asks for no update";
    EXPECT_EQ(plain.decisions.size(), 1u) << "and nothing more is read";

    CatalogFixture bad;
    EXPECT_THROW(bad.run(parseControlJson("{\"type\":\"worker.catalog.prepare\",\"operationId\":\"x\"}")),
                 std::runtime_error);
    EXPECT_TRUE(bad.sent.empty());
}

}  // namespace
}  // namespace host
