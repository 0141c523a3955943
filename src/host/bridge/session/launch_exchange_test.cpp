/*
 * Runs whole bridge sessions against a scripted worker and a faked native display machine, and
 * compares what the worker received, what the client was told and which events were logged; two
 * small tests call single functions instead. A test first sets the knobs of a LaunchRig and the
 * worker's plan, then calls make(), which copies several knobs into the bridge's callbacks, then
 * starts the session. Most then wait for event 260, the session's outcome. The fakes record under
 * mutexes because the bridge and the worker run on threads of their own. The last tests move the
 * session's clock by hand, past deadlines that were met or into one that was not.
 */
#include "host/bridge/session/launch_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "foundation/diagnostics/display_state_testing.h"
#include "foundation/time/clocks.h"
#include "foundation/time/wait_testing.h"
#include "foundation/text/text.h"
#include "display/virtual/display_state_json.h"
#include "host/bridge/bridge_resize.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/bridge_tracks.h"
#include "media/capture/track_packet.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::FakeWorkerPlan;
using testing::ScriptedWorkerEnd;

// What the fake returns as the digest of a saved launch record. It is 64 hex digits, and the
// console profile case looks for exactly this text as profileLaunchSha256 in the session start,
// which shows that the digest travels from the save into the command.
constexpr char kDigest[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// One process id stands for the service everywhere: as the current process, as the running service
// the service manager reports, as the owner of the lease, and as the literal servicePid in
// state(). The literal does not follow this constant, so a change has to be made in both places.
constexpr std::uint32_t kLaunchExchangeServicePid = 4242;
// The handle value each plan gives its worker. processImageMatches accepts no other handle, and
// processIdentity turns the same number into the worker's process id, so a launch receipt is
// expected to carry 0x5150 as its worker process.
constexpr ProcessValue kWorkerProcess = 0x5150;

using testing::valueOf;
using testing::RecordedEvent;

// Gives a marker instead of throwing, because it is also called on the worker's thread for each
// text that arrives. A text that does not parse then shows up as "<invalid>" in the compared list
// of types and fails the comparison there.
std::string typeOf(const std::string& text) {
    try {
        const Json message = parseControlJson(text);
        return jsonString(&jsonMember(&message, "type"));
    } catch (...) {
        return "<invalid>";
    }
}

// The native display service, the stream side's parsers and the launch identity proofs as a
// console machine with the native provider shows them; each knob breaks one thing.
struct FakeNativeMachine {
    // The knobs start in the state of a machine on which every launch step succeeds, so a case
    // needs to turn just the one it is about. They are plain values that the bridge's callbacks
    // read from other threads; the tests set them before the session starts.
    bool nativeMode = true;
    bool hasService = true;
    bool reservation = false;
    bool trial = true;
    bool leaseGranted = true;
    bool consoleProfileValid = true;
    bool openManager = true;
    bool workerRunning = true;
    bool v2EmptyReply = false;
    bool tracksEmptyReply = false;  // a tracks change request is claimed without an answer
    // Resetting it makes the save look failed: the call is still noted and the receipt still kept,
    // but the bridge gets no digest back.
    std::optional<std::string> saveDigest = std::string(kDigest);
    // Counted down at each check, and a check holds while the count before it is above zero. With
    // 1, the check that belongs to the tracks answer holds and the next one, at the lease step,
    // fails; this is how a case lets stage 15 succeed and stage 5 fail.
    std::atomic<int> leaseConfirmations{1000};  // answers of nativeStateConfirmsLease that hold
    // The size of the one monitor the native side reports, used both for the parsed targets and
    // for the lease. The worker's answers in these tests speak of 1280 by 720, so setting the
    // width to 1024 makes the native side contradict the worker.
    std::uint32_t targetWidth = 1280;
    std::uint32_t targetHeight = 720;

    // Guards the lists that the bridge's callbacks append to: calls, receipts, released and
    // offered. It is not recursive, so a callback has to be done with note() before it takes the
    // lock itself.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<StreamLaunchReceipt> receipts;

    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Hands out a copy, so the caller can search the calls without holding the lock while
    // callbacks may still add to them.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }

    // The device the first snapshot (the session start's) names, when it differs from the lease's.
    std::string startDevice;
    // Counts the reads of the native state across the whole session. Together with startDevice it
    // decides which device a read names, so an additional state read at the start would shift the
    // point at which the device changes.
    std::atomic<int> stateReads{0};
    std::vector<StreamProfileKey> released;
    std::vector<StreamProfileKey> offered;

    // The read counter goes up on each call, also when startDevice is empty, since it is evaluated
    // first. With startDevice "DEV0" the reads name DEV0, DEV1, DEV1 and so on; without it they
    // all name DEV1. This imitates a display device that was replaced between the session's start
    // and its lease.
    Json state() {
        const std::string device = stateReads++ == 0 && !startDevice.empty() ? startDevice : "DEV1";
        return parseControlJson("{\"deviceInstanceId\":\"" + device + "\",\"leaseActive\":true,\"servicePid\":4242}");
    }

    // Overwrites the harness's neighbours and identity access with this fake. The callbacks hold a
    // pointer to this object, so it has to outlive the bridge they are given to.
    void fill(BridgeNeighbours& n, LaunchIdentityAccess& id) {
        BridgeDisplayAccess& d = n.display;
        // Taken over as a value at this moment, unlike the other knobs, which the callbacks look
        // up when they are called. Changing hasService after make() therefore has no effect.
        d.hasNativeDisplayService = hasService;
        d.nativeDisplayModeEnabled = [this] { return nativeMode; };
        d.readNativeDisplayState = [this] { return state(); };
        d.nativeDisplayStateReady = [](const Json&) { return true; };
        d.nativeDisplayStateSignature = [](const Json&) { return std::string("sig-1"); };
        d.reservationHeld = [this] { return reservation; };
        d.streamProfileTrialEnabled = [this](bool) { return trial; };
        d.acquireLease = [this](const std::string& key, const std::string& signature) {
            // The key and the signature go into the noted text so that a test can tell the lease
            // was asked for under the session id and the signature of the native state:
            // "acquireLease s1 sig-1".
            note("acquireLease " + key + " " + signature);
            return leaseGranted;
        };
        d.saveStreamProfileLaunch = [this](const StreamLaunchReceipt& receipt) {
            // Noted before the lock is taken, because note() locks the same mutex and would
            // otherwise block this thread for good. The note also comes before the result is
            // known, so a failed save still counts as an attempted one.
            note("saveStreamProfileLaunch");
            std::lock_guard lock(mutex);
            receipts.push_back(receipt);
            return saveDigest;
        };
        d.stateJson = [] { return std::string("{\"targets\":[]}"); };
        // Answers that the profile was not released, whatever the key. The test of the unsettled
        // profile relies on this: it expects the same key to turn up here and then in the offered
        // recoveries.
        d.releaseUnpreparedStreamProfile = [this](const StreamProfileKey& key, std::uint32_t, bool, bool) {
            std::lock_guard lock(mutex);
            released.push_back(key);
            return false;
        };
        d.offerProfileRecovery = [this](const StreamProfileKey& key, bool) {
            std::lock_guard lock(mutex);
            offered.push_back(key);
        };
        d.parseNativeDisplayTargets = [this](const Json&) {
            return std::vector<NativeDisplayTarget>{{"0", 1, 0, 0, targetWidth, targetHeight}};
        };
        // Throws for a process id other than the service's, as a lease that has changed hands
        // would. The generation 9 has no other source in these fakes, so finding it in a receipt
        // proves that the receipt was built from this lease.
        d.leaseFromNativeDisplayState = [this](const Json&, std::uint32_t pid) {
            if (pid != kLaunchExchangeServicePid) throw std::runtime_error("native_stream_profile_lease_change");
            return NativeDisplayLease{kLaunchExchangeServicePid, 9, {{"0", 1, 0, 0, targetWidth, targetHeight}}};
        };
        // Builds one owned, primary monitor with the size the worker put into its answer:
        // {"width":1280,"height":720} becomes monitor "0" at 1280 by 720. Missing members count as
        // 0, so an empty display object gives a monitor of size zero rather than an error.
        d.parseDisplayState = [](const Json& display) {
            DisplayState state;
            state.owned = 1;
            state.monitors.push_back({"0", "\\\\.\\DISPLAY9",
                                      0, 0,
                                      static_cast<std::uint32_t>(jsonNumber(&jsonMember(&display, "width"), 0)),
                                      static_cast<std::uint32_t>(jsonNumber(&jsonMember(&display, "height"), 0)), true});
            return state;
        };
        // An answer is valid when both its type and its session id fit; whether it succeeded is a
        // separate matter, and a missing "ok" counts as refused. The desktop is reported as
        // available regardless of the message, so cases here cannot fail on it.
        d.parseTracksStarted = [](const Json& message, const std::string& sessionId) {
            TracksStarted t;
            t.valid = jsonString(&jsonMember(&message, "type")) == "worker.v2.tracks.started" &&
                      jsonString(&jsonMember(&message, "sessionId")) == sessionId;
            t.ok = jsonBool(&jsonMember(&message, "ok"), false);
            t.desktopAvailable = true;
            t.nativeStage = static_cast<std::int32_t>(jsonNumber(&jsonMember(&message, "nativeStage"), 0));
            t.nativeError = static_cast<std::int64_t>(jsonNumber(&jsonMember(&message, "nativeError"), 0));
            return t;
        };
        // Has three kinds of answer: nothing when the message is not a display request, an empty
        // text when the request is claimed but cannot be answered, and otherwise the reply.
        // "worker.v2.display.size" gets "worker.v2.display.size.result", while "worker.v2.started"
        // lacks the prefix and is left to the exchange as the worker's final answer.
        d.displayV2Packet = [this](const Json& message, bool active) -> std::optional<std::string> {
            const std::string type = jsonString(&jsonMember(&message, "type"));
            if (type.rfind("worker.v2.display.", 0) != 0) return std::nullopt;
            note(std::string("displayV2Packet ") + (active ? "active" : "inactive"));
            if (v2EmptyReply) return std::string();
            return std::string("{\"type\":\"") + type + ".result\",\"nonce\":\"n1\"}";
        };
        // Leaves the dispatch unclaimed for foreign types, so that the exchange can judge them
        // itself. With tracksEmptyReply the request is claimed but has no reply, which the
        // exchange has to treat as a failure and not as a message to skip. The note ends in 1 when
        // the authorization carried a deadline.
        d.answerNativeTracksResize = [this](const Json& message, const NativeTracksResizeAuthorization& authorization) {
            const std::string type = jsonString(&jsonMember(&message, "type"));
            NativeChangeDispatch dispatch;
            if (type.rfind("worker.native.tracks.resize.", 0) != 0) return dispatch;
            note("answerNativeTracksResize " + std::to_string(authorization.deadline > 0));
            dispatch.claimed = true;
            if (!tracksEmptyReply) dispatch.reply = "{\"type\":\"" + type + ".result\"}";
            return dispatch;
        };
        // The unauthorized way of answering viewport changes: it sees the message alone, without
        // the viewport that was armed. The test about the armed viewport removes it and puts an
        // authorizing one in its place.
        d.handleNativeViewportResize = [this](const Json& message) -> std::optional<std::string> {
            const std::string type = jsonString(&jsonMember(&message, "type"));
            if (type.rfind("worker.native.resize.", 0) != 0) return std::nullopt;
            note("handleNativeViewportResize");
            return std::string("{\"type\":\"") + type + ".result\"}";
        };

        StreamBridgeAccess& s = n.stream;
        // Absent limits are allowed and give the default value; present ones need both sides as
        // whole numbers of at most 65535. {"maxWidth":-1} therefore throws, which the admission
        // test expects to end in a refused start and not in a start without limits.
        s.parseViewportEncoderLimits = [](const Json& start) {
            const Json& limits = jsonMember(&start, "viewportEncoderLimits");
            if (limits.isNull()) return ViewportEncoderLimits{};
            double w = 0, h = 0;
            if (!jsonWholeNumberAtMost(&jsonMember(&limits, "maxWidth"), 65535, w) ||
                !jsonWholeNumberAtMost(&jsonMember(&limits, "maxHeight"), 65535, h))
                throw std::runtime_error("Invalid viewport encoder limits");
            return ViewportEncoderLimits{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), true};
        };
        s.parseConsoleProfileRequest = [this](const Json&) {
            if (!consoleProfileValid) throw std::runtime_error("native_stream_profile_request_invalid");
        };
        // Throws when the viewport is missing or has no request id, which lets the admission test
        // offer a viewport the stream side refuses: {"width":1280} alone fails on the request id.
        // The fps member is not read, so the resulting request keeps its default frame rate
        // although the start text says 60.
        s.parseInitialViewport = [](const Json& start, bool) {
            const Json& v = jsonMember(&start, "initialViewport");
            if (!v.isObject()) throw std::runtime_error("initial_viewport_invalid");
            StreamResize r;
            r.sessionId = jsonString(&jsonMember(&v, "sessionId"));
            r.requestId = jsonString(&jsonMember(&v, "requestId"));
            r.resizeId = jsonString(&jsonMember(&v, "resizeId"));
            r.monitor = jsonString(&jsonMember(&v, "monitor"));
            r.width = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&v, "width"), 0));
            r.height = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&v, "height"), 0));
            r.epoch = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&v, "epoch"), 0));
            if (r.requestId.empty()) throw std::runtime_error("initial_viewport_invalid");
            return r;
        };
        // The tracks request that the bridge is expected to find answered. Its request id
        // "initial-profile", its resize id equal to the session id and its topology epoch 1 are
        // repeated in kTracksResult; the two have to be changed together.
        auto tracksOf = [](const Json& start) {
            NativeTrackResize t;
            t.sessionId = jsonString(&jsonMember(&start, "sessionId"));
            t.requestId = "initial-profile";
            t.resizeId = t.sessionId;
            t.topologyEpoch = 1;
            t.fps = 60;
            t.tracks.push_back({"0", 1280, 720, 0, 0, 1});
            return t;
        };
        s.parseInitialProfileTracks = tracksOf;
        s.initialSourceTrackResize = tracksOf;
        // Agrees as soon as the worker's answer carries a command object; it does not compare
        // sizes or ids. A case that wants a refusal has to break something the bridge checks
        // itself, such as the answer's type, its native stage or the reported targets.
        s.checkInitialViewportReply = [](const Json&, const Json& command, const DisplayState&, const StreamResize&) {
            return command.isObject();
        };
        s.profileTracksMatchState = [](const Json&, const Json& command, const DisplayState&, const NativeTrackResize&) {
            return command.isObject();
        };
        s.satisfiesTracks = [](const DisplayState&, const NativeTrackResize&, bool) { return true; };
        // The count is used up before anything is compared, so a check that would fail on the
        // process id or the device still takes one off. A check that holds needs the service's
        // process id and the device named by the state it is given.
        s.nativeStateConfirmsLease = [this](const Json& state, const DisplayState&, const NativeTrackResize&,
                                            std::uint32_t pid, const std::string& device) {
            if (leaseConfirmations.fetch_sub(1) <= 0) return false;
            return pid == kLaunchExchangeServicePid && device == jsonString(&jsonMember(&state, "deviceInstanceId"));
        };
        // Yields a maintenance record just for an answer marked "unchanged". The session and the
        // signature come from the bridge and the two numbers from the message, so the test can
        // tell them apart in the kept record: stage 2, reason 17 and signature "sig-1".
        s.parseWorkerInitialResult = [](const Json& message, std::uint32_t windowsSession, const std::string& signature,
                                        const Json&, const Json&) -> std::optional<NativeMaintenanceRecord> {
            if (!jsonBool(&jsonMember(&message, "unchanged"), false)) return std::nullopt;
            return NativeMaintenanceRecord{windowsSession, signature,
                                           static_cast<std::uint32_t>(jsonNumber(&jsonMember(&message, "nativeStage"), 0)),
                                           static_cast<std::uint32_t>(jsonNumber(&jsonMember(&message, "nativeReason"), 0))};
        };
        // A placeholder: LaunchRig::make() sets this callback once more from its own knob after
        // fill() has run.
        n.console.hasQemuConsole = [] { return false; };

        // From here on come the proofs behind a launch record. They fit together: the current
        // process, the process the service manager reports and the process that owns the lease
        // have the same id, and the service's executable is the image of both the service and the
        // worker.
        id.currentProcessId = [] { return kLaunchExchangeServicePid; };
        // The refusal sets error 5 and gives no handle. The failure test expects this same 5 in
        // the logged stage record, so it follows the error from the failed call into the log.
        id.serviceControl.openManager = [this](std::uint32_t access, std::uint32_t& error) -> ScHandle {
            note("openManager " + std::to_string(access));
            if (!openManager) {
                error = 5;
                return nullptr;
            }
            return std::make_shared<int>(1);
        };
        // The handles are mere non-null pointers that later callbacks ignore. The service name and
        // the requested access go into the note, because a test counts the exact text to see that
        // the service was opened one time per launch.
        id.serviceControl.openService = [this](const ScHandle&, const std::u16string& name, std::uint32_t access,
                                               std::uint32_t&) -> ScHandle {
            note("openService " + toUtf8(name) + " " + std::to_string(access));
            return std::make_shared<int>(2);
        };
        id.serviceControl.queryStatus = [](const ScHandle&, ServiceStatusProcess& status, std::uint32_t&) {
            status.processId = kLaunchExchangeServicePid;
            status.currentState = kServiceRunning;
            return true;
        };
        // The command line has the executable in quotes and an argument behind it, as a path with
        // spaces needs. Whoever compares it with a process image first has to take the quoted part
        // out.
        id.serviceExecutable.queryConfig = [](const ScHandle&) {
            return std::optional<ServiceConfig>(
                ServiceConfig{16, u"LocalSystem", u"\"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe\" --service"});
        };
        id.serviceExecutable.programFilesDirectory = [] { return std::u16string(u"C:\\Program Files"); };
        id.serviceExecutable.isTrustedSystemPath = [](const std::u16string&) { return true; };
        id.runsAsLocalSystem = [] { return true; };
        // The same path as in the command line above, without quotes and argument. Both image
        // checks accept just this text, so editing one of the two spellings makes the comparison
        // of service and process fail.
        const std::u16string image = u"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe";
        id.selfImageMatches = [image](const std::u16string& path) { return path == image; };
        id.processImageMatches = [image](std::uintptr_t process, const std::u16string& path) {
            return process == kWorkerProcess && path == image;
        };
        id.selfIdentity = [] { return NativeStreamProcessIdentity{kLaunchExchangeServicePid, 111}; };
        id.processIdentity = [](std::uintptr_t process) {
            return NativeStreamProcessIdentity{static_cast<std::uint32_t>(process), 222};
        };
        // The user's session and the worker's process get the same session number and the same
        // logon text, so they appear to belong to one logon. The third value differs, 1000 against
        // 1001, which keeps the two scopes distinguishable.
        const std::string logon(64, 'a');
        id.recoveryScopeForSession = [logon](std::uint32_t session) { return NativeRecoveryScope{session, logon, 1000, {}}; };
        id.processScope = [logon](std::uintptr_t, std::uint32_t session) {
            return std::optional<NativeRecoveryScope>(NativeRecoveryScope{session, logon, 1001, {}});
        };
        // Looks up the knob at each call and notes it. With workerRunning off, the failure test
        // expects the session to end at stage 6 without a save, so the worker has to be checked
        // before the record is written.
        id.processRunning = [this](std::uintptr_t) {
            note("processRunning");
            return workerRunning;
        };
    }
};

