// The reset pipe server over the build's real pipe (also in the Windows build, under Wine): what
// it reads, what it answers, what it refuses, and how fast it stops.
#include "display/profile/native_reset_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/time/wait_testing.h"

#ifndef _WIN32
#include <sys/stat.h>

#include "foundation/platform/linux/linux_root.h"
#endif

namespace host {
namespace {

std::u16string uniquePipeName() {
    static std::atomic<int> counter{0};
    const std::string name = "ZorvaneHost.NativeReset.test." + std::to_string(platformNativeResetPipeAccess().currentProcessId()) +
                             "." + std::to_string(counter++);
    return u"\\\\.\\pipe\\" + std::u16string(name.begin(), name.end());
}

std::string header(std::uint32_t length) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(length >> (8 * i));
    return bytes;
}

class NativeResetServerTest : public LinuxRootTest {
protected:
    NativeResetServerTest() : access(platformNativeResetPipeAccess()), name(uniquePipeName()) {}

    void start(NativeResetPipeServer::Handler handler, bool admit = true) {
        server = std::make_unique<NativeResetPipeServer>(
            std::move(handler), [this, admit](const PipeHandle& client) {
                clientPid = access.clientProcessId(client).value_or(0);
                return admit;
            },
            name, u"", access);
        ASSERT_TRUE(server->waitUntilListening(5000));
    }

    PipeHandle connect() {
        LocalPipeOpen outcome = LocalPipeOpen::unavailable;
        PipeHandle pipe = access.openClient(name, 3000, outcome);
        EXPECT_EQ(outcome, LocalPipeOpen::opened);
        return pipe;
    }

    bool send(const PipeHandle& pipe, std::string bytes) {
        return nativeResetPipeTransfer(access.io, pipe, true, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(),
                                       2000);
    }

    std::optional<Json> reply(const PipeHandle& pipe) {
        return readNativeResetMessage(nativeResetTransferOf(access.io, pipe), 10000);
    }

    // The reply's bytes as they travelled.
    std::string rawReply(const PipeHandle& pipe) {
        std::uint8_t length[4] = {};
        if (!nativeResetPipeTransfer(access.io, pipe, false, length, 4, 10000)) return "";
        std::string text(length[0] | length[1] << 8 | length[2] << 16 | length[3] << 24, '\0');
        if (!nativeResetPipeTransfer(access.io, pipe, false, reinterpret_cast<std::uint8_t*>(text.data()), text.size(), 10000))
            return "";
        return text;
    }

    LocalPipeAccess access;
    std::u16string name;
    std::atomic<std::uint32_t> clientPid{0};
    std::unique_ptr<NativeResetPipeServer> server;
};

TEST_F(NativeResetServerTest, AnswersTheRequestAndTellsTheClientProcess) {
    std::mutex mutex;
    std::vector<std::string> seen;
    start([&](const NativeResetTransfer&, const Json& request) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(serializeJson(&request));
        return std::string(R"({"type":"native.reset.result","ok":false,"code":"none","moved":0,"steps":[]})");
    });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        PipeHandle pipe = connect();
        ASSERT_TRUE(pipe);
        EXPECT_EQ(access.serverProcessId(pipe), access.currentProcessId());
        ASSERT_TRUE(writeNativeResetMessage(nativeResetTransferOf(access.io, pipe), kNativeResetRequestJson, 2000));
        const std::optional<Json> answer = reply(pipe);
        ASSERT_TRUE(answer);
        EXPECT_EQ(jsonString(&jsonMember(&*answer, "code")), "none");
        access.io.cancelAndClose(pipe);
        EXPECT_EQ(clientPid.load(), access.currentProcessId());
    }
    std::lock_guard<std::mutex> lock(mutex);
    const Json request = parseControlJson(kNativeResetRequestJson);
    EXPECT_EQ(seen, (std::vector<std::string>(2, serializeJson(&request))));
}

// A name another instance holds at the service's start (anyone may create it first) is taken
// once it is free, and resets are served from then on.
TEST_F(NativeResetServerTest, ANameHeldAtTheStartIsServedOnceItIsFree) {
    LocalPipeAccess::Server holder = access.createServer(name, kNativeResetSecurity);
    ASSERT_TRUE(holder);
    server = std::make_unique<NativeResetPipeServer>(
        [](const NativeResetTransfer&, const Json&) {
            return std::string(R"({"type":"native.reset.result","ok":false,"code":"none","moved":0,"steps":[]})");
        },
        [](const PipeHandle&) { return true; }, name, u"", access);
    ASSERT_TRUE(host::testing::eventually([&] { return server->failedCreates() >= 1; }, std::chrono::seconds(30)));
    holder.reset();
    ASSERT_TRUE(server->waitUntilListening(30000));
    PipeHandle pipe = connect();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(writeNativeResetMessage(nativeResetTransferOf(access.io, pipe), kNativeResetRequestJson, 2000));
    const std::optional<Json> answer = reply(pipe);
    ASSERT_TRUE(answer);
    EXPECT_EQ(jsonString(&jsonMember(&*answer, "code")), "none");
    access.io.cancelAndClose(pipe);
}

