#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "display/virtual/worker/native_change_request.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/owned_child_testing.h"
#include "foundation/time/clocks.h"
#include "foundation/time/wait_testing.h"
#include "pipe/linux/linux_pipe.h"

namespace host {
namespace {

using testing::eventually;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kNativeChangeRequestNonce = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";

// A native display state with `targets` outputs; its lease key is stateKey(targets).
std::string stateText(int targets, bool pending) {
    std::string list;
    for (int i = 0; i < targets; ++i)
        list += std::string(i ? "," : "") + "{\"id\":\"" + std::to_string(i) +
                "\",\"width\":1920,\"height\":1080,\"adapterLow\":52431,\"adapterHigh\":0,\"target\":" +
                std::to_string(260 + i) + "}";
    return R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","servicePid":4212,"generation":7,"tick":123456789,"installed":true,"started":true,"leaseActive":true,"countControlAvailable":false,"activationVerified":true,"recoveryBaselineAvailable":false,"recoveryScopeAvailable":false,"configurationPending":)" +
           std::string(pending ? "true" : "false") + R"(,"recoveryRequired":false,"targets":[)" + list +
           R"(],"renderPreference":{"status":"accepted","reason":"request_acknowledged","requestedAdapterLuid":null,"nativeError":0,"actualRenderAdapterLuid":null,"warp":null,"actualVerified":null}})";
}

std::string stateKey(int targets, bool pending) {
    return nativeDisplayStateSignature(parseControlJson(stateText(targets, pending)));
}

// The scripted service of tools/fake_native_service.py: one process, one scenario for each
// worker pipe that connects, in order.
class FakeService {
public:
    explicit FakeService(const std::vector<std::string>& scenarios) {
        char pattern[] = "/tmp/native-service-XXXXXX";
        dir_ = mkdtemp(pattern);
        std::string list;
        for (const std::string& s : scenarios) list += (list.empty() ? "[" : ",") + s;
        std::ofstream(dir_ / "scenarios.json") << list << "]";
        const std::string script = std::string(ZORVANE_SOURCE_DIR) + "/tools/fake_native_service.py";
        socketPath_ = (dir_ / "pipe").string();
        const std::string scenarioPath = (dir_ / "scenarios.json").string();
        const std::string logDir = dir_.string();
        pid_ = testing::startOwnedProgram({.argv = {"python3", script, socketPath_, scenarioPath, logDir}});
    }
    ~FakeService() {
        if (pipe) linuxPipeEndpoint(pipe)->cancelAndClose();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        std::filesystem::remove_all(dir_);
    }

    // The worker's end of the next scenario's connection.
    bool connectNext() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            socketPath_.copy(address.sun_path, sizeof(address.sun_path) - 1);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                pipe = makeLinuxPipeEndpoint(fd);
                return true;
            }
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Closes the worker's end and returns every frame the service read on it, one a line.
    std::string finish() {
        if (pipe) {
            linuxPipeEndpoint(pipe)->cancelAndClose();
            pipe.reset();
        }
        const std::filesystem::path log = dir_ / std::to_string(served_++);
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(log.string() + ".done"); }, std::chrono::seconds(20)));
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    NativeRequestPipe requestPipe() { return nativeWorkerPipe(pipe, stop, writeMutex); }

    PipeHandle pipe;
    std::atomic<bool> stop{false};
    std::mutex writeMutex;

private:
    std::filesystem::path dir_;
    std::string socketPath_;
    pid_t pid_ = -1;
    int served_ = 0;
};

StreamResizeBudget budgetOf(std::int64_t ms) {
    StreamResizeBudget budget;
    budget.clock = [] { return steadyMilliseconds(); };
    budget.cancelled = [] { return false; };
    budget.deadlineMs = steadyMilliseconds() + ms;
    return budget;
}

std::string step(const std::string& snapshot, const std::string& more = "") {
    return "{\"snapshot\":" + snapshot + more + "}";
}