// What the fake worker does: after reading a message of `onType`, each step either sends a text
// or reads one frame (the service's reply to a request).
struct WorkerStep {
    // A send step writes its text as a text frame, a sendBinary step writes the same characters as
    // a binary frame, and a read step takes one frame from the service. After the session start
    // just the two sending kinds are carried out.
    enum Kind { send, sendBinary, read } kind;
    std::string text;
};
using WorkerScript = std::vector<std::pair<std::string, std::vector<WorkerStep>>>;

WorkerStep send(std::string text) { return {WorkerStep::send, std::move(text)}; }
WorkerStep readReply() { return {WorkerStep::read, ""}; }

// Records every text the worker receives. On the session start (or when nothing more comes) it
// sends a text that does not parse, so that the session thread ends through its exception path
// and logs the stage it reached.
struct RecordingWorker {
    // Guards the received texts: the worker's thread adds to them while the test's thread may poll
    // types(), as the stop test does.
    std::mutex mutex;
    std::vector<std::string> received;

    // The returned plan keeps a copy of the script but a pointer to this recorder, which therefore
    // has to live until the worker's thread has ended; the rig's destructor sees to that.
    FakeWorkerPlan plan(WorkerScript script) {
        FakeWorkerPlan p;
        p.process = kWorkerProcess;
        p.script = [this, script](ScriptedWorkerEnd& w) {
            for (;;) {
                // A reply that belongs to a read step is taken further down, so what arrives here
                // is a message the service sent of its own accord. A type without a script entry
                // is recorded and left unanswered, so an empty script gives a worker that stays
                // silent through an exchange.
                std::optional<std::string> text = w.readText(20000);
                if (!text) return;
                keep(*text);
                const std::string type = typeOf(*text);
                if (type == "session.start") {
                    // Set when an entry for the session start exists, even one without steps. Such
                    // a worker stays in a working session, while one without an entry sends the
                    // text that breaks it.
                    bool scripted = false;
                    for (const auto& [onType, steps] : script) {
                        if (onType != type) continue;
                        scripted = true;
                        for (const WorkerStep& step : steps) {
                            if (step.kind == WorkerStep::sendBinary)
                                w.sendBinary(std::vector<std::uint8_t>(step.text.begin(), step.text.end()));
                            else if (step.kind == WorkerStep::send)
                                w.sendText(step.text);
                        }
                    }
                    // An opening brace alone is not JSON, so the session thread's parser throws.
                    // The failure record then names stage 7, and the tests read this as proof that
                    // the launch got as far as the session start.
                    if (!scripted) w.sendText("{");
                    // Stay until the service ends the session.
                    while (std::optional<std::string> more = w.readText(20000)) keep(*more);
                    return;
                }
                // Told to stop during an exchange: leave, which fails the exchange at once.
                if (type == "session.stop") return;
                // The steps run in order and in step with the service: a read step waits for the
                // reply before the next answer is sent. When no reply comes, nothing is recorded
                // and the script goes on, so the missing reply shows as a shorter list of received
                // types.
                for (const auto& [onType, steps] : script) {
                    if (onType != type) continue;
                    for (const WorkerStep& step : steps) {
                        if (step.kind == WorkerStep::send) {
                            w.sendText(step.text);
                        } else if (step.kind == WorkerStep::sendBinary) {
                            w.sendBinary(std::vector<std::uint8_t>(step.text.begin(), step.text.end()));
                        } else if (std::optional<std::string> reply = w.readText(20000)) {
                            keep(*reply);
                        }
                    }
                }
            }
        };
        return p;
    }
    void keep(const std::string& text) {
        std::lock_guard lock(mutex);
        received.push_back(text);
    }
    // Works out the types under the lock from the texts recorded so far, so a poll sees a
    // consistent list while the worker may still be receiving.
    std::vector<std::string> types() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const std::string& t : received) out.push_back(typeOf(t));
        return out;
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex);
        return received;
    }
};

// These pieces begin with a comma because they are put behind the members that
// testing::sessionStart already wrote, and several can be joined. The ids s1, q1, r1 and the epoch
// 1 have to match what initialResult answers.
const char* kViewport =
    ",\"resizeProtocol\":\"epoch-v1\",\"monitor\":\"0\",\"initialViewport\":{\"sessionId\":\"s1\",\"requestId\":\"q1\","
    "\"resizeId\":\"r1\",\"monitor\":\"0\",\"width\":1280,\"height\":720,\"fps\":60,\"epoch\":1}";
