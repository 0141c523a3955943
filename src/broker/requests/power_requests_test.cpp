#include "broker/requests/power_requests.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <stdexcept>
#include <string>
#include <vector>

namespace host {
namespace {

const char kId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A request id of its own for each number.
std::string idNumber(int n) {
    char tail[13];
    std::snprintf(tail, sizeof tail, "%012x", n);
    return std::string("0f8fad5b-d9cb-469f-a165-") + tail;
}

struct Recorded {
    std::vector<bool> shutdowns;
    std::vector<std::string> sent;
    std::vector<std::string> events;
};

std::unique_ptr<PowerController> controller(Recorded& r, std::function<std::uint32_t(bool)> shutdown,
                                            std::function<std::vector<WakeAdapter>()> adapters = {},
                                            std::function<std::int64_t()> steadyMs = {}) {
    HostPowerEnvironment environment;
    environment.steadyMs = std::move(steadyMs);
    if (shutdown) {
        environment.shutdown = [&r, shutdown](bool restart) {
            r.shutdowns.push_back(restart);
            return shutdown(restart);
        };
    }
    environment.wakeAdapters = std::move(adapters);
    return std::make_unique<PowerController>(
        environment, [&r](std::string text) { r.sent.push_back(std::move(text)); },
        [&r](std::uint32_t stage, std::uint32_t error, bool ok) {
            r.events.push_back(std::to_string(stage) + "/" + std::to_string(error) + "/" + (ok ? "ok" : "refused"));
        });
}

Json powerRequestsRequest(const std::string& id, const std::string& action) {
    return parseControlJson("{\"type\":\"host.power.request\",\"requestId\":\"" + id + "\",\"action\":\"" + action +
                            "\"}");
}

std::string result(const char* state, const char* code, const std::string& id = kId) {
    return "{\"type\":\"host.power.result\",\"requestId\":\"" + id + "\",\"state\":\"" + state +
           "\",\"code\":\"" + code + "\"}";
}

TEST(PowerRequests, ResultTable) {
    struct Case {
        const char* name;
        std::string id;
        std::string action;
        std::function<std::uint32_t(bool)> shutdown;
        std::vector<bool> calls;
        std::string sent;  // empty: nothing
        std::string event;
    };
    auto answer = [](std::uint32_t code) { return [code](bool) { return code; }; };
    const Case cases[] = {
        {"reboot", kId, "reboot", answer(0), {true}, result("accepted", ""), "1/0/ok"},
        {"shutdown", kId, "shutdown", answer(0), {false}, result("accepted", ""), "2/0/ok"},
        {"other action", kId, "hibernate", answer(0), {}, result("refused", "invalid_request"), "2/1/refused"},
        {"upper-case id", "0F8FAD5B-d9cb-469f-a165-70867728950e", "reboot", answer(0), {}, "", ""},
        {"short id", std::string(kId).substr(1), "reboot", answer(0), {}, "", ""},
        {"in progress", kId, "shutdown", answer(1115), {false}, result("refused", "shutdown_in_progress"),
         "2/2/refused"},
        {"scheduled", kId, "shutdown", answer(1190), {false}, result("refused", "shutdown_in_progress"), "2/2/refused"},
        {"refused by policy", kId, "reboot", answer(1314), {true}, result("refused", "privilege_unavailable"),
         "1/3/refused"},
        {"not all assigned", kId, "reboot", answer(1300), {true}, result("refused", "privilege_unavailable"),
         "1/3/refused"},
        {"access denied", kId, "reboot", answer(5), {true}, result("refused", "privilege_unavailable"), "1/3/refused"},
        {"other users", kId, "shutdown", answer(1191), {false}, result("refused", "other_users_signed_in"),
         "2/4/refused"},
        {"locked", kId, "shutdown", answer(1271), {false}, result("refused", "machine_locked"), "2/5/refused"},
        {"other error", kId, "shutdown", answer(87), {false}, result("refused", "shutdown_failed"), "2/6/refused"},
        {"throws", kId, "shutdown", [](bool) -> std::uint32_t { throw std::runtime_error("x"); }, {false},
         result("refused", "shutdown_failed"), "2/6/refused"},
        {"no shutdown function", kId, "shutdown", nullptr, {}, result("refused", "shutdown_failed"), "2/6/refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded r;
        auto power = controller(r, c.shutdown);
        power->request(powerRequestsRequest(c.id, c.action));
        EXPECT_EQ(r.shutdowns, c.calls);
        EXPECT_EQ(r.sent, c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent});
        EXPECT_EQ(r.events, c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
    }
}

TEST(PowerRequests, OnlyOneShutdownStarts) {
    Recorded r;
    auto power = controller(r, [](bool) { return 0u; });
    power->request(powerRequestsRequest(idNumber(1), "reboot"));
    power->request(powerRequestsRequest(idNumber(2), "reboot"));
    power->request(powerRequestsRequest(idNumber(3), "shutdown"));
    EXPECT_EQ(r.shutdowns, std::vector<bool>{true}) << "Windows is asked once";
    ASSERT_EQ(r.sent.size(), 3u);
    EXPECT_EQ(r.sent[1], result("refused", "shutdown_in_progress", idNumber(2)));
    EXPECT_EQ(r.sent[2], result("refused", "shutdown_in_progress", idNumber(3)));
    // A refused start does not count as started.
    Recorded again;
    std::uint32_t code = 1271;
    auto second = controller(again, [&code](bool) { return code; });
    second->request(powerRequestsRequest(idNumber(1), "shutdown"));
    code = 0;
    second->request(powerRequestsRequest(idNumber(2), "shutdown"));
    EXPECT_EQ(again.sent.back(), result("accepted", "", idNumber(2)));
}

// A broker that lost its answer (it restarted) asks again under the same id: it is told what
// became of that request, whatever a new request would be told now, and Windows is not asked
// again. The same id with another action is a request of its own.
TEST(PowerRequests, ARetryUnderTheSameIdGetsTheFirstAnswer) {
    struct Case {
        const char* name;
        std::uint32_t windows;  // what Windows answers the first request
        const char* state;
        const char* code;
        const char* event;
    };
    const Case cases[] = {
        {"accepted", 0, "accepted", "", "1/0/ok"},
        {"refused by Windows", 1271, "refused", "machine_locked", "1/5/refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded r;
        std::uint32_t windows = c.windows;
        auto power = controller(r, [&windows](bool) { return windows; });
        power->request(powerRequestsRequest(kId, "reboot"));
        windows = 0;
        power->request(powerRequestsRequest(idNumber(7), "shutdown"));  // a request in between
        const std::size_t asked = r.shutdowns.size();
        power->request(powerRequestsRequest(kId, "reboot"));
        EXPECT_EQ(r.shutdowns.size(), asked) << "the retry did not ask Windows";
        ASSERT_EQ(r.sent.size(), 3u);
        EXPECT_EQ(r.sent[0], result(c.state, c.code));
        EXPECT_EQ(r.sent[2], r.sent[0]) << "the retry is told the first answer";
        ASSERT_EQ(r.events.size(), 2u) << "a retry leaves no event of its own";
        EXPECT_EQ(r.events[0], c.event);
    }
    Recorded r;
    auto power = controller(r, [](bool) { return 0u; });
    power->request(powerRequestsRequest(kId, "reboot"));
    power->request(powerRequestsRequest(kId, "hibernate"));
    power->request(powerRequestsRequest(kId, "shutdown"));
    EXPECT_EQ(r.sent, (std::vector<std::string>{result("accepted", ""), result("refused", "invalid_request"),
                                                 result("refused", "shutdown_in_progress")}));
}

// The remembered answers are a window: the oldest request goes first, and a request older than
// the window is a new one again.
TEST(PowerRequests, TheOldestRememberedRequestGoesFirst) {
    Recorded r;
    std::uint32_t windows = 1271;
    auto power = controller(r, [&windows](bool) { return windows; });
    for (int i = 0; i < static_cast<int>(kPowerRequestsRemembered); ++i)
        power->request(powerRequestsRequest(idNumber(i), "shutdown"));
    windows = 0;
    power->request(powerRequestsRequest(idNumber(0), "shutdown"));
    EXPECT_EQ(r.sent.back(), result("refused", "machine_locked", idNumber(0))) << "the whole window is kept";
    power->request(powerRequestsRequest(idNumber(1000), "shutdown"));  // pushes out request 0
    EXPECT_EQ(r.sent.back(), result("accepted", "", idNumber(1000)));
    power->request(powerRequestsRequest(idNumber(1), "shutdown"));
    EXPECT_EQ(r.sent.back(), result("refused", "machine_locked", idNumber(1))) << "request 1 is still remembered";
    power->request(powerRequestsRequest(idNumber(0), "shutdown"));
    EXPECT_EQ(r.sent.back(), result("refused", "shutdown_in_progress", idNumber(0))) << "request 0 is new again";
    EXPECT_EQ(r.shutdowns.size(), kPowerRequestsRemembered + 1);
}

// An application may veto a shutdown that was not forced, or the user abort it; nothing tells
// the host. Once its grace period and margin have passed, Windows is asked again.
TEST(PowerRequests, AnAcceptedShutdownStandsOnlyUntilItsMarginHasPassed) {
    Recorded r;
    std::int64_t now = 5000;
    std::vector<std::uint32_t> answers = {0, 1115, 0};
    auto power = controller(
        r,
        [&answers](bool) {
            const std::uint32_t answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        },
        {}, [&now] { return now; });
    const std::int64_t lapse = kPowerShutdownGraceSeconds * 1000 + kPowerShutdownMarkMarginMs;
    power->request(powerRequestsRequest(idNumber(1), "shutdown"));
    now += lapse - 1;
    power->request(powerRequestsRequest(idNumber(2), "reboot"));
    EXPECT_EQ(r.shutdowns.size(), 1u) << "the shutdown under way answers for itself";
    now += 1;
    power->request(powerRequestsRequest(idNumber(3), "reboot"));  // still going on, Windows says
    power->request(powerRequestsRequest(idNumber(4), "reboot"));  // vetoed meanwhile: a new one starts
    EXPECT_EQ(r.shutdowns, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(r.sent, (std::vector<std::string>{result("accepted", "", idNumber(1)),
                                                 result("refused", "shutdown_in_progress", idNumber(2)),
                                                 result("refused", "shutdown_in_progress", idNumber(3)),
                                                 result("accepted", "", idNumber(4))}));
}

TEST(PowerRequests, HelloListsAtMostEightAdapters) {
    std::vector<WakeAdapter> adapters;
    for (int i = 0; i < 10; ++i) adapters.push_back({"AA:BB:CC:DD:EE:0" + std::to_string(i), true, false});
    adapters[0].wakeEnabled.reset();
    adapters[0].magicPacket.reset();
    Recorded r;
    const std::string hello = controller(r, nullptr, [&] { return adapters; })->hello();
    EXPECT_EQ(hello.rfind("{\"type\":\"host.power.hello\",\"protocol\":\"pc-power-v1\",\"actions\":[\"shutdown\","
                          "\"reboot\"],\"wake\":[{\"mac\":\"AA:BB:CC:DD:EE:00\",\"wakeEnabled\":null,"
                          "\"magicPacket\":null},{\"mac\":\"AA:BB:CC:DD:EE:01\",\"wakeEnabled\":true,"
                          "\"magicPacket\":false},",
                          0),
              0u)
        << hello;
    const Json parsed = parseControlJson(hello);
    EXPECT_EQ(std::get<JsonArray>(jsonMember(&parsed, "wake")).size(), 8u);

    EXPECT_EQ(controller(r, nullptr, [] { return std::vector<WakeAdapter>{}; })->hello(),
              "{\"type\":\"host.power.hello\",\"protocol\":\"pc-power-v1\",\"actions\":[\"shutdown\",\"reboot\"],"
              "\"wake\":[]}");
    EXPECT_EQ(controller(r, nullptr, []() -> std::vector<WakeAdapter> { throw std::runtime_error("x"); })->hello(),
              "{\"type\":\"host.power.hello\",\"protocol\":\"pc-power-v1\",\"actions\":[\"shutdown\",\"reboot\"]}");
}

}  // namespace
}  // namespace host
