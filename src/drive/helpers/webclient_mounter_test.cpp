#include "drive/helpers/webclient_mounter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include <map>
#include <stdexcept>

namespace host::drive {
namespace {

const std::string kTokenA = "Zorvane-" + std::string(43, 'a');
const std::string kTokenB = "Zorvane-" + std::string(43, 'b');

class FakeWebClient : public WebClientSystem {
public:
    std::uint32_t state = 3;
    std::uint32_t stateAfterRestart = 3;
    bool limitsWritten = false;
    bool needsRestart = false;
    bool used = false;
    bool startWorks = true;
    bool restartWorks = true;
    bool waitWorks = true;
    std::vector<std::string> calls;

    std::uint32_t serviceState() override {
        calls.push_back("state");
        return calls.size() > 1 && restarted_ ? stateAfterRestart : state;
    }
    bool ensureLimits() override {
        calls.push_back("limits");
        return limitsWritten;
    }
    bool restartNeeded() override {
        calls.push_back("restartNeeded");
        return needsRestart;
    }
    bool inUse() override {
        calls.push_back("inUse");
        return used;
    }
    bool start() override {
        calls.push_back("start");
        return startWorks;
    }
    bool restart() override {
        calls.push_back("restart");
        restarted_ = true;
        return restartWorks;
    }
    bool waitRunning() override {
        calls.push_back("wait");
        return waitWorks;
    }

private:
    bool restarted_ = false;
};

TEST(WebClientPreparationStages, FromTheServiceState) {
    struct Case {
        const char* name;
        std::uint32_t state;
        bool limits, needsRestart, used, startWorks, restartWorks, waitWorks;
        std::uint32_t stateAfterRestart;
        std::uint32_t stage;
        bool unavailable, oldLimit;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"absent", 0, true, true, false, true, true, true, 3, 7, true, false, {"state"}},
        {"disabled", 1, true, true, false, true, true, true, 3, 7, true, false, {"state"}},
        {"stopped, limits raised", 2, true, true, false, true, true, true, 3, 6, false, false, {"state", "limits", "start"}},
        {"stopped, start fails", 2, false, false, false, false, true, true, 3, 7, true, false, {"state", "limits", "start"}},
        {"running, nothing to do", 3, false, false, false, true, true, true, 3, 8, false, false,
         {"state", "limits", "restartNeeded"}},
        {"running, in use by other drives", 3, true, false, true, true, true, true, 3, 10, false, true,
         {"state", "limits", "inUse"}},
        {"running, restarted", 3, true, false, false, true, true, true, 3, 9, false, false,
         {"state", "limits", "inUse", "restart"}},
        {"restart failed, still runs", 3, false, true, false, true, false, true, 3, 11, false, true,
         {"state", "limits", "restartNeeded", "inUse", "restart", "state"}},
        {"restart failed, gone", 3, false, true, false, true, false, false, 2, 7, true, false,
         {"state", "limits", "restartNeeded", "inUse", "restart", "state", "wait"}},
        {"changing, never runs", 4, false, false, false, true, true, false, 3, 7, true, false, {"state", "limits", "wait"}},
        {"changing, then runs", 4, false, false, false, true, true, true, 3, 8, false, false,
         {"state", "limits", "wait", "restartNeeded"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWebClient web;
        web.state = c.state;
        web.limitsWritten = c.limits;
        web.needsRestart = c.needsRestart;
        web.used = c.used;
        web.startWorks = c.startWorks;
        web.restartWorks = c.restartWorks;
        web.waitWorks = c.waitWorks;
        web.stateAfterRestart = c.stateAfterRestart;
        const WebClientPreparation p = prepareWebClient(web);
        EXPECT_EQ(p.stage, c.stage);
        EXPECT_EQ(p.error, c.unavailable ? "drive_webclient_unavailable" : "");
        EXPECT_EQ(p.oldLimit, c.oldLimit);
        EXPECT_EQ(web.calls, c.calls);
    }
}

// A helper standing in for "--drive-mount" over a WNet map of token -> letter.
struct FakeHelper {
    std::map<std::string, std::string> mapped;
    std::vector<std::string> requests;
    std::function<Json(const Json& request)> answer;  // default: map every share to Z, Y, ...
    bool hangAfterFirst = false;
    // How each next unmap or sweep run goes: "busy" (Windows refuses every removal), "failed"
    // (the run ends without an answer: a crash or its time-out), "no user"; then it works.
    std::deque<std::string> removals;

    MountHelperRun run() {
        return [this](std::uint32_t session, const std::string& request, std::uint32_t) -> Json {
            if (session == 0) throw std::runtime_error("no_interactive_session");
            requests.push_back(request);
            const Json parsed = parseControlJson(request);
            const std::string op = jsonString(&jsonMember(&parsed, "op"));
            if (op == "unmap" || op == "sweep") {
                std::string how;
                if (!removals.empty()) {
                    how = removals.front();
                    removals.pop_front();
                }
                if (how == "failed") throw std::runtime_error("drive_helper_failed");
                if (how == "no user") throw std::runtime_error("no_interactive_session");
                std::vector<std::string> asked;
                if (op == "sweep") {
                    for (const auto& [token, letter] : mapped) asked.push_back(token);
                } else {
                    if (std::get<JsonArray>(jsonMember(&parsed, "tokens")).size() > 8) throw std::runtime_error("exit 1");
                    for (const Json& t : std::get<JsonArray>(jsonMember(&parsed, "tokens"))) asked.push_back(std::get<std::string>(t));
                }
                std::string left;
                for (const std::string& token : asked) {
                    if (how != "busy") mapped.erase(token);
                    else if (mapped.count(token)) left += (left.empty() ? "" : ",") + jsonQuote(token);
                }
                return parseControlJson("{\"removed\":0,\"left\":[" + left + "]}");
            }
            if (answer) return answer(parsed);
            if (op != "map") return Json(JsonObject{});
            std::string results;
            char letter = 'Z';
            for (const Json& share : std::get<JsonArray>(jsonMember(&parsed, "shares"))) {
                const std::string token = jsonString(&jsonMember(&share, "token"));
                mapped[token] = std::string(1, letter);
                // The helper's run ends (time-out, crash) after its first mapping.
                if (hangAfterFirst) throw std::runtime_error("drive_helper_failed");
                if (!results.empty()) results += ',';
                results += "{\"token\":" + jsonQuote(token) + ",\"letter\":\"" + std::string(1, letter--) + "\"}";
            }
            return parseControlJson("{\"results\":[" + results + "]}");
        };
    }
};

TEST(WindowsMounterMap, AFailedRunLeavesNoDriveBehind) {
    FakeHelper helper;
    helper.hangAfterFirst = true;
    WindowsMounter mounter(std::make_unique<FakeWebClient>(), helper.run(), [](std::uint32_t, bool) {});
    const std::vector<MountOutcome> outcomes = mounter.map(2, 41000, {{kTokenA, "Photos"}, {kTokenB, "Music"}});
    ASSERT_EQ(outcomes.size(), 2u);
    for (const MountOutcome& o : outcomes) {
        EXPECT_EQ(o.letter, "");
        EXPECT_EQ(o.error, "drive_map_failed");
    }
    EXPECT_TRUE(helper.mapped.empty());
    ASSERT_EQ(helper.requests.size(), 2u);
    EXPECT_EQ(helper.requests[1], "{\"op\":\"unmap\",\"tokens\":[" + jsonQuote(kTokenA) + "," + jsonQuote(kTokenB) + "]}");
}

TEST(WindowsMounterMap, AnswersBecomeOutcomes) {
    struct Case {
        const char* name;
        std::string results;
        std::string letter, error;
        std::uint32_t code;
        bool unmapped;
    };
    const std::string t = jsonQuote(kTokenA);
    const Case cases[] = {
        {"mapped", "{\"results\":[{\"token\":" + t + ",\"letter\":\"Z\"}]}", "Z", "", 0, false},
        {"letter below D", "{\"results\":[{\"token\":" + t + ",\"letter\":\"C\"}]}", "", "drive_map_failed", 0, false},
        {"no letter left", "{\"results\":[{\"token\":" + t + ",\"error\":\"drive_letter_unavailable\",\"win32\":0}]}", "",
         "drive_letter_unavailable", 0, false},
        {"unknown error", "{\"results\":[{\"token\":" + t + ",\"error\":\"odd\",\"win32\":87.9}]}", "", "drive_map_failed", 87,
         false},
        {"negative code", "{\"results\":[{\"token\":" + t + ",\"error\":\"drive_map_failed\",\"win32\":-5}]}", "",
         "drive_map_failed", 0, false},
        {"all-ones code", "{\"results\":[{\"token\":" + t + ",\"error\":\"drive_map_failed\",\"win32\":4294967295}]}", "",
         "drive_map_failed", 0, false},
        {"later match wins", "{\"results\":[{\"token\":" + t + ",\"letter\":\"Q\"},{\"token\":" + t + ",\"letter\":\"R\"}]}",
         "R", "", 0, false},
        {"not named", "{\"results\":[]}", "", "drive_map_failed", 0, false},
        {"no results", "{\"other\":1}", "", "drive_map_failed", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHelper helper;
        helper.answer = [&](const Json&) { return parseControlJson(c.results); };
        WindowsMounter mounter(std::make_unique<FakeWebClient>(), helper.run(), [](std::uint32_t, bool) {});
        const std::vector<MountOutcome> outcomes = mounter.map(2, 41000, {{kTokenA, "Photos"}});
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].token, kTokenA);
        EXPECT_EQ(outcomes[0].letter, c.letter);
        EXPECT_EQ(outcomes[0].error, c.error);
        EXPECT_EQ(outcomes[0].code, c.code);
        EXPECT_EQ(helper.requests.size(), c.unmapped ? 2u : 1u);
        EXPECT_EQ(helper.requests[0],
                  "{\"op\":\"map\",\"port\":41000,\"shares\":[{\"token\":" + t + ",\"label\":\"Photos\"}]}");
    }
    FakeHelper helper;
    WindowsMounter mounter(std::make_unique<FakeWebClient>(), helper.run(), [](std::uint32_t, bool) {});
    const std::vector<MountOutcome> none = mounter.map(0, 41000, {{kTokenA, "Photos"}});
    EXPECT_EQ(none[0].error, "no_interactive_session");
    EXPECT_TRUE(helper.requests.empty());
}

TEST(WindowsMounterOpen, Answers) {
    struct Case {
        const char* name;
        std::string token;
        std::uint16_t port;
        std::string answer;
        std::string code;
        bool ran;
    };
    const Case cases[] = {
        {"opened", kTokenA, 41000, "{\"error\":\"\"}", "", true},
        {"busy passes", kTokenA, 41000, "{\"error\":\"drive_busy\"}", "drive_busy", true},
        {"unknown code", kTokenA, 41000, "{\"error\":\"odd\"}", "drive_open_unknown", true},
        {"second member", kTokenA, 41000, "{\"error\":\"\",\"x\":1}", "drive_open_unknown", true},
        {"port 80", kTokenA, 80, "{\"error\":\"\"}", "drive_share_unknown", false},
        {"not a token", "Zorvane-short", 41000, "{\"error\":\"\"}", "drive_share_unknown", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHelper helper;
        helper.answer = [&](const Json&) { return parseControlJson(c.answer); };
        WindowsMounter mounter(std::make_unique<FakeWebClient>(), helper.run(), [](std::uint32_t, bool) {});
        EXPECT_EQ(mounter.open(2, c.port, c.token), c.code);
        EXPECT_EQ(helper.requests.size(), c.ran ? 1u : 0u);
    }
}

// An unmap at a stop that fails, times out or meets a busy WNet map is run again after a pause,
// and says what is really left; the helper's eight tokens a run are respected.
TEST(WindowsMounterUnmap, RetriesAndSaysWhatIsLeft) {
    struct Case {
        const char* name;
        std::deque<std::string> removals;
        std::uint32_t session;
        std::size_t tokens;
        std::size_t runs;
        std::size_t left;
    };
    const Case cases[] = {
        {"removed at once", {}, 2, 2, 1, 0},
        {"a run that timed out, then removed", {"failed"}, 2, 2, 2, 0},
        {"busy twice, then removed", {"busy", "busy"}, 2, 2, 3, 0},
        {"busy every time", {"busy", "busy", "busy", "busy"}, 2, 2, 3, 2},
        {"failing every time", {"failed", "failed", "failed"}, 2, 2, 3, 2},
        {"no user in the session", {"no user"}, 2, 2, 1, 0},
        {"nine drives in two runs", {}, 2, 9, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHelper helper;
        std::vector<std::string> tokens;
        for (std::size_t i = 0; i < c.tokens; ++i) {
            tokens.push_back("Zorvane-" + std::string(42, 'a') + static_cast<char>('a' + i));
            helper.mapped[tokens.back()] = "Z";
        }
        helper.removals = c.removals;
        std::vector<std::chrono::milliseconds> pauses;
        WindowsMounter mounter(std::make_unique<FakeWebClient>(), helper.run(), [](std::uint32_t, bool) {},
                               [&](std::chrono::milliseconds wait) { pauses.push_back(wait); });
        const std::vector<std::string> left = mounter.unmap(c.session, tokens);
        EXPECT_EQ(left.size(), c.left);
        EXPECT_EQ(helper.requests.size(), c.runs);
        EXPECT_EQ(pauses.size(), c.tokens > 8 ? 0 : c.runs - 1);
        if (c.left != 0) {
            EXPECT_EQ(left, tokens);
        }
    }
}

TEST(WindowsMounterSweep, TrueOnlyWhenNothingOfOursIsLeft) {
    struct Case {
        const char* name;
        std::deque<std::string> removals;
        bool clean;
    };
    const Case cases[] = {
        {"swept", {}, true}, {"busy", {"busy"}, false}, {"failed", {"failed"}, false}, {"no user", {"no user"}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHelper helper;
        helper.mapped[kTokenA] = "Z";
        helper.removals = c.removals;
        WindowsMounter mounter(std::make_unique<FakeWebClient>(), helper.run(), [](std::uint32_t, bool) {});
        EXPECT_EQ(mounter.sweep(2), c.clean);
    }
}

TEST(WindowsMounterPrepare, LogsItsStage) {
    auto web = std::make_unique<FakeWebClient>();
    web->state = 1;
    std::vector<std::pair<std::uint32_t, bool>> logged;
    FakeHelper helper;
    WindowsMounter mounter(std::move(web), helper.run(),
                           [&](std::uint32_t stage, bool ok) { logged.emplace_back(stage, ok); });
    EXPECT_EQ(mounter.prepare(), "drive_webclient_unavailable");
    EXPECT_FALSE(mounter.oldLimit());
    EXPECT_EQ(logged, (std::vector<std::pair<std::uint32_t, bool>>{{7, false}}));
    EXPECT_TRUE(helper.requests.empty());
}

}  // namespace
}  // namespace host::drive