const char* kProfile = ",\"consoleProfile\":{\"protocol\":\"console-profile-v1\"}";
const char* kTracks = ",\"mediaProtocol\":\"tracks-v1\",\"tunnelUrl\":\"wss://relay.test/t\"";
const char* kProfileTracks = ",\"streamProfileTracksProtocol\":\"group-v1\"";

// A worker's answer to kViewport's request, with the same ids and epoch. The command inside it is
// what the worker should get back as its session start; its "prepared" member is absent from the
// client's start, so finding it proves that this command was used and not the received one.
std::string initialResult(bool ok, const std::string& extra = "") {
    return std::string("{\"type\":\"worker.initial.result\",\"sessionId\":\"s1\",\"requestId\":\"q1\",\"resizeId\":\"r1\","
                       "\"epoch\":1,\"ok\":") +
           (ok ? "true" : "false") +
           ",\"desktopAvailable\":true,\"nativeStage\":0,\"nativeError\":0,\"display\":{\"width\":1280,\"height\":720},"
           "\"command\":{\"type\":\"session.start\",\"sessionId\":\"s1\",\"prepared\":true}" +
           extra + "}";
}

// Has exactly nine members: the type, three ids, the epoch, two flags, the display and the
// command. One failure case adds a tenth and expects a refusal, so a further member here would
// also break the cases that need this answer to be accepted.
const std::string kTracksResult =
    "{\"type\":\"worker.initial.tracks.result\",\"sessionId\":\"s1\",\"requestId\":\"initial-profile\","
    "\"resizeId\":\"s1\",\"topologyEpoch\":1,\"ok\":true,\"desktopAvailable\":true,"
    "\"display\":{\"width\":1280,\"height\":720},\"command\":{\"type\":\"session.start\",\"sessionId\":\"s1\","
    "\"tracksPrepared\":true}}";

// A bridge over the harness with the fake native machine, a platform clock that can run
// behind the pipes' clock (to bring a worker deadline close), and a worker that records.
struct LaunchRig {
    // The harness is declared before the two recorders and is therefore destroyed after them. Its
    // workers may still be using the recorders at that time, which is why the destructor joins
    // them before any member goes.
    BridgeHarness h;
    FakeNativeMachine native;
    RecordingWorker worker;
    // Copied by make(), so it has to be set before. Putting the session's clock behind brings the
    // deadlines it works out nearer on the pipes' clock, so a long deadline can be tested in a
    // fraction of a second.
    std::int64_t clockBehindMs = 0;
    // Moves the platform clock (the session's) ahead of the pipes' while the session runs.
    std::atomic<std::int64_t> clockAheadMs{0};
    // Also copied by make(). It limits one pipe read; the test of the silent worker lowers it to
    // 100 ms to show that an exchange waits for the worker's deadline instead.
    std::int64_t readTimeoutMs = 10000;
    bool qemuConsole = false;
    bool consoleActive = true;
    // Runs after the native fake has filled the neighbours, so what it sets wins, and it can wrap
    // a callback that is already there. The QEMU console is the exception, because make() sets
    // that after it.
    std::function<void(BridgeNeighbours&)> adjust;  // last changes to the neighbours

    // The worker scripts record into members of this rig: they end before it does.
    ~LaunchRig() { h.workers.joinAll(); }

    // The order matters: the harness's defaults come first, then the native fake, then the case's
    // own changes, then the QEMU console. The knobs of the rig that are copied here have to be set
    // by now; the clock's lead is read live and may change during the session.
    std::unique_ptr<ServiceBridge> make() {
        BridgePlatform p = h.platform();
        const bool active = consoleActive;
        // Windows session 7 is the one that counts as the active console session, and only while
        // consoleActive was set. The receipts and the display cache tickets in the tests use the
        // same number.
        p.isActiveConsoleUserSession = [active](std::uint32_t id) { return active && id == 7; };
        p.timings.readTimeoutMs = readTimeoutMs;
        const std::int64_t behindNs = clockBehindMs * 1000000;
        // The lag is fixed here, but the lead is read at each call, so a worker script can push
        // the session's time forward while it runs. An addition of 1000 to clockAheadMs moves this
        // clock by 1 000 000 000 ns; the pipes' own clock is not affected.
        p.steadyNs = [this, behindNs] { return steadyNanoseconds() - behindNs + clockAheadMs.load() * 1000000; };
        BridgeNeighbours n = h.neighbours();
        native.fill(n, p.launchIdentity);
        if (adjust) adjust(n);
        const bool qemu = qemuConsole;
        n.console.hasQemuConsole = [qemu] { return qemu; };
        return std::make_unique<ServiceBridge>(std::move(p), std::move(n));
    }

    // Starts the session and waits until its thread has logged the outcome.
    bool run(ServiceBridge& bridge, const Json& start) {
        bridge.start(start, h.client.sink());
        return h.events.waitFor(260, 30000);
    }

    // The stage record of the failure; its error is the Windows error of a failed Windows call.
    std::optional<std::int64_t> failedStage() {
        const std::optional<RecordedEvent> failure = failureRecord();
        return failure ? std::optional<std::int64_t>(valueOf(*failure, "stage")) : std::nullopt;
    }
    // Refused or failed worker reports are logged under the same event with larger stages: a
    // native stage 4 as 104, a stream failure at stage 3 as 203, a native reason 17 as 317. The
    // limit of 50 skips those and leaves the record of the launch step that ended the session.
    std::optional<RecordedEvent> failureRecord() {
        for (const auto& e : h.events.find(200))
            if (valueOf(e, "ok") == 0 && valueOf(e, "stage") < 50) return e;
        return std::nullopt;
    }
};

// The exact bytes of a launch request, taking the deadline the request carried.
void expectLaunchRequest(const std::string& text, const std::string& type, const Json& start) {
    const Json parsed = parseControlJson(text);
    const double deadline = jsonNumber(&jsonMember(&parsed, "workerDeadlineMs"), -1);
    // The deadline has to lie ahead on the pipes' clock even though the session is over by now;
    // that holds because the session ended long before its time ran out.
    EXPECT_GT(deadline, static_cast<double>(steadyMilliseconds()));
    EXPECT_EQ(text, launchRequestText(type, start, static_cast<std::int64_t>(deadline)));
}

// Each case runs a full launch and compares the complete list of messages the worker got, so an
// exchange that should have been skipped shows up just as a missing one does.
TEST(LaunchExchange, SequencesFollowTheSessionFlags) {
    struct Case {
        const char* name;
        std::string extraStart;
        bool qemuConsole;
        WorkerScript script;
        std::vector<std::string> received;  // message types the worker gets, in order
        std::string requestType;            // the launch request whose bytes are checked
        std::string sessionStartHas;        // a part of the session start the worker gets
        bool sessionStartIsReceived;        // the session start is the session.start as received
        bool leaseAndRecord;
    };
    // The cases differ in where the session start comes from. A plain session passes the client's
    // text on unchanged, tracks without a console profile gain a worker deadline, a prepared
    // viewport or prepared tracks replace it with the worker's command, and a console profile adds
    // the digest. With a QEMU console a display v2 start goes first, and the client's text follows
    // unchanged unless an initial viewport was prepared.
    const Case cases[] = {
        {"plain session", "", false, {}, {"session.start"}, "", "\"width\":1920", true, false},
        {"tracks without profile tracks", kTracks, false, {}, {"session.start"}, "", "\"workerDeadlineMs\":", false, false},
        {"initial viewport", kViewport, false,
         {{"worker.initial.prepare",
           {send("{\"type\":\"worker.native.resize.apply\",\"sessionId\":\"s1\"}"), readReply(), send(initialResult(true))}}},
         {"worker.initial.prepare", "worker.native.resize.apply.result", "session.start"}, "worker.initial.prepare",
         "\"prepared\":true", false, false},
        {"console profile", kProfile, false, {}, {"session.start"}, "", "\"profileLaunchSha256\":\"" + std::string(kDigest),
         false, true},
        {"stream profile tracks", std::string(kProfile) + kTracks + kProfileTracks, false,
         {{"worker.initial.tracks.prepare",
           {send("{\"type\":\"worker.stream.failure\",\"sessionId\":\"s1\",\"stage\":3,\"error\":7}"),
            send(kTracksResult)}}},
         {"worker.initial.tracks.prepare", "session.start"}, "worker.initial.tracks.prepare", "\"tracksPrepared\":true",
         false, true},
        {"stream profile tracks whose change the service answers", std::string(kProfile) + kTracks + kProfileTracks,
         false,
         {{"worker.initial.tracks.prepare",
           {send("{\"type\":\"worker.native.tracks.resize.prepare\",\"sessionId\":\"s1\"}"), readReply(),
            send(kTracksResult)}}},
         {"worker.initial.tracks.prepare", "worker.native.tracks.resize.prepare.result", "session.start"},
         "worker.initial.tracks.prepare", "\"tracksPrepared\":true", false, true},
        {"QEMU console display v2 start", "", true,
         {{"worker.v2.start",
           {send("{\"type\":\"worker.v2.display.size\",\"nonce\":\"n1\"}"), readReply(),
            send("{\"type\":\"worker.v2.started\",\"sessionId\":\"s1\",\"ok\":true,\"nativeStage\":0,\"nativeError\":0,"
                 "\"display\":{\"width\":1920,\"height\":1080},\"desktopAvailable\":true}")}}},
         {"worker.v2.start", "worker.v2.display.size.result", "session.start"}, "worker.v2.start", "\"width\":1920", true,
         false},
        {"QEMU console display v2 start in tracks mode", kTracks, true,
         {{"worker.v2.tracks.start", {send("{\"type\":\"worker.v2.tracks.started\",\"sessionId\":\"s1\",\"ok\":true}")}}},
         {"worker.v2.tracks.start", "session.start"}, "worker.v2.tracks.start", "\"tunnelUrl\"", true, false},
        {"QEMU console display v2 start with an initial viewport", kViewport, true,
         {{"worker.v2.start", {send(initialResult(true))}}}, {"worker.v2.start", "session.start"}, "worker.v2.start",
         "\"prepared\":true", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchRig rig;
        rig.qemuConsole = c.qemuConsole;
        // The plan has to be in place before the bridge starts a session, since the launch takes
        // the worker's behaviour from it.
        rig.h.workers.setPlan(rig.worker.plan(c.script));
        auto bridge = rig.make();
        const Json start = testing::sessionStart("s1", c.extraStart);
        ASSERT_TRUE(rig.run(*bridge, start));

        EXPECT_EQ(rig.worker.types(), c.received);
        const std::vector<std::string> texts = rig.worker.texts();
        // Asserted and not just expected, because the first and the last text are used below and
        // an empty list would have neither.
        ASSERT_EQ(texts.size(), c.received.size());
        // The launch request is the first thing a worker gets and the session start the last;
        // replies to its own requests lie between them.
        if (!c.requestType.empty()) expectLaunchRequest(texts.front(), c.requestType, start);
        const std::string& sessionStart = texts.back();
        EXPECT_NE(sessionStart.find(c.sessionStartHas), std::string::npos) << sessionStart;
        if (c.sessionStartIsReceived) {
            // The client's command has to reach the worker byte for byte when no exchange changed
            // it; a search for one member would not notice a reordered or lost one.
            EXPECT_EQ(sessionStart, serializeJson(&start));
        }
        // The session thread got as far as the session start, then failed on the worker's text.
        EXPECT_EQ(rig.failedStage(), std::optional<std::int64_t>(7));

        const std::vector<std::string> calls = rig.native.recorded();
        // Searches for the full noted text, so a lease asked for under another key or signature
        // counts as no lease.
        const bool leased = std::find(calls.begin(), calls.end(), "acquireLease s1 sig-1") != calls.end();
        EXPECT_EQ(leased, c.leaseAndRecord);
        if (c.leaseAndRecord) {
            const Json command = parseControlJson(sessionStart);
            // The operation has to be 64 lower-case hex digits and the same in the command and in
            // the receipt. This shared value is what ties the worker's session to its launch
            // record.
            const std::string operation = jsonString(&jsonMember(&command, "profileOperation"));
            EXPECT_EQ(operation.size(), 64u);
            EXPECT_EQ(operation.find_first_not_of("0123456789abcdef"), std::string::npos);
            ASSERT_EQ(rig.native.receipts.size(), 1u);
            // Each value has one origin in the fakes: the device comes from the native state,
            // session 7 from the rig, generation 9 from the lease and the worker's id from its
            // handle. A receipt that mixed up its sources would differ in one of them.
            const StreamLaunchReceipt& r = rig.native.receipts[0];
            EXPECT_EQ(r.sessionId, "s1");
            EXPECT_EQ(r.profileOperation, operation);
            EXPECT_EQ(r.deviceInstanceId, "DEV1");
            EXPECT_EQ(r.windowsSessionId, 7u);
            EXPECT_EQ(r.leaseGeneration, 9u);
            EXPECT_EQ(r.service.processId, kLaunchExchangeServicePid);
            EXPECT_EQ(r.worker.processId, static_cast<std::uint32_t>(kWorkerProcess));
            // The proof is built once per launch; a second opening of the service would mean that
            // a step was repeated.
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "openService ZorvaneHost 5"), 1);
        } else {
            EXPECT_TRUE(rig.native.receipts.empty());
        }
        bridge.reset();
    }
}