TEST_F(NativeResetServerTest, AClientThatIsNotAdmittedGetsNotConsoleAndItsRequestIsNotRead) {
    std::atomic<int> handled{0};
    start([&](const NativeResetTransfer&, const Json&) {
        ++handled;
        return std::string("{}");
    }, false);
    PipeHandle pipe = connect();
    ASSERT_TRUE(pipe);
    EXPECT_EQ(rawReply(pipe),
              R"({"type":"native.reset.result","ok":false,"code":"not_console","moved":0,)"
              R"("steps":[{"step":"session","ok":false,"code":"not_console"}]})");
    EXPECT_EQ(handled.load(), 0);
}

// The header and the text each have their own 2000 ms: a text 1.9 s after its header is read.
TEST_F(NativeResetServerTest, ATextThatComesLateButWithinItsOwnDeadlineIsRead) {
    std::atomic<int> handled{0};
    start([&](const NativeResetTransfer&, const Json&) {
        ++handled;
        return std::string(R"({"type":"native.reset.result","ok":false,"code":"none","moved":0,"steps":[]})");
    });
    PipeHandle pipe = connect();
    ASSERT_TRUE(pipe);
    const std::string text = kNativeResetRequestJson;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(send(pipe, header(static_cast<std::uint32_t>(text.size()))));
    std::this_thread::sleep_for(std::chrono::milliseconds(1900));
    ASSERT_TRUE(send(pipe, text));
    EXPECT_TRUE(reply(pipe));
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(NativeResetServerTest, RefusedFramesAndRepliesGetNoAnswer) {
    struct Case {
        const char* name;
        std::string sent;
        std::size_t replySize;
    };
    const std::string request = kNativeResetRequestJson;
    const Case cases[] = {
        {"header 0", header(0), 100},
        {"header 8193", header(8193) + std::string(8193, ' '), 100},
        {"not an object", header(2) + "[]", 100},
        {"a reply of 8193 bytes", header(static_cast<std::uint32_t>(request.size())) + request, 8193},
    };
    std::atomic<std::size_t> replySize{100};
    std::atomic<int> handled{0};
    start([&](const NativeResetTransfer&, const Json&) {
        ++handled;
        std::string text = R"({"type":"native.reset.result","pad":")";
        text += std::string(replySize.load() - text.size() - 2, 'x') + "\"}";
        return text;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replySize = c.replySize;
        handled = 0;
        PipeHandle pipe = connect();
        ASSERT_TRUE(pipe);
        send(pipe, c.sent);
        std::uint8_t byte = 0;
        // The server disconnects without writing a byte.
        EXPECT_FALSE(nativeResetPipeTransfer(access.io, pipe, false, &byte, 1, 5000));
        access.io.cancelAndClose(pipe);
    }
    EXPECT_EQ(handled.load(), 1) << "only the last case reached the handler";

    // The largest reply is written whole.
    replySize = 8192;
    PipeHandle pipe = connect();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(send(pipe, header(static_cast<std::uint32_t>(request.size())) + request));
    std::uint8_t length[4] = {};
    ASSERT_TRUE(nativeResetPipeTransfer(access.io, pipe, false, length, 4, 5000));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(length), 4), header(8192));
    std::string text(8192, '\0');
    EXPECT_TRUE(nativeResetPipeTransfer(access.io, pipe, false, reinterpret_cast<std::uint8_t*>(text.data()), 8192, 5000));
}

// A second server of the name is refused by the local pipe itself (local_pipe_server_test.cpp).
TEST_F(NativeResetServerTest, StopsAtOnceWithoutAClientAndKeepsItsSocketInAnOwnerOnlyFolder) {
    start([](const NativeResetTransfer&, const Json&) { return std::string(); });
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat((linuxRunDir() / "native-reset").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
#endif
    const auto began = std::chrono::steady_clock::now();
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    LocalPipeOpen outcome = LocalPipeOpen::opened;
    EXPECT_FALSE(access.openClient(name, 100, outcome));
}

}  // namespace
}  // namespace host
