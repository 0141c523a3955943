#include "display/recovery/retirement/retirement_observe.h"

#include <gtest/gtest.h>

#include <map>

#include "display/journals/recovery_scope.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/recovery/recovery_testing.h"
#include "display/topology/ccd/ccd_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using RetirementObserveState = NativeStreamProcessState;

constexpr std::uint64_t kTaken = 50000;

std::string request(const NativeStreamProfileRecord& profile, const std::string& nonce, const std::string& tail = "") {
    return "{\"type\":\"worker.profile.retire.observe\",\"sessionId\":" + jsonQuote(profile.stream) +
           ",\"operation\":" + jsonQuote(profile.operation) + ",\"deviceInstanceId\":" + jsonQuote(profile.deviceInstanceId) +
           ",\"journalSha256\":" + jsonQuote(sha256Hex(nativeStreamProfileJson(profile))) + ",\"nonce\":" + jsonQuote(nonce) +
           tail + "}";
}

// A console worker of a new logon on a machine whose console is back as the one display.
class RetirementObserveTest : public ::testing::Test {
public:
    void SetUp() override {
        profile = testing::preparedProfile(sha256Hex(nativeStreamLaunchJson(testing::launchReceipt())));
        topology = testing::CcdBuilder{}.foreign(1, 0, 0, 1024, 768).data;
        scope = {7, std::string(64, 'd'), kTaken, {testing::consoleForeignEntry()}};
    }

    RetirementObserveAccess access() {
        RetirementObserveAccess a;
        a.workerSession = 7;
        a.sessionReady = [this](bool force) { return force && ready; };
        a.boundProfile = [this](const std::string& device) -> std::optional<NativeStreamProfileRecord> {
            if (!live || device != profile.deviceInstanceId) return std::nullopt;
            return profile;
        };
        a.retiredProfile = [this]() -> std::optional<NativeStreamProfileRecord> {
            if (!archived) return std::nullopt;
            return profile;
        };
        a.retirementCheck = [this](const NativeStreamProfileRecord&) { return launchGone; };
        a.scopeFromBaseline = [this](const NativeTopologyBaseline&) { return scope; };
        a.readMachineUuid = [] { return testing::qemuConsoleBinding().machineUuid; };
        a.adapterIdentity = [](DisplayConfigLuid luid) -> std::optional<NativeConsoleAdapterIdentity> {
            if (luid.LowPart == 0x1001) return testing::qemuConsoleBinding().adapter;
            return std::nullopt;
        };
        a.configuredDeviceId = [] { return std::string("ROOT\\DISPLAY\\0001"); };
        a.queryTopology = [this] { return topology; };
        a.expiredConsoleProof = [this](const NativeStreamProfileRecord&, const NativeStreamRetirementObservation&)
            -> std::optional<NativeStreamRetirementExpiredConsoleProof> {
            if (proofDigest.empty()) return std::nullopt;
            return NativeStreamRetirementExpiredConsoleProof{proofDigest, "", "", ""};
        };
        return a;
    }
    std::optional<std::string> ask(const std::string& text) { return RetirementObserver(access()).observe(parseControlJson(text)); }

    NativeStreamProfileRecord profile;
    NativeCcdData topology;
    NativeRecoveryScope scope;
    bool ready = true;
    bool live = true;
    bool archived = false;
    bool launchGone = true;
    std::string proofDigest;
    const std::string nonce = std::string(64, '5');
};

TEST_F(RetirementObserveTest, AnswersWithTheConsoleItSees) {
    const auto reply = ask(request(profile, nonce));
    ASSERT_TRUE(reply.has_value());
    const Json parsed = parseControlJson(*reply);
    EXPECT_EQ(std::get<JsonObject>(parsed).size(), 7u);
    EXPECT_EQ(reply->rfind("{\"type\":\"worker.profile.retirement.observed\",\"nonce\":\"" + nonce + "\"", 0), 0u);
    EXPECT_NE(reply->find(",\"scope\":" + recoveryScopeJson(scope) + ","), std::string::npos);
    EXPECT_NE(reply->find(",\"ownedOutputActive\":false}"), std::string::npos);

    // Without the live profile, the copy a prepared marker pinned answers.
    live = false;
    archived = true;
    EXPECT_TRUE(ask(request(profile, nonce)).has_value());
}