// A console profile whose worker ended before it reported its stop is handed to the deferred
// recovery under the identity of its launch receipt, the lease's device, even when the device
// seen at the session's start was another.
TEST(LaunchExchange, AnUnsettledProfileIsHandedOnWithTheIdentityOfItsReceipt) {
    LaunchRig rig;
    // The state names DEV0 at the first read and DEV1 afterwards, so the two possible identities
    // of the profile differ. A hand-over that used the device seen at the start would be noticed.
    rig.native.startDevice = "DEV0";
    rig.h.workers.setPlan(rig.worker.plan({}));
    auto bridge = rig.make();
    ASSERT_TRUE(rig.run(*bridge, testing::sessionStart("s1", kProfile)));
    // The bridge ends before the lists are read, so that whatever it still does at its end is in
    // them. The lock is taken only after that, because the callbacks need the same mutex and the
    // bridge could not finish while the test held it.
    bridge.reset();
    std::lock_guard lock(rig.native.mutex);
    ASSERT_EQ(rig.native.receipts.size(), 1u);
    const StreamLaunchReceipt& receipt = rig.native.receipts[0];
    EXPECT_EQ(receipt.deviceInstanceId, "DEV1");
    // Both ways are checked against the receipt: the attempted release, which the fake declines,
    // and the offer of a later recovery that follows. One key in each list also rules out a second
    // hand-over.
    for (const auto* keys : {&rig.native.released, &rig.native.offered}) {
        ASSERT_EQ(keys->size(), 1u);
        const StreamProfileKey& key = keys->front();
        EXPECT_EQ(key.sessionId, receipt.sessionId);
        EXPECT_EQ(key.profileOperation, receipt.profileOperation);
        EXPECT_EQ(key.deviceInstanceId, receipt.deviceInstanceId);
        EXPECT_EQ(key.windowsSessionId, receipt.windowsSessionId);
    }
}

TEST(LaunchExchange, StageEventsOfAcceptedAnswers) {
    {
        SCOPED_TRACE("initial tracks accepted; the worker's stream failure is logged and skipped");
        LaunchRig rig;
        rig.h.workers.setPlan(rig.worker.plan(
            {{"worker.initial.tracks.prepare",
              {send("{\"type\":\"worker.stream.failure\",\"sessionId\":\"s1\",\"stage\":3,\"error\":7}"),
               send(kTracksResult)}}}));
        auto bridge = rig.make();
        ASSERT_TRUE(rig.run(*bridge, testing::sessionStart("s1", std::string(kProfile) + kTracks + kProfileTracks)));
        // Stage 15 is the tracks preparation. Exactly one successful record may exist for it,
        // although the worker sent a stream failure first, so that report neither ended the
        // exchange nor stood in for its result.
        const auto accepted = rig.h.events.find(200, 15);
        ASSERT_EQ(accepted.size(), 1u);
        EXPECT_EQ(valueOf(accepted[0], "ok"), 1);
        EXPECT_EQ(valueOf(accepted[0], "error"), 0);
        // The worker reported stage 3 with error 7. The record adds 200 to the stage and keeps the
        // error, which sets the worker's own stages apart from those of the launch.
        const auto failure = rig.h.events.find(200, 203);
        ASSERT_EQ(failure.size(), 1u);
        EXPECT_EQ(valueOf(failure[0], "ok"), 0);
        EXPECT_EQ(valueOf(failure[0], "error"), 7);
    }
    {
        SCOPED_TRACE("display v2 start answered: its native stage and the display v2 record");
        LaunchRig rig;
        rig.qemuConsole = true;
        rig.h.workers.setPlan(rig.worker.plan(
            {{"worker.v2.start",
              {send("{\"type\":\"worker.v2.started\",\"sessionId\":\"s1\",\"ok\":true,\"nativeStage\":2,"
                    "\"nativeError\":0,\"foreignCount\":80,\"consoleRemoved\":true,\"display\":{}}")}}}));
        auto bridge = rig.make();
        ASSERT_TRUE(rig.run(*bridge, testing::sessionStart("s1")));
        // A native stage is logged with 100 added, so the 2 in the answer gives 102. It is logged
        // as a success here because the answer was accepted.
        const auto stageEvents = rig.h.events.find(200, 102);
        ASSERT_EQ(stageEvents.size(), 1u);
        EXPECT_EQ(valueOf(stageEvents[0], "ok"), 1);
        const auto record = rig.h.events.find(210);
        ASSERT_EQ(record.size(), 1u);
        EXPECT_EQ(valueOf(record[0], "stage"), 2);
        // The answer says 80 foreign monitors and the record holds 64, so the count is capped on
        // its way into the log.
        EXPECT_EQ(valueOf(record[0], "monitors"), 64);
        EXPECT_EQ(valueOf(record[0], "changed"), 1);
        // The empty display in the answer does no harm to a start without an initial viewport: the
        // session start still follows the display v2 start.
        EXPECT_EQ(rig.worker.types(), (std::vector<std::string>{"worker.v2.start", "session.start"}));
    }
}

// 12 000 line feeds: 24 KB as the broker sends them, 72 KB written again.
const std::string kOutgrowing = ",\"note\":\"" + [] {
    std::string lines;
    // The two characters backslash and n go into the text, not a real line feed, which a JSON
    // string may not contain. Parsing turns each pair into one line feed, and writing the command
    // again uses the longer six-character escape.
    for (int i = 0; i < 12000; ++i) lines += "\\n";
    return lines;
}() + "\"";

// Each case breaks the launch at one point and checks the reason, the stage and the messages up to
// that point. In these cases stage 3 stands for the display v2 start or the viewport, 15 for the
// tracks, 5 for the lease, 6 for the launch record and 7 for the session start.
TEST(LaunchExchange, FailuresEndTheSessionWithTheirReason) {
    struct Case {
        const char* name;
        std::string extraStart;
        bool qemuConsole;
        std::function<void(LaunchRig&)> setUp;
        WorkerScript script;
        std::string reason;             // what the client is told
        std::int64_t stage;             // the stage reached
        std::vector<std::string> received;
        std::vector<std::int64_t> alsoLogged;  // further "hostAction" 200 stages expected
    };
    // A refused display v2 start. The same stage 4 with error 50 is used twice: with
    // "stream-size-v2" in the client's start the reason becomes unsupported_display_mode, without
    // it worker_failed. The client's protocol thus decides whether the finer reason is told.
    auto v2Failed = [](int stage, int error) {
        return "{\"type\":\"worker.v2.started\",\"sessionId\":\"s1\",\"ok\":false,\"nativeStage\":" + std::to_string(stage) +
               ",\"nativeError\":" + std::to_string(error) + ",\"display\":{}}";
    };
    // An empty list of received types means that the launch ended before anything was written to
    // the worker. This holds for the lease and record failures of a plain console profile and for
    // texts too long for a frame, which have to be refused before the write and not cut short.
    const Case cases[] = {
        {"wrong answer to the initial viewport", kViewport, false, nullptr,
         {{"worker.initial.prepare", {send(v2Failed(0, 0))}}}, "worker_failed", 3, {"worker.initial.prepare"}, {}},
        {"initial viewport accepted with a non-zero native stage is refused", kViewport, false, nullptr,
         {{"worker.initial.prepare",
           {send("{\"type\":\"worker.initial.result\",\"sessionId\":\"s1\",\"requestId\":\"q1\",\"resizeId\":\"r1\","
                 "\"epoch\":1,\"ok\":true,\"nativeStage\":1,\"nativeError\":0}")}}},
         "worker_failed", 3, {"worker.initial.prepare"}, {}},
        {"binary frame during an exchange", kViewport, false, nullptr,
         {{"worker.initial.prepare", {{WorkerStep::sendBinary, "binary"}}}}, "worker_failed", 3,
         {"worker.initial.prepare"}, {}},
        {"refused initial viewport keeps a native maintenance record", kViewport, false, nullptr,
         {{"worker.initial.prepare",
           {send("{\"type\":\"worker.initial.result\",\"sessionId\":\"s1\",\"requestId\":\"q1\",\"resizeId\":\"r1\","
                 "\"epoch\":1,\"ok\":false,\"nativeStage\":2,\"nativeError\":9,\"nativeReason\":17,\"unchanged\":true}")}}},
         "host_maintenance", 3, {"worker.initial.prepare"}, {102, 317}},
        {"display v2 request with an empty reply", "", true, [](LaunchRig& r) { r.native.v2EmptyReply = true; },
         {{"worker.v2.start", {send("{\"type\":\"worker.v2.display.size\",\"nonce\":\"n1\"}")}}}, "worker_failed", 3,
         {"worker.v2.start"}, {}},
        {"display v2 refused for an unsupported mode", ",\"streamSizeProtocol\":\"stream-size-v2\"", true, nullptr,
         {{"worker.v2.start", {send(v2Failed(4, 50))}}}, "unsupported_display_mode", 3, {"worker.v2.start"}, {104}},
        {"display v2 refused otherwise", "", true, nullptr, {{"worker.v2.start", {send(v2Failed(4, 50))}}},
         "worker_failed", 3, {"worker.v2.start"}, {104}},
        {"initial tracks result with a tenth member",
         std::string(kProfile) + kTracks + kProfileTracks, false, nullptr,
         {{"worker.initial.tracks.prepare",
           {send(kTracksResult.substr(0, kTracksResult.size() - 1) + ",\"extra\":1}")}}},
         "worker_failed", 15, {"worker.initial.tracks.prepare"}, {}},
        {"initial tracks change request claimed without an answer", std::string(kProfile) + kTracks + kProfileTracks,
         false, [](LaunchRig& r) { r.native.tracksEmptyReply = true; },
         {{"worker.initial.tracks.prepare",
           {send("{\"type\":\"worker.native.tracks.resize.prepare\",\"sessionId\":\"s1\"}"), readReply(),
            send(kTracksResult)}}},
         "worker_failed", 15, {"worker.initial.tracks.prepare"}, {}},
        {"display v2 tracks start refused for an unsupported mode",
         std::string(kTracks) + ",\"streamSizeProtocol\":\"stream-size-v2\",\"topologyEpoch\":1", true, nullptr,
         {{"worker.v2.tracks.start",
           {send("{\"type\":\"worker.v2.tracks.started\",\"sessionId\":\"s1\",\"ok\":false,\"nativeStage\":4,"
                 "\"nativeError\":50}")}}},
         "unsupported_display_mode", 3, {"worker.v2.tracks.start"}, {104}},
        {"stream profile tracks whose lease the native state does not confirm", std::string(kProfile) + kTracks +
         kProfileTracks, false, [](LaunchRig& r) { r.native.leaseConfirmations = 1; },
         {{"worker.initial.tracks.prepare", {send(kTracksResult)}}}, "worker_failed", 5,
         {"worker.initial.tracks.prepare"}, {15}},
        {"display v2 initial viewport on a display of another size", kViewport, true,
         [](LaunchRig& r) { r.native.targetWidth = 1024; }, {{"worker.v2.start", {send(initialResult(true))}}},
         "worker_failed", 3, {"worker.v2.start"}, {100}},
        {"refused lease", kProfile, false, [](LaunchRig& r) { r.native.leaseGranted = false; }, {}, "worker_failed", 5, {},
         {}},
        {"service manager cannot be opened", kProfile, false, [](LaunchRig& r) { r.native.openManager = false; }, {},
         "worker_failed", 6, {}, {}},
        {"worker gone when the record is built", kProfile, false, [](LaunchRig& r) { r.native.workerRunning = false; },
         {}, "worker_failed", 6, {}, {}},
        {"record write failure", kProfile, false, [](LaunchRig& r) { r.native.saveDigest.reset(); }, {},
         "worker_failed", 6, {}, {}},
        // Written again, each line feed of the broker's text takes six bytes: more than the worker
        // takes in one frame, so nothing is written.
        {"a preparation that outgrows the worker's frame", std::string(kViewport) + kOutgrowing, false, nullptr, {},
         "worker_failed", 3, {}, {}},
        {"a session start that outgrows the worker's frame", kOutgrowing, false, nullptr, {}, "worker_failed", 7, {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchRig rig;
        rig.qemuConsole = c.qemuConsole;
        // Has to run before make(), since the rig copies some of its knobs there. Cases without a
        // setup leave the function empty, and calling an empty one would throw.
        if (c.setUp) c.setUp(rig);
        rig.h.workers.setPlan(rig.worker.plan(c.script));
        auto bridge = rig.make();
        ASSERT_TRUE(rig.run(*bridge, testing::sessionStart("s1", c.extraStart)));

        EXPECT_EQ(rig.worker.types(), c.received);
        EXPECT_EQ(rig.failedStage(), std::optional<std::int64_t>(c.stage));
        // Only the service manager's refusal (access denied, 5) is a failed Windows call.
        const std::int64_t windowsError = std::string(c.name) == "service manager cannot be opened" ? 5 : 0;
        if (const auto failure = rig.failureRecord()) {
            EXPECT_EQ(valueOf(*failure, "error"), windowsError);
        }
        const auto outcome = rig.h.events.find(260);
        ASSERT_EQ(outcome.size(), 1u);
        // Whatever step failed, the session ends through the same exception path and logs its
        // outcome once; the differences are in the stage and in the reason.
        EXPECT_EQ(valueOf(outcome[0], "cause"), kCauseException);
        const std::vector<std::string> texts = rig.h.client.texts();
        // The client gets one message about the failure and nothing else, so neither the exchange
        // nor the end of the session may report a second time.
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], "{\"type\":\"stream.unavailable\",\"sessionId\":\"s1\",\"reason\":\"" + c.reason + "\"}");
        // Refused answers that were understood leave their native stage in the log besides the
        // failed step: stage 2 gives 102, and its reason 17 gives 317. Each may appear once.
        for (std::int64_t stage : c.alsoLogged) EXPECT_EQ(rig.h.events.find(200, stage).size(), 1u) << stage;
        const std::vector<std::string> calls = rig.native.recorded();
        const bool saved = std::find(calls.begin(), calls.end(), "saveStreamProfileLaunch") != calls.end();
        // Of all the failures here just the failed write gets as far as saving. A refused lease, a
        // missing service manager and a worker that has ended all have to stop the launch before a
        // record is written.
        EXPECT_EQ(saved, std::string(c.name) == "record write failure");
        if (std::string(c.name).find("maintenance record") != std::string::npos) {
            const auto record = bridge->lastNativeMaintenanceRecord();
            // The record outlives the failed session inside the bridge and is read from there. Its
            // signature is the one of the native state, which lets it be matched with that state
            // later.
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->nativeStage, 2u);
            EXPECT_EQ(record->nativeReason, 17u);
            EXPECT_EQ(record->stateSignature, "sig-1");
        }
        bridge.reset();
    }
}