TEST(NativeCountRequest, PrepareAndCommitTravelAsTheServiceExpects) {
    FakeService service({"[" + step(stateText(2, true)) + "," + step(stateText(2, false)) + "]"});
    ASSERT_TRUE(service.connectNext());
    const NativeRequestPipe pipe = service.requestPipe();
    const NativeCountRequest request{kId, kNativeChangeRequestNonce, 2};
    const NativeWorkerViewportReply prepared = sendNativeCountRequest(
        request, "worker.native.count.prepare", stateKey(1, false), false, "{\"b\":1}", budgetOf(20000), pipe);
    ASSERT_TRUE(prepared.answered);
    EXPECT_TRUE(prepared.accepted);
    EXPECT_TRUE(prepared.pending);
    EXPECT_FALSE(prepared.recoveryRequired);
    EXPECT_EQ(prepared.reason, "");
    const std::string key = nativeDisplayStateSignature(prepared.snapshot);
    const NativeWorkerViewportReply committed =
        sendNativeCountRequest(request, "worker.native.count.commit", key, true, "", budgetOf(20000), pipe);
    EXPECT_TRUE(committed.answered && committed.accepted && !committed.pending);
    EXPECT_EQ(service.finish(),
              std::string("{\"type\":\"worker.native.count.prepare\",\"operationId\":\"") + kId + "\",\"nonce\":\"" +
                  kNativeChangeRequestNonce + "\",\"count\":2,\"leaseKey\":" + jsonQuote(stateKey(1, false)) +
                  ",\"windowsVerified\":false,\"baseline\":\"{\\\"b\\\":1}\"}\n" +
                  "{\"type\":\"worker.native.count.commit\",\"operationId\":\"" + kId + "\",\"nonce\":\"" + kNativeChangeRequestNonce +
                  "\",\"count\":2,\"leaseKey\":" + jsonQuote(key) + ",\"windowsVerified\":true}\n");
}

TEST(NativeCountRequest, RepliesThatDoNotHoldUpAreTransportFailures) {
    const std::string pendingTwo = stateText(2, true);
    const std::string otherNonce = std::string(42, 'n') + "x";
    struct Case {
        const char* name;
        std::string step;
        std::int64_t budgetMs;
        bool answered;
        bool accepted;
        bool recoveryRequired;
        const char* reason;
    };
    const Case cases[] = {
        {"accepted", step(pendingTwo), 20000, true, true, false, ""},
        {"refused", step(stateText(1, false), R"(,"reply":{"accepted":false,"pending":false,"driverChangeAttempted":false})"),
         20000, true, false, false, "native_change_rejected"},
        {"refused with a snapshot that does not parse", step("{}", R"(,"reply":{"accepted":false,"recoveryRequired":true})"),
         20000, true, false, true, "native_change_rejected"},
        {"another phase", step(pendingTwo, R"(,"reply":{"phase":"worker.native.count.commit"})"), 20000, false, false,
         true, "native_change_transport_failed"},
        {"another nonce", step(pendingTwo, R"(,"reply":{"nonce":")" + otherNonce + "\"}"), 20000, false, false, true,
         "native_change_transport_failed"},
        {"verdict as a number", step(pendingTwo, R"(,"reply":{"pending":1})"), 20000, false, false, true,
         "native_change_transport_failed"},
        {"state not pending after a prepare", step(stateText(2, false)), 20000, false, false, true,
         "native_change_transport_failed"},
        {"accepted with recovery required", step(pendingTwo, R"(,"reply":{"recoveryRequired":true})"), 20000, false,
         false, true, "native_change_transport_failed"},
        {"a target short", step(stateText(1, true)), 20000, false, false, true, "native_change_transport_failed"},
        {"statistics before the reply", step(pendingTwo, R"(,"before":["{\"type\":\"stream.stats\"}"])"), 20000, false,
         false, true, "native_change_transport_failed"},
        {"no reply within the budget", R"({"silent":true})", 300, false, false, true, "native_change_transport_failed"},
        {"a reply that is no JSON", R"({"raw":"{\"type\":"})", 20000, false, false, true,
         "native_change_transport_failed"},
    };
    std::vector<std::string> scenarios;
    for (const Case& c : cases) scenarios.push_back("[" + c.step + "]");
    FakeService service(scenarios);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service.connectNext());
        const NativeWorkerViewportReply reply =
            sendNativeCountRequest({kId, kNativeChangeRequestNonce, 2}, "worker.native.count.prepare", stateKey(1, false), false, "{}",
                                   budgetOf(c.budgetMs), service.requestPipe());
        service.finish();
        EXPECT_TRUE(reply.sent);
        EXPECT_EQ(reply.answered, c.answered);
        EXPECT_EQ(reply.accepted, c.accepted);
        EXPECT_EQ(reply.recoveryRequired, c.recoveryRequired);
        EXPECT_EQ(reply.reason, c.reason);
        EXPECT_EQ(reply.snapshot.isObject(), c.answered);
    }
}