TEST_F(RetirementObserveTest, ARequestItCannotVouchForGetsNoAnswer) {
    struct Case {
        const char* name;
        std::function<void(RetirementObserveTest&)> change;
        std::function<std::string(RetirementObserveTest&)> text;
    };
    const auto plain = [](RetirementObserveTest& t) { return request(t.profile, t.nonce); };
    const auto same = [](RetirementObserveTest&) {};
    for (const Case& c : std::initializer_list<Case>{
             {"a null digest as a seventh member", same,
              [](auto& t) { return request(t.profile, t.nonce, ",\"expiredConsoleSha256\":null"); }},
             {"another seventh member", same, [](auto& t) { return request(t.profile, t.nonce, ",\"extra\":1"); }},
             {"an upper-case nonce digit", same, [](auto& t) { return request(t.profile, std::string(63, '5') + "A"); }},
             {"a restored profile",
              [](auto& t) {
                  t.profile.phase = NativeStreamProfilePhase::restored;
                  t.profile.stopRequested = true;
              },
              plain},
             {"no profile at all", [](auto& t) { t.live = false; }, plain},
             {"the launch's processes not gone", [](auto& t) { t.launchGone = false; }, plain},
             {"the session not ready", [](auto& t) { t.ready = false; }, plain},
             {"a scope of another session", [](auto& t) { t.scope.session = 8; }, plain},
             {"the same logon without a proof", [](auto& t) { t.scope.logon = t.profile.scope.logon; }, plain},
             {"the console at (1920,0)",
              [](auto& t) {
                  t.topology = testing::CcdBuilder{}.foreign(1, 1920, 0, 1024, 768).data;
              },
              plain},
             {"an expired-console digest the proof does not give",
              [](auto& t) { t.proofDigest = std::string(64, '8'); },
              [](auto& t) { return request(t.profile, t.nonce, ",\"expiredConsoleSha256\":\"" + std::string(64, '9') + "\""); }},
         }) {
        SCOPED_TRACE(c.name);
        SetUp();
        ready = live = launchGone = true;
        archived = false;
        proofDigest.clear();
        c.change(*this);
        EXPECT_EQ(ask(c.text(*this)), std::nullopt);
    }
    SetUp();
    RetirementObserver once(access());
    EXPECT_TRUE(once.observe(parseControlJson(request(profile, nonce))).has_value());
    EXPECT_EQ(once.observe(parseControlJson(request(profile, nonce))), std::nullopt) << "one request per observer";
}

class RetirementHooksTest : public testing::PrivateFolderTest {
public:
    RetirementJournalHooks hooks() {
        RetirementHookFacts facts;
        facts.privateFolder = privateFolder();
        facts.trusted = testing::kTrustAll;
        facts.serviceStillBound = [this] { return serviceBound; };
        facts.serviceIdentity = {700, 1};
        facts.workerIdentity = {701, 2};
        facts.probe = [this](const NativeStreamProcessIdentity& p) {
            const auto it = states.find(p.processId);
            return it == states.end() ? RetirementObserveState::unknown : it->second;
        };
        return retirementJournalHooks(std::move(facts));
    }
    ScopedLinuxRoot root;
    bool serviceBound = true;
    std::map<std::uint32_t, RetirementObserveState> states{{100, RetirementObserveState::gone}, {200, RetirementObserveState::gone}};
};

TEST_F(RetirementHooksTest, TheRetirementCheckWantsTheLaunchGoneAndTheServiceBound) {
    const std::string launchText = nativeStreamLaunchJson(testing::launchReceipt());
    const NativeStreamProfileRecord profile = testing::preparedProfile(sha256Hex(launchText));
    EXPECT_FALSE(hooks().retirementCheck(profile)) << "no launch, no marker";
    put("native-stream-launch.json", launchText);
    EXPECT_TRUE(hooks().retirementCheck(profile));
    states[200] = RetirementObserveState::running;
    EXPECT_FALSE(hooks().retirementCheck(profile)) << "the launch's worker runs";
    states[200] = RetirementObserveState::gone;
    serviceBound = false;
    EXPECT_FALSE(hooks().retirementCheck(profile)) << "the service the worker was bound to is gone";
    serviceBound = true;

    // The launch archived under a prepared marker counts only when it matches the marker's pin.
    std::filesystem::remove(folder / "native-stream-launch.json");
    NativeStreamRetirementRecord marker = testing::retiredRecord();
    marker.phase = "prepared";
    marker.previousSha256.clear();
    marker.profileOperation = profile.operation;
    marker.pins[0] = sha256Hex(nativeStreamProfileJson(profile));
    marker.pins[1] = sha256Hex(launchText);
    put("native-stream-retirement.json", nativeStreamRetirementJson(marker));
    put(std::filesystem::path("native-stream-history") / marker.operation / "native-stream-launch.json", launchText + " ");
    EXPECT_FALSE(hooks().retirementCheck(profile));
    put(std::filesystem::path("native-stream-history") / marker.operation / "native-stream-launch.json", launchText);
    EXPECT_TRUE(hooks().retirementCheck(profile));
    EXPECT_EQ(hooks().retiredProfile(), std::nullopt) << "no archived profile yet";
    put(std::filesystem::path("native-stream-history") / marker.operation / "native-stream-profile.json",
        nativeStreamProfileJson(profile));
    const auto retired = hooks().retiredProfile();
    ASSERT_TRUE(retired.has_value());
    EXPECT_EQ(nativeStreamProfileJson(*retired), nativeStreamProfileJson(profile));
}

}  // namespace
}  // namespace host
