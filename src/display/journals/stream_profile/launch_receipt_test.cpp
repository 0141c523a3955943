/*
 * Checks the launch receipt from four sides: its text form, its invariants, the codes of a worker
 * binding check, and the match between outputs and an owner record. The first three groups start
 * from one valid receipt built by a fixture and change a copy or its text, so a failure points at
 * the change. The binding test also derives a matching profile from that receipt and feeds process
 * states through a fake observer, so no real process or handle is touched. Nothing is shared
 * between tests except the constant text, which must stay in step with the fixture.
 */
#include "display/journals/stream_profile/launch_receipt.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "display/journals/owner_identity.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// Returns an empty string when f finishes without throwing, so a bad input that gets accepted
// shows up as a mismatch with the expected error text.
std::string launchReceiptErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Changes the first occurrence only. A missing pattern throws, because otherwise a case would go
// on with unchanged, valid text after the fixture was edited.
std::string launchReceiptReplaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("fixture has no " + from);
    return text.replace(at, from.size(), to);
}

NativeStreamLaunchReceipt receipt() {
    NativeStreamLaunchReceipt r;
    r.stream = "stream-1";
    r.operation = std::string(64, 'b');
    r.deviceInstanceId = "ROOT\\DISPLAY\\0001";
    r.session = 2;
    r.service = {100, 0x01d0000000000001};
    r.worker = {200, 0x01d0000000000002};
    r.scope = {2, std::string(64, 'c'), 5000, {}};
    r.entry = {100, 3, {{"0", 0x1234, 0, 7, 1920, 1080}, {"1", 0x1234, 0, 8, 1280, 720}}};
    r.lease = 0x6000000000000000ULL;
    r.outputs = {{0x1111, 1}, {0x2222, 2}};
    return r;
}