TEST(NativeCountRequest, RequestsOutsideTheirBoundsAreNeverWritten) {
    const std::string key = stateKey(1, false);
    // The prepare text around the baseline, so that a baseline of the right length makes the
    // request exactly 65 536 bytes.
    const std::size_t frame = (std::string("{\"type\":\"worker.native.count.prepare\",\"operationId\":\"") + kId +
                               "\",\"nonce\":\"" + kNativeChangeRequestNonce + "\",\"count\":2,\"leaseKey\":" + jsonQuote(key) +
                               ",\"windowsVerified\":false,\"baseline\":\"\"}")
                                  .size();
    struct Case {
        const char* name;
        const char* type;
        std::string leaseKey;
        std::string baseline;
        NativeCountRequest request;
        bool sent;
    };
    const Case cases[] = {
        {"lease key of 2048 bytes", "worker.native.count.commit", std::string(2048, 'k'), "", {kId, kNativeChangeRequestNonce, 2}, true},
        {"lease key of 2049 bytes", "worker.native.count.commit", std::string(2049, 'k'), "", {kId, kNativeChangeRequestNonce, 2}, false},
        {"empty lease key on commit", "worker.native.count.commit", "", "", {kId, kNativeChangeRequestNonce, 2}, false},
        {"empty lease key on rollback", "worker.native.count.rollback", "", "", {kId, kNativeChangeRequestNonce, 2}, true},
        {"text of 65536 bytes", "worker.native.count.prepare", key, std::string(65536 - frame, 'b'), {kId, kNativeChangeRequestNonce, 2},
         true},
        {"text of 65537 bytes", "worker.native.count.prepare", key, std::string(65537 - frame, 'b'), {kId, kNativeChangeRequestNonce, 2},
         false},
        {"count of 3", "worker.native.count.prepare", key, "", {kId, kNativeChangeRequestNonce, 3}, false},
        {"no such phase", "worker.native.count.apply", key, "", {kId, kNativeChangeRequestNonce, 2}, false},
    };
    FakeService service(std::vector<std::string>(std::size(cases), R"([{"raw":"{\"type\":\"worker.native.count.reply\"}"}])"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service.connectNext());
        const NativeWorkerViewportReply reply = sendNativeCountRequest(c.request, c.type, c.leaseKey, false, c.baseline,
                                                                       budgetOf(20000), service.requestPipe());
        EXPECT_EQ(reply.sent, c.sent);
        EXPECT_FALSE(reply.answered);
        EXPECT_EQ(reply.reason, c.sent ? "native_change_transport_failed" : "invalid_native_change");
        const std::string log = service.finish();
        EXPECT_EQ(!log.empty(), c.sent);
        if (c.sent) {
            EXPECT_EQ(log.find('\n'), log.size() - 1);
        }
    }
}

TEST(NativeCountRequest, ASpentBudgetSendsNothing) {
    FakeService service({"[]"});
    ASSERT_TRUE(service.connectNext());
    StreamResizeBudget budget = budgetOf(20000);
    budget.cancelled = [] { return true; };
    const NativeWorkerViewportReply reply =
        sendNativeCountRequest({kId, kNativeChangeRequestNonce, 2}, "worker.native.count.rollback", "", false, "", budget,
                               service.requestPipe());
    EXPECT_FALSE(reply.sent);
    EXPECT_EQ(reply.reason, "native_change_transport_failed");
    EXPECT_EQ(service.finish(), "");
}