// While the worker lays the initial viewport out, its change requests are answered by the native
// display service for exactly the viewport the session start armed.
TEST(LaunchExchange, TheInitialViewportsChangeRequestsAreAnsweredForTheArmedViewport) {
    const std::string request = "{\"type\":\"worker.native.resize.prepare\",\"sessionId\":\"s1\"}";
    struct Case {
        const char* name;
        std::string reply;  // the native display service's; empty: claimed without an answer
        std::vector<std::string> received;
        std::int64_t stage;
    };
    const Case cases[] = {
        {"answered", "{\"type\":\"worker.native.resize.reply\"}",
         {"worker.initial.prepare", "worker.native.resize.reply", "session.start"}, 7},
        {"claimed without an answer", "", {"worker.initial.prepare"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchRig rig;
        std::mutex mutex;
        std::vector<std::optional<StreamResize>> authorized;
        rig.adjust = [&](BridgeNeighbours& n) {
            // With the plain handler removed, the request can only be answered by the one that
            // receives an authorization, so the test sees what the bridge authorizes.
            n.display.handleNativeViewportResize = nullptr;
            n.display.answerNativeViewportResize = [&](const Json& message, const NativeResizeAuthorization& a) {
                std::lock_guard lock(mutex);
                // Kept for a comparison after the session and not judged here, so that the test
                // can also count how often it was asked.
                authorized.push_back(a.request);
                EXPECT_EQ(typeOf(serializeJson(&message)), "worker.native.resize.prepare");
                EXPECT_TRUE(a.nativeEnabled);
                // The deadline is compared with the pipes' clock in milliseconds and has to lie
                // ahead, so the native change is given an end that has not passed already.
                EXPECT_GT(a.deadline, steadyMilliseconds());
                // The request is claimed in both cases. An empty reply then means that the service
                // could not answer, and the session has to fail at stage 3 instead of waiting for
                // the worker's result.
                return NativeChangeDispatch{true, c.reply};
            };
        };
        rig.h.workers.setPlan(rig.worker.plan(
            {{"worker.initial.prepare", {send(request), readReply(), send(initialResult(true))}}}));
        auto bridge = rig.make();
        ASSERT_TRUE(rig.run(*bridge, testing::sessionStart("s1", kViewport)));
        EXPECT_EQ(rig.worker.types(), c.received);
        EXPECT_EQ(rig.failedStage(), std::optional<std::int64_t>(c.stage));
        std::lock_guard lock(mutex);
        ASSERT_EQ(authorized.size(), 1u);
        // The ids, the monitor, the size and the epoch 1 come from kViewport. The 0 in front of
        // the epoch is the frame rate, which the fake viewport parser leaves unset.
        EXPECT_EQ(authorized[0], (std::optional<StreamResize>(StreamResize{"s1", "q1", "r1", "0", 1280, 720, 0, 1})));
        bridge.reset();
    }
}

TEST(LaunchExchange, SilentWorkerIsGivenUntilTheWorkerDeadline) {
    // The platform clock runs 89.4 s behind the pipes' clock, so the 90 s worker deadline that
    // start sets lies 600 ms ahead; the read time-out alone would end the wait after 100 ms.
    LaunchRig rig;
    rig.clockBehindMs = 89400;
    rig.readTimeoutMs = 100;
    // An empty script makes a worker that records the preparation and sends nothing, while its end
    // of the pipe stays open. The wait can then end by time alone.
    rig.h.workers.setPlan(rig.worker.plan({}));
    auto bridge = rig.make();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.run(*bridge, testing::sessionStart("s1", kViewport)));
    const auto waited = std::chrono::steady_clock::now() - began;
    // The lower bound lies well above the 100 ms read time-out, so the wait went on past a single
    // read, and somewhat below the 600 ms that remained. The upper bound is far below 90 s and
    // shows that the deadline was taken on the session's clock and turned into a pipe time.
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_EQ(rig.worker.types(), std::vector<std::string>{"worker.initial.prepare"});
    EXPECT_EQ(rig.failedStage(), std::optional<std::int64_t>(3));
    EXPECT_EQ(rig.h.client.texts(),
              std::vector<std::string>{"{\"type\":\"stream.unavailable\",\"sessionId\":\"s1\",\"reason\":\"worker_failed\"}"});
}

// Display requests are judged before a worker exists. A refused case has to end with no launch and
// one message to the client, and most refused cases differ from an admitted one in a single point.
TEST(LaunchExchange, StartRefusesDisplayRequestsTheHostCannotServe) {
    struct Case {
        const char* name;
        std::string extraStart;
        std::function<void(LaunchRig&)> setUp;
        bool admitted;
    };
    const std::string limits = ",\"viewportEncoderLimits\":{\"maxWidth\":1920,\"maxHeight\":1080}";
    // Profile tracks need all three parts: the console profile, the tracks protocol and the group
    // protocol. One case leaves out the profile and is refused.
    const std::string profileTracks = std::string(kProfile) + kTracks + kProfileTracks;
    const Case cases[] = {
        {"viewport encoder limits with an initial viewport", std::string(kViewport) + limits, nullptr, true},
        {"viewport encoder limits without an initial viewport", limits, nullptr, false},
        {"malformed viewport encoder limits", std::string(kViewport) + ",\"viewportEncoderLimits\":{\"maxWidth\":-1}",
         nullptr, false},
        {"console profile", kProfile, nullptr, true},
        {"console profile that does not validate", kProfile, [](LaunchRig& r) { r.native.consoleProfileValid = false; },
         false},
        {"console profile without native display mode", kProfile, [](LaunchRig& r) { r.native.nativeMode = false; },
         false},
        {"console profile without a native display service", kProfile,
         [](LaunchRig& r) { r.native.hasService = false; }, false},
        {"stream profile tracks", profileTracks, nullptr, true},
        {"stream profile tracks without a console profile", std::string(kTracks) + kProfileTracks, nullptr, false},
        {"stream profile tracks without the trial", profileTracks, [](LaunchRig& r) { r.native.trial = false; }, false},
        {"stream profile tracks while a reservation is held", profileTracks,
         [](LaunchRig& r) { r.native.reservation = true; }, false},
        {"stream profile tracks outside the active console session", profileTracks,
         [](LaunchRig& r) { r.consoleActive = false; }, false},
        {"initial viewport outside the active console session", kViewport,
         [](LaunchRig& r) { r.consoleActive = false; }, false},
        {"initial viewport", kViewport, nullptr, true},
        {"initial viewport in tracks mode", std::string(kViewport) + kTracks, nullptr, false},
        {"initial viewport without the epoch resize protocol",
         ",\"initialViewport\":{\"sessionId\":\"s1\",\"requestId\":\"q1\",\"resizeId\":\"r1\",\"width\":1280}", nullptr,
         false},
        {"initial viewport while a reservation is held", kViewport, [](LaunchRig& r) { r.native.reservation = true; },
         false},
        {"initial viewport the stream side refuses",
         ",\"resizeProtocol\":\"epoch-v1\",\"initialViewport\":{\"width\":1280}", nullptr, false},
        {"initial viewport without native display mode", kViewport, [](LaunchRig& r) { r.native.nativeMode = false; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchRig rig;
        if (c.setUp) c.setUp(rig);
        rig.h.workers.setPlan(rig.worker.plan({}));
        auto bridge = rig.make();
        bridge->start(testing::sessionStart("s1", c.extraStart), rig.h.client.sink());
        if (c.admitted) {
            // The worker is launched; the stop that follows ends whatever exchange it is in.
            for (int i = 0; i < 1000 && rig.h.workers.launches() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(rig.h.workers.launches(), 1);
            // Ends the session before the client's texts are read, so that texts sent during the
            // end are checked too. Some message may have been sent, just not the one that says the
            // display request was refused.
            bridge.reset();
            for (const std::string& text : rig.h.client.texts())
                EXPECT_EQ(text.find("virtual_display_required"), std::string::npos) << text;
        } else {
            // Checked without any wait: the refusal is decided and sent inside start(), before it
            // returns.
            EXPECT_EQ(rig.h.workers.launches(), 0);
            EXPECT_EQ(rig.h.client.texts(),
                      std::vector<std::string>{
                          "{\"type\":\"stream.unavailable\",\"sessionId\":\"s1\",\"reason\":\"virtual_display_required\"}"});
        }
        bridge.reset();
    }
}

// The decoder's limits take the place of the session's and are not combined with them, so 3840 by
// 2160 wins over 1920 by 1080 although it is larger. Without session limits the decoder's are
// ignored. Each side is held to at most 0x1FFFFFFF: 0x20000000 comes back as 0x1FFFFFFF, and
// 0x1FFFFFFF itself stays.
TEST(LaunchExchange, AppliedEncoderLimitsAreCapped) {
    struct Case {
        const char* name;
        ViewportEncoderLimits session;
        std::optional<ResizeDecoderLimits> decoder;
        ViewportEncoderLimits applied;
    };
    const Case cases[] = {
        {"no session limits", {}, ResizeDecoderLimits{3840, 2160, 0, 0}, {}},
        {"session limits without decoder limits", {1920, 1080, true}, std::nullopt, {1920, 1080, true}},
        {"decoder limits replace the session's", {1920, 1080, true}, ResizeDecoderLimits{3840, 2160, 0, 0},
         {3840, 2160, true}},
        {"at the cap", {1920, 1080, true}, ResizeDecoderLimits{0x1FFFFFFF, 0x1FFFFFFF, 0, 0},
         {0x1FFFFFFF, 0x1FFFFFFF, true}},
        {"beyond the cap", {1920, 1080, true}, ResizeDecoderLimits{0x20000000, 0x7FFFFFFF, 0, 0},
         {0x1FFFFFFF, 0x1FFFFFFF, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(appliedEncoderLimits(c.session, c.decoder), c.applied);
    }
}

TEST(LaunchExchange, StopDuringAnExchangeTellsTheClientNothing) {
    LaunchRig rig;
    rig.h.workers.setPlan(rig.worker.plan({}));
    auto bridge = rig.make();
    bridge->start(testing::sessionStart("s1", kViewport), rig.h.client.sink());
    // Waits until the worker has received the preparation, so that the stop certainly falls into
    // the exchange and not before the launch. The limit is about ten seconds.
    for (int i = 0; i < 1000 && rig.worker.types().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(rig.worker.types(), std::vector<std::string>{"worker.initial.prepare"});
    // The outcome is looked up directly afterwards, without a wait, so stop() has to return after
    // the session has logged its end.
    bridge->stop();
    const auto outcome = rig.h.events.find(260);
    ASSERT_EQ(outcome.size(), 1u);
    // The exchange fails because the worker leaves on the stop, so the cause is still the
    // exception. What separates this from a real failure is the ok value of 1 and the client's
    // empty list of texts.
    EXPECT_EQ(valueOf(outcome[0], "cause"), kCauseException);
    EXPECT_EQ(valueOf(outcome[0], "ok"), 1);  // a stop was asked for
    EXPECT_EQ(rig.failedStage(), std::optional<std::int64_t>(3));
    EXPECT_TRUE(rig.h.client.texts().empty());
    EXPECT_EQ(rig.worker.types(), (std::vector<std::string>{"worker.initial.prepare", "session.stop"}));
}

TEST(LaunchIdentityPlatform, ProvesThisProcessAndRefusesOtherImages) {
    const LaunchIdentityAccess access = platformLaunchIdentityAccess();
    // Checks that the callbacks exist before they are called, because an empty std::function would
    // throw and hide which one was missing.
    ASSERT_TRUE(access.currentProcessId && access.selfIdentity && access.selfImageMatches && access.runsAsLocalSystem);
    const NativeStreamProcessIdentity self = access.selfIdentity();
    EXPECT_NE(access.currentProcessId(), 0u);
    EXPECT_EQ(self.processId, access.currentProcessId());
    EXPECT_NE(self.creationTime, 0u);
    // The process that runs this test is not the installed host, so the image check has to say no
    // while its own id and creation time can be read.
    EXPECT_FALSE(access.selfImageMatches(u"C:\\Program Files\\Zorvane\\Host\\ZorvaneHost.exe"));
}

// The mode catalog raises its changed flag when an operation of its own ends; the service main
// loop takes it on a later pass and invalidates the display state. A flag raised before the
// session started must not void the display its start confirms when the loop happens to take
// it during the start's exchange; without a raised flag the start invalidates nothing.
TEST(LaunchExchange, ACatalogChangeRaisedBeforeTheStartDoesNotVoidItsInitialDisplay) {
    struct Case {
        const char* name;
        std::string extraStart;
        WorkerScript script;
    };
    const Case cases[] = {
        {"initial viewport", kViewport, {{"worker.initial.prepare", {send(initialResult(true))}}}},
        {"stream profile tracks", std::string(kProfile) + kTracks + kProfileTracks,
         {{"worker.initial.tracks.prepare", {send(kTracksResult)}}}},
    };
    for (const Case& c : cases) {
        for (const bool raised : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (raised ? ", raised" : ", not raised"));
            LaunchRig rig;
            // The flag is cleared by whoever takes it first: the bridge through catalogTakeChanged
            // or the imitated main loop through the parse callback. The test is about this order,
            // and the counter shows whether the loop found anything to take.
            std::atomic<bool> catalogChanged{raised};
            std::atomic<int> invalidations{0};
            // The callbacks are made before the bridge exists, so they reach it through this
            // pointer. It is set after make() and before the session starts, so the parse callback
            // finds it filled.
            std::atomic<ServiceBridge*> running{nullptr};
            rig.adjust = [&](BridgeNeighbours& n) {
                n.display.catalogGateEnter = [] { return std::make_shared<int>(1); };
                n.display.catalogTakeChanged = [&] { return catalogChanged.exchange(false); };
                // Copied before it is replaced; the new callback would otherwise have no way to
                // the fake's parser and would call itself.
                const auto parse = n.display.parseDisplayState;
                // Parsing the worker's display is a point that lies surely between the start and
                // the judgement of the answer. Invalidating there would void the display that is
                // about to be confirmed, if the start had left the flag raised.
                n.display.parseDisplayState = [&, parse](const Json& display) {
                    // The main loop's pass, between the start and the worker's answer.
                    if (catalogChanged.exchange(false)) {
                        ++invalidations;
                        running.load()->invalidateDisplayState();
                    }
                    return parse(display);
                };
            };
            rig.h.workers.setPlan(rig.worker.plan(c.script));
            auto bridge = rig.make();
            running = bridge.get();
            ASSERT_TRUE(rig.run(*bridge, testing::sessionStart("s1", c.extraStart)));
            EXPECT_EQ(rig.worker.types().back(), "session.start") << "the initial display was confirmed";
            EXPECT_EQ(rig.failedStage(), std::optional<std::int64_t>(7));
            // Zero in both variants, for different reasons: a raised flag was already taken by the
            // start, and a flag that was not raised had nothing to take.
            EXPECT_EQ(invalidations.load(), 0);
            EXPECT_FALSE(catalogChanged.load());
            bridge.reset();
        }
    }
}

TEST(LaunchExchange, MediaWaitsForTheStreamInfoThatConfirmsTheInitialViewport) {
    const std::string videoFrame = std::string(1, '\x01') + std::string(15, 'v');
    // Names the session and the size but not the request, the resize or the epoch of the viewport.
    // It is enough when a stream side says the message may pass, and not when nobody can judge it.
    const std::string streamInfo = "{\"type\":\"stream.info\",\"sessionId\":\"s1\",\"width\":1280,\"height\":720}";
    // The stream's description at the viewport, as the worker's stream writes it.
    const auto describedAt = [](int width) {
        return "{\"type\":\"stream.info\",\"codec\":\"h264\",\"sessionId\":\"s1\",\"requestId\":\"q1\",\"resizeId\":\"r1\",\"epoch\":1,"
               "\"width\":1280,\"height\":720,\"sourceWidth\":" +
               std::to_string(width) + ",\"sourceHeight\":720,\"fpsTarget\":0}";
    };
    // A marker of this test like the -2 in the table, chosen outside the answers used for the
    // stream side. It selects the setup in which the bridge gets the resize parsers and a ready
    // display and judges the description itself.
    constexpr int kBridgeJudges = -3;
    struct Case {
        const char* name;
        std::vector<WorkerStep> afterStart;
        int streamSideAnswer;  // what the stream side says of "stream.info"; -2: no stream side
        bool mediaForwarded;
        std::int64_t cause;  // when not forwarded
    };
    const Case cases[] = {
        {"media first", {{WorkerStep::sendBinary, videoFrame}}, 0, false, kCauseMediaBeforeViewportConfirmed},
        {"no stream side to judge the stream.info", {send(streamInfo), {WorkerStep::sendBinary, videoFrame}}, -2, false,
         kCauseMediaBeforeViewportConfirmed},
        {"stream.info let through", {send(streamInfo), {WorkerStep::sendBinary, videoFrame}}, 0, true, 0},
        // Without a stream side the bridge judges the description itself.
        {"the bridge takes the description at the viewport",
         {send(describedAt(1280)), {WorkerStep::sendBinary, videoFrame}}, kBridgeJudges, true, 0},
        {"the bridge refuses a description of another size",
         {send(describedAt(1024)), {WorkerStep::sendBinary, videoFrame}}, kBridgeJudges, false,
         kCauseWorkerMessageRejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchRig rig;
        // Three setups: the bridge judges the description with a display that is ready at 1280 by
        // 720, a stream side gives the answer from the table, or the neighbours stay as they are
        // and nobody can judge.
        if (c.streamSideAnswer == kBridgeJudges) {
            rig.adjust = [](BridgeNeighbours& n) {
                addResizeStreamAccess(n.stream);
                // The display the worker reported, ready at the viewport.
                n.display.parseDisplayState = [](const Json&) {
                    DisplayState d;
                    d.installed = d.deviceReady = d.activeDisplay = d.owned = 1;
                    d.width = 1280;
                    d.height = 720;
                    d.displayDeviceName = "\\\\.\\DISPLAY9";
                    d.monitors.push_back({"0", "\\\\.\\DISPLAY9", 0, 0, 1280, 720, true});
                    return d;
                };
            };
        } else if (c.streamSideAnswer != -2) {
            const int answer = c.streamSideAnswer;
            rig.adjust = [answer](BridgeNeighbours& n) {
                n.stream.handleWorkerResizeMessage = [answer](const Json&, std::int64_t&) { return answer; };
            };
        }
        // The session start has an entry here, so the worker sends the listed frames and not its
        // unparsable text. The session then goes on until the test stops it or the bridge refuses
        // something.
        rig.h.workers.setPlan(rig.worker.plan(
            {{"worker.initial.prepare", {send(initialResult(true))}}, {"session.start", c.afterStart}}));
        auto bridge = rig.make();
        bridge->start(testing::sessionStart("s1", kViewport), rig.h.client.sink());
        // A session whose media passes would not end by itself, so it is stopped once the frame
        // has arrived. The other cases have to end without help.
        if (c.mediaForwarded) {
            ASSERT_TRUE(rig.h.client.waitForBinary(1, 30000));
            EXPECT_TRUE(rig.h.client.waitForText("\"stream.info\""));
            bridge->stop();
        }
        ASSERT_TRUE(rig.h.events.waitFor(260, 30000));
        const auto outcome = rig.h.events.find(260);
        ASSERT_EQ(outcome.size(), 1u);
        if (c.mediaForwarded) {
            EXPECT_EQ(valueOf(outcome[0], "cause"), kCauseStop);
            EXPECT_EQ(rig.h.client.binaryCount(), 1u);
            continue;
        }
        EXPECT_EQ(valueOf(outcome[0], "cause"), c.cause);
        // The frame that came too early may not reach the client at all; holding it back and then
        // delivering it would fail here.
        EXPECT_EQ(rig.h.client.binaryCount(), 0u);
        EXPECT_EQ(rig.h.client.texts().back(),
                  "{\"type\":\"stream.unavailable\",\"sessionId\":\"s1\",\"reason\":\"worker_failed\"}");
    }
}


// ---- a session that outlives every deadline ----

std::string trackText(int id, int width, int height, int x, int epoch) {
    // One track as it stands in a request and in the worker's answer. Using the same text for both
    // keeps the two sides equal member for member.
    return "{\"id\":\"" + std::to_string(id) + "\",\"width\":" + std::to_string(width) + ",\"height\":" +
           std::to_string(height) + ",\"x\":" + std::to_string(x) + ",\"y\":0,\"epoch\":" + std::to_string(epoch) + "}";
}

// Two monitors of 1920 by 1080 side by side, the second starting at x 1920, both at track epoch 1.
const std::string kLongStartTracks = trackText(0, 1920, 1080, 0, 1) + "," + trackText(1, 1920, 1080, 1920, 1);
// The first track shrinks to 1280 by 720 and goes to epoch 2. The second keeps its size and its
// epoch and moves to x 1280, so that it still begins where the first one ends.
const std::string kLongNextTracks = trackText(0, 1280, 720, 0, 2) + "," + trackText(1, 1920, 1080, 1280, 1);
constexpr char kLongResizeId[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The fields that tie a request and its answer together. The client's message and the worker's
// result are both built with this, since an answer has to repeat the identity and the tracks it
// was asked for.
std::string trackFields(const std::string& requestId, const std::string& resizeId, int epoch, const std::string& tracks) {
    return "\"sessionId\":\"s1\",\"requestId\":\"" + requestId + "\",\"resizeId\":\"" + resizeId +
           "\",\"topologyEpoch\":" + std::to_string(epoch) + ",\"fps\":60,\"tracks\":[" + tracks + "]";
}

std::string tracksResizeResult(const std::string& requestId, const std::string& resizeId, int epoch,
                               const std::string& tracks, const DisplayState& display) {
    return "{\"type\":\"worker.tracks.resize.result\"," + trackFields(requestId, resizeId, epoch, tracks) +
           ",\"ok\":true,\"nativeStage\":0,\"nativeError\":0,\"profileStage\":0,\"desktopAvailable\":true,\"display\":" +
           displayStateJson(display) + "}";
}

// The first monitor carries firstEpoch and the others epoch 1, which fits both layouts above: 1
// and 1 at the start, 2 and 1 after the change. The ids are appended as ready text with a leading
// comma, and are empty for the first description, which answers no client request.
std::string tracksDescription(const DisplayState& d, int epoch, int firstEpoch, const std::string& ids) {
    std::string text = "{\"type\":\"stream.tracks.info\",\"sessionId\":\"s1\",\"codec\":\"h264\",\"topologyEpoch\":" +
                       std::to_string(epoch) + ",\"fpsTarget\":60,\"tracks\":[";
    for (std::size_t i = 0; i < d.monitors.size(); ++i) {
        const DisplayMonitor& m = d.monitors[i];
        text += std::string(i ? "," : "") + "{\"id\":\"" + m.id + "\",\"epoch\":" + std::to_string(i == 0 ? firstEpoch : 1) +
                ",\"width\":" + std::to_string(m.width) + ",\"height\":" + std::to_string(m.height) +
                ",\"sourceWidth\":" + std::to_string(m.width) + ",\"sourceHeight\":" + std::to_string(m.height) +
                ",\"left\":" + std::to_string(m.left) + ",\"top\":0,\"primary\":" + (m.primary ? "true" : "false") + "}";
    }
    return text + "]" + ids + "}";
}

// A display that is installed, ready and owned by the host, with one monitor of the given size.
// The size stands both in the state itself and in the monitor, so the two agree.
DisplayState viewportShown(std::uint32_t width, std::uint32_t height) {
    DisplayState d;
    d.installed = d.deviceReady = d.activeDisplay = d.owned = d.viewportProvisioning = 1;
    d.width = width;
    d.height = height;
    d.displayDeviceName = "\\\\.\\DISPLAY9";
    d.monitors.push_back({"0", "\\\\.\\DISPLAY9", 0, 0, width, height, true});
    return d;
}

// The client's resize and the worker's two answers share this text. The epoch 2 and the id q2 come
// after the epoch 1 and the id q1 that a session begins with.
const std::string kResizeIdentity = "\"sessionId\":\"s1\",\"requestId\":\"q2\",\"resizeId\":\"" +
                                    std::string(kLongResizeId) + "\",\"epoch\":2";
constexpr char kLongSession[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The text with every "s1" as the session id the case runs under.
std::string underSession(std::string text, const std::string& id) {
    for (std::size_t at = text.find("\"s1\""); at != std::string::npos; at = text.find("\"s1\"", at + id.size() + 2))
        text.replace(at + 1, 2, id);
    return text;
}

// 24 bytes that begin with 1. For a lossless batch the four characters TSL1 stand at bytes 12 to
// 15; the terminating zero of the literal is left out by copying exactly four.
std::vector<std::uint8_t> mediaVideoFrame(bool losslessBatch) {
    std::vector<std::uint8_t> frame(24, 'v');
    frame[0] = 1;
    if (losslessBatch) std::copy_n("TSL1", 4, frame.begin() + 12);
    return frame;
}

// The packet only points to the payload, so the payload has to live until packTrackPacket has
// written the bytes. The topology epoch is chosen by the caller, because frames sent after a
// layout change belong to the new layout.
std::vector<std::uint8_t> trackVideoPacket(std::uint32_t topologyEpoch, std::uint64_t timestamp, bool key) {
    const std::vector<std::uint8_t> payload(32, 0x42);
    TrackPacket packet;
    packet.kind = 1;
    packet.flags = key ? 1 : 0;
    packet.track = 0;
    packet.topologyEpoch = topologyEpoch;
    packet.trackEpoch = 1;
    packet.timestamp = timestamp;
    packet.payload = payload.data();
    packet.payloadLength = payload.size();
    std::vector<std::uint8_t> bytes;
    packTrackPacket(packet, bytes, false);
    return bytes;
}

// Each kind of healthy session lives on while its clock moves well past every deadline its start
// and its client's requests armed: each of those ends with the worker's answer it waits for, and
// the read and stall limits only watch for a worker gone quiet. The worker streams one video
// frame a second of the session's clock for 150 s after its last answer.
TEST(SessionDeadlines, EveryKindOfHealthySessionStreamsPastEveryDeadline) {
    const std::string plainInfo = "{\"type\":\"stream.info\",\"sessionId\":\"s1\",\"width\":1920,\"height\":1080}";
    const std::string tracksStart = std::string(kTracks) + ",\"mode\":\"stream\",\"topologyEpoch\":1,\"fps\":60,\"tracks\":[" +
                                    kLongStartTracks + "]";
    const std::string viewportDescription =
        "{\"type\":\"stream.info\",\"codec\":\"h264\",\"sessionId\":\"s1\",\"requestId\":\"q1\",\"resizeId\":\"r1\","
        "\"epoch\":1,\"width\":1280,\"height\":720,\"sourceWidth\":1280,\"sourceHeight\":720,\"fpsTarget\":0}";
    // Returns a setup function with the choice baked in, so one case can run with layout changes
    // served and another without them. The case with display v2 tracks calls it first and then
    // replaces a callback.
    auto tracksNeighbours = [](bool changes) {
        return [changes](BridgeNeighbours& n) {
            addTrackStreamAccess(n.stream);
            n.stream.trackLayoutChanges = changes;
        };
    };
    auto viewportNeighbours = [](BridgeNeighbours& n) {
        addResizeStreamAccess(n.stream);
        n.display.parseDisplayState = [](const Json&) { return viewportShown(1280, 720); };
    };
    enum class Client { none, lossless, resize, tracksResize };
    struct Case {
        const char* name;
        std::string extraStart;
        bool nativeMode;
        bool qemuConsole;
        std::function<void(BridgeNeighbours&)> adjust;
        WorkerScript exchange;              // the worker's answers before the session start
        std::vector<std::string> describe;  // its first description of the stream
        std::string described;              // how the client recognises it
        Client client;                      // the client's request once the stream is described
        std::string awaited;                // the request as the worker recognises it
        std::vector<std::string> answers;   // the worker's answers to it
        std::string confirmed;              // how the client recognises the last answer
        bool tracks;
    };
    const Case cases[] = {
        {"plain stream", "", false, false, nullptr, {}, {plainInfo}, "\"stream.info\"", Client::none, "", {}, "", false},
        {"lossless tiles", "", false, false, nullptr, {}, {plainInfo}, "\"stream.info\"", Client::lossless,
         "stream.lossless", {}, "", false},
        {"a resize of a single monitor", ",\"resizeProtocol\":\"epoch-v1\",\"monitor\":\"0\"", false, false,
         [](BridgeNeighbours& n) {
             addResizeStreamAccess(n.stream);
             n.display.parseDisplayState = nullptr;  // the bridge's own reader
         },
         {}, {plainInfo}, "\"stream.info\"", Client::resize,
         "stream.resize",
         {"{\"type\":\"worker.resize.result\"," + kResizeIdentity +
              ",\"ok\":true,\"nativeStage\":0,\"nativeError\":0,\"nativeReason\":0,\"consoleReturned\":false,"
              "\"profileStage\":0,\"desktopAvailable\":true,\"display\":" +
              displayStateJson(viewportShown(1920, 1080)) + "}",
          "{\"type\":\"stream.info\"," + kResizeIdentity +
              ",\"width\":1920,\"height\":1080,\"sourceWidth\":1920,\"sourceHeight\":1080,\"fpsTarget\":60}"},
         "\"sourceWidth\":1920", false},
        {"an initial viewport", kViewport, true, false, viewportNeighbours,
         {{"worker.initial.prepare", {send(initialResult(true))}}}, {viewportDescription}, "\"stream.info\"", Client::none,
         "", {}, "", false},
        {"display v2", "", true, true, nullptr,
         {{"worker.v2.start",
           {send("{\"type\":\"worker.v2.started\",\"sessionId\":\"s1\",\"ok\":true,\"nativeStage\":0,\"nativeError\":0,"
                 "\"display\":{\"width\":1920,\"height\":1080},\"desktopAvailable\":true}")}}},
         {plainInfo}, "\"stream.info\"", Client::none, "", {}, "", false},
        {"a console profile", kProfile, true, false, nullptr, {}, {plainInfo}, "\"stream.info\"", Client::none, "", {}, "",
         false},
        {"display v2 tracks", tracksStart, true, true,
         [tracksNeighbours](BridgeNeighbours& n) {
             tracksNeighbours(true)(n);
             n.display.parseTracksStarted = [](const Json& message, const std::string& sessionId) {
                 TracksStarted t;
                 t.valid = jsonString(&jsonMember(&message, "type")) == "worker.v2.tracks.started" &&
                           jsonString(&jsonMember(&message, "sessionId")) == sessionId;
                 t.ok = t.desktopAvailable = true;
                 t.display = twoOwnedMonitorsShown(1920, 1080);
                 return t;
             };
         },
         {{"worker.v2.tracks.start", {send("{\"type\":\"worker.v2.tracks.started\",\"sessionId\":\"s1\",\"ok\":true}")}}},
         {tracksDescription(twoOwnedMonitorsShown(1920, 1080), 1, 1, "")}, "stream.tracks.info", Client::none, "", {}, "", true},
        {"tracks where the host serves no layout change", tracksStart, false, false, tracksNeighbours(false), {},
         {tracksDescription(twoOwnedMonitorsShown(1920, 1080), 1, 1, "")}, "stream.tracks.info", Client::none, "", {}, "", true},
        {"tracks with layout changes", tracksStart, true, false, tracksNeighbours(true), {},
         {tracksResizeResult("initial-source", "s1", 1, kLongStartTracks, twoOwnedMonitorsShown(1920, 1080)),
          tracksDescription(twoOwnedMonitorsShown(1920, 1080), 1, 1, "")},
         "stream.tracks.info", Client::none, "", {}, "", true},
        {"a layout change of tracks", tracksStart, true, false, tracksNeighbours(true), {},
         {tracksResizeResult("initial-source", "s1", 1, kLongStartTracks, twoOwnedMonitorsShown(1920, 1080)),
          tracksDescription(twoOwnedMonitorsShown(1920, 1080), 1, 1, "")},
         "stream.tracks.info", Client::tracksResize, "stream.tracks.resize",
         {tracksResizeResult("r-2", kLongResizeId, 2, kLongNextTracks, twoOwnedMonitorsShown(1280, 720)),
          tracksDescription(twoOwnedMonitorsShown(1280, 720), 2, 2,
                            ",\"requestId\":\"r-2\",\"resizeId\":\"" + std::string(kLongResizeId) + "\"")},
         "\"topologyEpoch\":2", true},
    };
    // 150 seconds of the session's clock lie beyond the 90 s worker deadline of the start and
    // beyond the 120 s in which the next test lets a resize deadline pass. A deadline left armed
    // after its answer would therefore end the session within the loop.
    constexpr int kSeconds = 150;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = kLongSession;
        auto under = [&id](const std::string& text) { return underSession(text, id); };
        std::atomic<bool> go{false};  // outlives the rig, whose end waits for the worker
        LaunchRig rig;
        rig.native.nativeMode = c.nativeMode;
        rig.qemuConsole = c.qemuConsole;
        rig.adjust = c.adjust;
        FakeWorkerPlan plan;
        plan.process = kWorkerProcess;
        // Unlike the recording worker, this one plays a whole healthy session: it answers the
        // exchanges, describes the stream, sends a first frame, answers the client's request,
        // streams through the simulated time and confirms the stop.
        plan.script = [&](ScriptedWorkerEnd& w) {
            for (;;) {
                const std::optional<std::string> text = w.readText(20000);
                if (!text) return;
                const std::string type = typeOf(*text);
                if (type == "session.start") break;
                for (const auto& [onType, steps] : c.exchange) {
                    if (onType != type) continue;
                    for (const WorkerStep& step : steps) {
                        if (step.kind == WorkerStep::send) w.sendText(under(step.text));
                        // Takes the reply off the pipe without recording it; these sessions are
                        // judged by what the client sees.
                        if (step.kind == WorkerStep::read) w.readText(20000);
                    }
                }
            }
            for (const std::string& text : c.describe) w.sendText(under(text));
            w.sendBinary(c.tracks ? trackVideoPacket(1, 1, true) : mediaVideoFrame(false));
            if (!c.awaited.empty()) {
                // Waits for the client's request itself and passes over other messages that may
                // come first. The answers are sent right away, before the clock is moved.
                if (!w.readUntil(c.awaited, 20000)) return;
                for (const std::string& text : c.answers) w.sendText(under(text));
            }
            // The clock may jump only after the test has seen the client's request answered.
            // Otherwise the simulated minutes could run out a deadline that the answer was about
            // to end, and the test would fail without a cause in the bridge.
            if (!testing::eventually([&] { return go.load(); }, std::chrono::seconds(20))) return;
            // After a layout change the frames have to name topology epoch 2; the other cases keep
            // the epoch they started with.
            const std::uint32_t epoch = c.client == Client::tracksResize ? 2 : 1;
            for (int second = 1; second <= kSeconds; ++second) {
                // One second forward, then one frame, so the limits that watch for a silent worker
                // are met each time while the fixed deadlines come nearer. Moving the whole 150
                // seconds in one step would look like a worker gone quiet.
                rig.clockAheadMs += 1000;
                const std::uint64_t pts = static_cast<std::uint64_t>(second) * 1000000;
                // For second 3 the timestamp is 3 000 000. Tracks get a key frame at the first
                // second; a lossless client gets the marked batch at even seconds and ordinary
                // frames between. A failed write means that the session has ended, so the worker
                // leaves.
                if (!w.sendBinary(c.tracks ? trackVideoPacket(epoch, pts, second == 1)
                                           : mediaVideoFrame(c.client == Client::lossless && second % 2 == 0)))
                    return;
            }
            // A harmless message with a text the client can recognise. It is the last thing sent,
            // so seeing it proves that the session was still forwarding after the whole time.
            w.sendText(under(std::string("{\"type\":\"") + (c.tracks ? "stream.tracks.stats" : "stream.stats") +
                             "\",\"sessionId\":\"s1\",\"mark\":\"past every deadline\"}"));
            if (!w.readUntil("session.stop", 20000)) return;
            // Confirms the stop as a worker does that has put everything back. A profile is
            // reported as required just for the console profile case, which is the one case here
            // that starts with exactly that text.
            w.sendText(under("{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\",\"profileRequired\":" +
                             std::string(c.extraStart == kProfile ? "true" : "false") + ",\"profileRestored\":true}"));
            // Leaves the pipe open for up to two seconds more, so that the service can read the
            // confirmation and close its side first.
            w.readText(2000);
        };
        rig.h.workers.setPlan(plan);
        auto bridge = rig.make();
        // A tracks session talks to its client through the relay, the others through the client's
        // sink; the checks below use one call for both.
        auto seen = [&](const std::string& part) {
            return c.tracks ? rig.h.trackRelay->waitForText(part, 20000) : rig.h.client.waitForText(part, 20000);
        };
        bridge->start(testing::sessionStart(id, under(c.extraStart)), rig.h.client.sink());
        ASSERT_TRUE(seen(c.described));
        switch (c.client) {
        case Client::none:
            break;
        case Client::lossless:
            bridge->forwardControl(parseControlJson(
                under("{\"type\":\"stream.lossless\",\"protocol\":\"tiles-v1\",\"sessionId\":\"s1\"}")));
            break;
        case Client::resize:
            // Stores a fresh display of 1280 by 720 for Windows session 7, so that the change to
            // 1920 by 1080 has a known display to start from. The ticket is taken right before it
            // is used.
            ASSERT_TRUE(bridge->displayCache().store(bridge->displayCache().ticket(7, {}), viewportShown(1280, 720),
                                                     steadyNanoseconds(), true, false));
            bridge->forwardControl(parseControlJson(under("{\"type\":\"stream.resize\"," + kResizeIdentity +
                                                          ",\"monitor\":\"0\",\"width\":1920,\"height\":1080,\"fps\":60}")));
            break;
        case Client::tracksResize:
            // A tracks client's messages arrive through the relay's callback. It has to be set by
            // now, and calling an empty one would throw, so it is asserted.
            ASSERT_TRUE(rig.h.trackRelay->callbacks.clientMessage);
            rig.h.trackRelay->callbacks.clientMessage(parseControlJson(
                under("{\"type\":\"stream.tracks.resize\"," + trackFields("r-2", kLongResizeId, 2, kLongNextTracks) + "}")));
            break;
        }
        if (!c.confirmed.empty()) {
            // Expected and not asserted, so that a missing answer still lets the worker go on
            // below and the case is followed to its end.
            EXPECT_TRUE(seen(c.confirmed)) << "the client's request was answered";
        }
        go = true;
        EXPECT_TRUE(seen("past every deadline")) << "the session streamed to the end";
        EXPECT_TRUE(bridge->sessionActive());
        EXPECT_TRUE(rig.h.events.find(260).empty()) << "the session has not ended";
        // The worker sends one frame at the start and 150 in the loop. The check asks for at least
        // the 150, counted at the relay for tracks and at the client's sink otherwise.
        const std::size_t frames = c.tracks ? static_cast<std::size_t>(rig.h.trackRelay->frames.load())
                                            : rig.h.client.binaryCount();
        EXPECT_GE(frames, static_cast<std::size_t>(kSeconds));
        bridge->stopSession(id);
        ASSERT_TRUE(rig.h.events.waitFor(260, 30000));
        const std::int64_t cause = valueOf(rig.h.events.find(260)[0], "cause");
        // Both ends are right: the worker's confirmation and the stop that was asked for may each
        // be what closes the session, depending on which is noticed first.
        EXPECT_TRUE(cause == kCauseWorkerStopped || cause == kCauseStop) << cause;
        for (const std::string& text : rig.h.client.texts()) EXPECT_EQ(text.find("unavailable"), std::string::npos) << text;
        bridge.reset();
    }
}

// A deadline that passes ends the session and says which deadline it was: here a resize the
// worker never answers, while its picture still comes once a second of the session's clock.
TEST(SessionDeadlines, ADeadlineThatPassesSaysWhichItWas) {
    const std::string plainInfo = "{\"type\":\"stream.info\",\"sessionId\":\"s1\",\"width\":1920,\"height\":1080}";
    const std::string id = kLongSession;
    auto under = [&id](const std::string& text) { return underSession(text, id); };
    // Declared before the rig, like the texts above, because the worker's script refers to them
    // and the rig's destructor waits for the worker.
    std::atomic<bool> asked{false};
    LaunchRig rig;
    rig.adjust = [](BridgeNeighbours& n) {
        addResizeStreamAccess(n.stream);
        n.display.parseDisplayState = nullptr;
    };
    FakeWorkerPlan plan;
    plan.process = kWorkerProcess;
    plan.script = [&](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start", 20000)) return;
        w.sendText(under(plainInfo));
        w.sendBinary(mediaVideoFrame(false));
        // The clock stands still until the resize has reached the worker, so the time that runs
        // out afterwards is counted against this request.
        if (!w.readUntil("stream.resize", 20000)) return;
        asked = true;
        // Up to 120 simulated seconds, each with a frame, so that no limit on silence can be the
        // one that ends the session. The loop stops as soon as a frame can no longer be written,
        // which is the usual way out here.
        for (int second = 1; second <= 120; ++second) {
            rig.clockAheadMs += 1000;
            if (!w.sendBinary(mediaVideoFrame(false))) return;
        }
        w.readText(5000);
    };
    rig.h.workers.setPlan(plan);
    auto bridge = rig.make();
    bridge->start(testing::sessionStart(id, ",\"resizeProtocol\":\"epoch-v1\",\"monitor\":\"0\""),
                  rig.h.client.sink());
    ASSERT_TRUE(rig.h.client.waitForText("\"stream.info\"", 20000));
    // The resize needs a known display here as well; without this store the request might not be
    // passed on to the worker, and no deadline for it would run.
    ASSERT_TRUE(bridge->displayCache().store(bridge->displayCache().ticket(7, {}), viewportShown(1280, 720),
                                             steadyNanoseconds(), true, false));
    bridge->forwardControl(parseControlJson(under("{\"type\":\"stream.resize\"," + kResizeIdentity +
                                                  ",\"monitor\":\"0\",\"width\":1920,\"height\":1080,\"fps\":60}")));
    ASSERT_TRUE(rig.h.events.waitFor(260, 30000));
    // Rules out that the session ended before the request reached the worker, in which case the
    // cause checked below would belong to something else.
    EXPECT_TRUE(asked.load());
    const auto outcome = rig.h.events.find(260);
    EXPECT_EQ(valueOf(outcome[0], "cause"), kCauseDeadlinePassed);
    // The outcome carries the number of the deadline's kind. On a mismatch the message prints the
    // rule's name and what would have ended it.
    EXPECT_EQ(valueOf(outcome[0], "deadline"), static_cast<std::int64_t>(WorkerDeadlineKind::streamResize))
        << workerDeadlineRule(WorkerDeadlineKind::streamResize).name << " ends with "
        << workerDeadlineRule(WorkerDeadlineKind::streamResize).endedBy;
    bridge.reset();
}

}  // namespace
}  // namespace host