// Number spelling differs by field: the adapter 0x1234 appears as the plain decimal 4660 and the
// tick as a decimal string, while creation times, lease and displays are strings of 16 lower-case
// hex digits.
constexpr const char* kLaunchText =
    R"({"schema":1,"kind":"native-stream-launch","stream":"stream-1","operation":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","deviceInstanceId":"ROOT\\DISPLAY\\0001","session":2,"service":{"pid":100,"created":"01d0000000000001"},"worker":{"pid":200,"created":"01d0000000000002"},"scope":{"session":2,"logon":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","tick":"5000","foreign":[]},"entry":{"servicePid":100,"generation":3,"targets":[{"id":"0","adapterHigh":0,"adapterLow":4660,"target":7,"width":1920,"height":1080},{"id":"1","adapterHigh":0,"adapterLow":4660,"target":8,"width":1280,"height":720}]},"lease":"6000000000000000","outputs":[{"display":"0000000000001111","connector":1},{"display":"0000000000002222","connector":2}]})";

TEST(LaunchReceiptTest, CanonicalText) {
    EXPECT_EQ(nativeStreamLaunchJson(receipt()), kLaunchText);
    EXPECT_EQ(parseNativeStreamLaunch(kLaunchText), receipt());
    // Most of these hold the same data in another spelling: an added space, 1.0 for 1, an
    // upper-case hex digit, a moved key, a trailing space. They must be refused because the digest
    // is taken over the text, so two spellings of one receipt would have two digests. The others
    // break a rule: a lease one below the floor, one or three outputs for two targets, a repeated
    // connector, a foreign path.
    const std::string cases[] = {
        launchReceiptReplaced(kLaunchText, ",\"session\"", ", \"session\""),
        launchReceiptReplaced(kLaunchText, "\"schema\":1", "\"schema\":1.0"),
        launchReceiptReplaced(kLaunchText, "\"6000000000000000\"", "\"600000000000000A\""),
        launchReceiptReplaced(kLaunchText, "\"6000000000000000\"", "\"5fffffffffffffff\""),
        launchReceiptReplaced(kLaunchText, R"(,{"display":"0000000000002222","connector":2})", ""),
        launchReceiptReplaced(kLaunchText, R"(,{"display":"0000000000002222","connector":2})",
                 R"(,{"display":"0000000000002222","connector":2},{"display":"0000000000003333","connector":3})"),
        launchReceiptReplaced(kLaunchText, R"("connector":2)", R"("connector":1)"),
        launchReceiptReplaced(kLaunchText, R"("foreign":[])",
                 R"("foreign":[{"sourceAdapterHigh":0,"sourceAdapterLow":1,"source":0,"targetAdapterHigh":0,"targetAdapterLow":1,"target":0,"connector":0,"sourcePath":"a","targetPath":"b","monitorPath":"c","complete":true}])"),
        launchReceiptReplaced(launchReceiptReplaced(kLaunchText, "\"stream\":\"stream-1\",", ""), "\"kind\"", "\"stream\":\"stream-1\",\"kind\""),
        std::string(kLaunchText) + " ",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(launchReceiptErrorOf([&] { parseNativeStreamLaunch(text); }), "native_stream_journal_invalid");
    }
}

TEST(LaunchReceiptTest, Invariants) {
    struct Case {
        const char* name;
        std::function<void(NativeStreamLaunchReceipt&)> change;
    };
    // Each row should break one rule alone. Session 0 is therefore set in the scope as well, or
    // the row could fail on the session mismatch instead. The row giving the worker pid 100 leaves
    // the creation times different, so an equal pid is enough for refusal.
    const Case cases[] = {
        {"stream with a slash", [](auto& r) { r.stream = "a/b"; }},
        {"operation upper case", [](auto& r) { r.operation[0] = 'B'; }},
        {"device id", [](auto& r) { r.deviceInstanceId = "ROOT\\DISPLAY\\01"; }},
        {"session 0", [](auto& r) { r.session = r.scope.session = 0; }},
        {"worker without creation time", [](auto& r) { r.worker.creationTime = 0; }},
        {"service is the worker", [](auto& r) { r.worker.processId = 100; }},
        {"entry of another service", [](auto& r) { r.entry.servicePid = 101; }},
        {"scope of another session", [](auto& r) { r.scope.session = 3; }},
        {"scope without a tick", [](auto& r) { r.scope.tick = 0; }},
        {"scope with a foreign path", [](auto& r) { r.scope.foreign.resize(1); }},
        {"invalid entry", [](auto& r) { r.entry.targets[1].width = 1281; }},
        {"lease below the floor", [](auto& r) { r.lease = 0x5FFFFFFFFFFFFFFFULL; }},
        {"one output fewer", [](auto& r) { r.outputs.pop_back(); }},
        {"display 0", [](auto& r) { r.outputs[0].display = 0; }},
        {"same display", [](auto& r) { r.outputs[1].display = r.outputs[0].display; }},
        {"same connector", [](auto& r) { r.outputs[1].connector = r.outputs[0].connector; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeStreamLaunchReceipt r = receipt();
        c.change(r);
        // Writing is tested here, not parsing: the serializer has to refuse a bad receipt before
        // any text of it exists.
        EXPECT_EQ(launchReceiptErrorOf([&] { nativeStreamLaunchJson(r); }), "native_stream_journal_invalid");
    }
}

// The members of a stream profile a launch is checked against.
struct ProfileLink {
    // profileOf fills this struct by position, so the order of the members matters. The template
    // calls in the header find them by name.
    std::string stream;
    std::string operation;
    std::string deviceInstanceId;
    std::uint32_t session = 0;
    NativeDisplayLease entry;
    NativeRecoveryScope scope;
    std::string launchSha256;
};

// The scope is taken 10 ticks after the launch, 5010 against 5000, which must still match; the
// table below shows that 4999 does not. The digest comes from the serializer, so r has to be valid
// here.
ProfileLink profileOf(const NativeStreamLaunchReceipt& r) {
    NativeRecoveryScope later = r.scope;
    later.tick += 10;
    return {r.stream, r.operation, r.deviceInstanceId, r.session, r.entry, later, sha256Hex(nativeStreamLaunchJson(r))};
}

TEST(LaunchReceiptTest, WorkerBindingCodes) {
    const NativeStreamLaunchReceipt r = receipt();
    const NativeStreamProcessIdentity otherWorker{300, 0x01d0000000000003};
    // The defaults let both a normal and a recovery check succeed: the service runs and the
    // original worker is gone. The normal rows expect 0 with that worker state too, so it counts
    // only when recovering.
    struct World {
        NativeStreamProcessIdentity handleIdentity{100, 0x01d0000000000001};
        bool serviceExited = false;
        NativeStreamProcessState service = NativeStreamProcessState::running;
        NativeStreamProcessState worker = NativeStreamProcessState::gone;
        bool throws = false;
    };
    struct Case {
        const char* name;
        std::function<void(ProfileLink&)> profile;
        std::function<void(World&)> world;
        NativeStreamProcessIdentity caller;
        bool recovering;
        bool handle;
        int code;
    };
    const auto same = [](ProfileLink&) {};
    const auto steady = [](World&) {};
    const NativeStreamProcessIdentity worker = r.worker;
    // Rows follow the order of the codes, and each spoils one condition. Rows for a service that
    // is gone, unknown or cannot be observed pass no handle, so the answer has to come from
    // observe. The altered digest swaps its first character for a different hex digit, which keeps
    // its length and form.
    const Case cases[] = {
        {"the launch's worker", same, steady, worker, false, true, 0},
        {"the launch's worker, no handle", same, steady, worker, false, false, 0},
        {"a recovery worker", same, steady, otherWorker, true, false, 0},
        {"no launch digest", [](ProfileLink& p) { p.launchSha256.clear(); }, steady, worker, false, true, 1},
        {"another launch digest", [](ProfileLink& p) { p.launchSha256[0] = p.launchSha256[0] == 'a' ? 'b' : 'a'; }, steady, worker, false, true, 1},
        {"another session", [](ProfileLink& p) { p.session = 3; }, steady, worker, false, true, 2},
        {"another entry lease", [](ProfileLink& p) { p.entry.generation = 4; }, steady, worker, false, true, 3},
        {"an earlier scope", [](ProfileLink& p) { p.scope.tick = 4999; }, steady, worker, false, true, 4},
        {"told another service", same, steady, worker, false, true, 5},
        {"caller without creation time", same, steady, {200, 0}, false, true, 6},
        {"service handle of another process", same, [](World& w) { w.handleIdentity.creationTime = 9; }, worker, false, true, 7},
        {"service exited", same, [](World& w) { w.serviceExited = true; }, worker, false, true, 8},
        {"service not running", same, [](World& w) { w.service = NativeStreamProcessState::gone; }, worker, false, false, 9},
        {"service unknown", same, [](World& w) { w.service = NativeStreamProcessState::unknown; }, worker, false, false, 9},
        {"another worker", same, steady, otherWorker, false, true, 10},
        {"recovering as the original worker", same, steady, worker, true, true, 11},
        {"original worker still running", same, [](World& w) { w.worker = NativeStreamProcessState::running; }, otherWorker, true, true, 12},
        {"observer fails", same, [](World& w) { w.throws = true; }, worker, false, false, 13},
        {"invalid receipt", [](ProfileLink&) {}, steady, worker, false, true, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileLink profile = profileOf(r);
        c.profile(profile);
        World world;
        c.world(world);
        NativeStreamProcessObserver observer;
        observer.identityOf = [&](std::uintptr_t) { return world.handleIdentity; };
        observer.exited = [&](std::uintptr_t) { return world.serviceExited; };
        // Any identity other than the service's gets the worker's state, so the two can be set
        // apart.
        observer.observe = [&](const NativeStreamProcessIdentity& p) {
            if (world.throws) throw std::runtime_error("observe");
            return p == r.service ? world.service : world.worker;
        };
        // The receipt is spoiled only after the profile was built from the valid one, since
        // profileOf would throw on it. The resulting exception must come back as code 13.
        NativeStreamLaunchReceipt launch = r;
        if (std::string(c.name) == "invalid receipt") launch.lease = 1;
        // These two rows are picked out by name because Case has no field for them. Renaming
        // either row without changing the string here would turn it into an ordinary success.
        const std::uint32_t servicePid = std::string(c.name) == "told another service" ? 101 : 100;
        // The value 42 is arbitrary, as the fake callbacks ignore the handle; only its presence
        // matters.
        const std::optional<std::uintptr_t> handle = c.handle ? std::optional<std::uintptr_t>(42) : std::nullopt;
        EXPECT_EQ(launch.verifyWorkerBinding(profile, servicePid, c.caller, c.recovering, handle, observer), c.code);
        // Codes 1 to 4 are the profile's link to the launch, which launchMatchesProfile checks alone.
        const bool linked = (c.code == 0 || c.code > 4) && launch.lease != 1;
        // Code 13 falls on both sides: a failing observer leaves the profile linked, as the link
        // needs no process calls, while an invalid receipt is not linked.
        EXPECT_EQ(launchMatchesProfile(launch, profile), linked);
    }
}

// Instance words are 8 bytes apart from byte 16 with the low byte first, so setting bytes 16 and
// 24 alone gives 0x11 and 0x22.
TEST(LaunchReceiptTest, OutputsNameTheOwnersInstances) {
    NativeDisplayOwnerRecord owner;
    owner.setOwnerLease(0x6000000000000001ULL);
    owner.bytes[16] = 0x11;  // instance word 0 = 0x11
    owner.bytes[24] = 0x22;  // instance word 1 = 0x22
    const std::vector<NativeStreamLaunchOutput> outputs = {{0x11, 1}, {0x22, 2}};
    EXPECT_TRUE(sameOutputIdentities(owner, 0x6000000000000001ULL, outputs));
    // Fewer outputs than instance words are accepted if they match from word 0 on, but an empty
    // list is not.
    EXPECT_TRUE(sameOutputIdentities(owner, 0x6000000000000001ULL, {{0x11, 1}}));
    EXPECT_FALSE(sameOutputIdentities(owner, 0x6000000000000002ULL, outputs));
    EXPECT_FALSE(sameOutputIdentities(owner, 0x6000000000000001ULL, {}));
    // Both displays are known to the owner, yet swapping them fails because the comparison goes by
    // position.
    EXPECT_FALSE(sameOutputIdentities(owner, 0x6000000000000001ULL, {{0x22, 1}, {0x11, 2}}));
    EXPECT_FALSE(sameOutputIdentities(owner, 0x6000000000000001ULL, {{0x11, 0xFFFFFFFFu}}));
    EXPECT_FALSE(sameOutputIdentities(owner, 0x6000000000000001ULL, {{0x11, 1}, {0x22, 2}, {0x33, 3}}));
}

}  // namespace
}  // namespace host