// The resize families wait through the session's other messages: each goes to the handler, and
// a handler that does not take one ends the exchange.
TEST(NativeResizeRequests, OtherMessagesGoToTheHandlerWhileTheReplyIsAwaited) {
    NativeTrackResize tracks;
    tracks.sessionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    tracks.requestId = "tracks-1";
    tracks.resizeId = "1f8fad5b-d9cb-469f-a165-70867728950e";
    tracks.topologyEpoch = 2;
    tracks.fps = 60;
    tracks.tracks = {NativeTrack{"0", 1920, 1080, 0, 0, 1}};
    const StreamResize viewport{"0f8fad5b-d9cb-469f-a165-70867728950e", "request-1",
                                "1f8fad5b-d9cb-469f-a165-70867728950e", "0", 1920, 1080, 60, 2};
    const std::string statsFirst = step(stateText(1, true), R"(,"before":["{\"type\":\"stream.stats\"}"])");
    FakeService service({"[" + statsFirst + "]", "[" + statsFirst + "]", "[" + statsFirst + "]"});
    struct Case {
        const char* name;
        bool tracks;
        bool handlerTakes;
        bool answered;
    };
    const Case cases[] = {
        {"tracks, handler takes the statistics", true, true, true},
        {"viewport, handler takes the statistics", false, true, true},
        {"viewport, handler refuses", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service.connectNext());
        std::vector<std::string> handled;
        NativeRequestPipe pipe = service.requestPipe();
        pipe.handle = [&](const Json& message) {
            handled.push_back(jsonString(&jsonMember(&message, "type")));
            return c.handlerTakes;
        };
        const NativeWorkerViewportReply reply =
            c.tracks ? sendNativeTracksRequest(tracks, "worker.native.tracks.resize.prepare", stateKey(1, false), false,
                                               "{}", budgetOf(20000), pipe)
                     : sendNativeViewportRequest(viewport, "worker.native.resize.prepare", stateKey(1, false), false,
                                                 budgetOf(20000), pipe, "{}");
        service.finish();
        EXPECT_EQ(handled, std::vector<std::string>{"stream.stats"});
        EXPECT_EQ(reply.answered, c.answered);
        EXPECT_EQ(reply.accepted, c.answered);
    }
}

TEST(NativeResizeRequests, TheViewportFamilyTravelsAsTheServiceExpects) {
    const std::string key = stateKey(1, false);
    FakeService service({"[" + step(stateText(1, true)) + "," + step(stateText(1, true)) + "," +
                         step(stateText(1, false)) + "]"});
    ASSERT_TRUE(service.connectNext());
    const NativeRequestPipe pipe = service.requestPipe();
    const StreamResize fits{kId, "request-1", kId, "0", 1920, 1080, 60, 2};
    StreamResize shortTarget = fits;
    shortTarget.width = 1922;  // the service's target stays 2 px short of it
    StreamResize odd = fits;
    odd.width = 1921;

    const NativeWorkerViewportReply prepared =
        requestNativeWorkerViewport(service.pipe, fits, "worker.native.resize.prepare", key, false, budgetOf(20000),
                                    service.stop, service.writeMutex, {}, "{\"b\":1}");
    EXPECT_TRUE(prepared.answered && prepared.accepted && prepared.pending);
    const NativeWorkerViewportReply tooShort = sendNativeViewportRequest(
        shortTarget, "worker.native.resize.prepare", key, false, budgetOf(20000), pipe, "{\"b\":1}");
    EXPECT_FALSE(tooShort.answered);
    EXPECT_EQ(tooShort.reason, "native_change_transport_failed");
    const NativeWorkerViewportReply refused =
        sendNativeViewportRequest(odd, "worker.native.resize.prepare", key, false, budgetOf(20000), pipe, "{}");
    EXPECT_FALSE(refused.sent);
    EXPECT_EQ(refused.reason, "invalid_native_change");
    const NativeWorkerViewportReply unchanged = sendNativeUnchangedNotice(fits, key, budgetOf(20000), pipe, "{}");
    EXPECT_TRUE(unchanged.answered && unchanged.accepted && !unchanged.pending);

    const std::string body = std::string("\"sessionId\":\"") + kId + "\",\"requestId\":\"request-1\",\"resizeId\":\"" +
                             kId + "\",\"epoch\":2,\"monitor\":\"0\",\"width\":";
    EXPECT_EQ(service.finish(),
              "{\"type\":\"worker.native.resize.prepare\"," + body + "1920,\"height\":1080,\"fps\":60,\"leaseKey\":" +
                  jsonQuote(key) + ",\"windowsVerified\":false,\"baseline\":\"{\\\"b\\\":1}\"}\n" +
                  "{\"type\":\"worker.native.resize.prepare\"," + body + "1922,\"height\":1080,\"fps\":60,\"leaseKey\":" +
                  jsonQuote(key) + ",\"windowsVerified\":false,\"baseline\":\"{\\\"b\\\":1}\"}\n" +
                  "{\"type\":\"worker.native.resize.unchanged\"," + body + "1920,\"height\":1080,\"fps\":60,\"leaseKey\":" +
                  jsonQuote(key) + ",\"windowsVerified\":true,\"baseline\":\"{}\"}\n");
}

}  // namespace
}  // namespace host
