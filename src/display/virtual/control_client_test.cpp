#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "display/virtual/control_client.h"
#include "display/virtual/control_transport.h"
#include "display/virtual/vdisplay_controller.h"

namespace virtual_display::driver {
namespace {

// A request the driver completes only some time after it was cancelled, writing its reply then.
class LateRequest final : public OverlappedRequest {
public:
    explicit LateRequest(std::atomic<bool>& completed) : completed_(completed) {}
    ~LateRequest() override {
        if (completer_.joinable()) completer_.detach();  // as the driver would: it does not know we left
    }
    std::uint32_t start(std::uint32_t, const void*, std::uint32_t, void* output, std::uint32_t outputSize) override {
        output_ = static_cast<std::uint8_t*>(output);
        outputSize_ = outputSize;
        return 997;
    }
    std::uint32_t wait(std::uint32_t) override { return completed_ ? 0 : 258; }
    void cancel() override {
        completer_ = std::thread([output = output_, size = outputSize_, &completed = completed_] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1300));
            std::memset(output, 0xAB, size);
            completed = true;
        });
    }
    bool result(bool wait, std::size_t& bytes, std::uint32_t& error) override {
        if (wait && completer_.joinable()) completer_.join();
        if (!completed_) {
            error = 996;
            return false;
        }
        bytes = 0;
        error = 995;  // ERROR_OPERATION_ABORTED
        return false;
    }

private:
    std::atomic<bool>& completed_;
    std::uint8_t* output_ = nullptr;
    std::uint32_t outputSize_ = 0;
    std::thread completer_;
};

class LateDevice final : public OverlappedDevice {
public:
    std::atomic<bool> completed{false};
    bool valid() const override { return true; }
    std::unique_ptr<OverlappedRequest> newRequest(std::uint32_t&) override {
        return std::make_unique<LateRequest>(completed);
    }
};

TEST(ControlTransport, CancelledRequestIsWaitedForBeforeItsBuffersGo) {
    LateDevice device;
    auto output = std::make_unique<std::uint8_t[]>(48);
    std::uint8_t input[32] = {};
    std::size_t bytes = 7;
    std::uint32_t error = 0;
    EXPECT_FALSE(callOverlapped(device, 0x226414, input, sizeof input, output.get(), 48, bytes, error, 10));
    EXPECT_EQ(error, 1460u);
    EXPECT_EQ(bytes, 0u);
    // The completion has landed while the buffer was still ours; freeing it now is safe.
    EXPECT_TRUE(device.completed.load());
    output.reset();
}

TEST(ControlTransport, BadArgumentsAreRefusedWithoutARequest) {
    struct Invalid final : OverlappedDevice {
        bool valid() const override { return false; }
        std::unique_ptr<OverlappedRequest> newRequest(std::uint32_t&) override {
            ADD_FAILURE() << "no request expected";
            return nullptr;
        }
    } device;
    std::size_t bytes = 1;
    std::uint32_t error = 0;
    EXPECT_FALSE(callOverlapped(device, 0x222400, nullptr, 0, nullptr, 0, bytes, error));
    EXPECT_EQ(error, 87u);
}

// Records each request and answers from a queue of replies.
class ScriptedTransport final : public ControlTransport {
public:
    struct Answer {
        bool ok = true;
        std::vector<std::uint8_t> reply;
        std::uint32_t error = 0;
    };
    struct Request {
        std::uint32_t ioctl;
        std::vector<std::uint8_t> input;
    };
    std::deque<Answer> answers;
    std::vector<Request> requests;

    bool call(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output, std::size_t outputSize,
              std::size_t& bytesReturned, std::uint32_t& windowsError) override {
        const auto* in = static_cast<const std::uint8_t*>(input);
        requests.push_back({ioctl, std::vector<std::uint8_t>(in, in + inputSize)});
        bytesReturned = 0;
        windowsError = 0;
        Answer answer = answers.empty() ? Answer{false, {}, 31} : answers.front();
        if (!answers.empty()) answers.pop_front();
        if (!answer.ok) {
            windowsError = answer.error;
            return false;
        }
        if (answer.reply.size() > outputSize) {
            windowsError = 234;
            return false;
        }
        if (!answer.reply.empty()) std::memcpy(output, answer.reply.data(), answer.reply.size());
        bytesReturned = answer.reply.size();
        return true;
    }
};

std::vector<std::uint8_t> marked(std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0);
    if (size >= kControlMarker.size()) std::copy(kControlMarker.begin(), kControlMarker.end(), bytes.begin());
    return bytes;
}

TEST(ControlClient, NineOperationsSendTheirCodeAndRequestBytes) {
    struct Case {
        ControlOp op;
        std::uint32_t ioctl;
        std::uint32_t request;
        std::uint32_t reply;
    };
    // Codes from CTL_CODE(0x22, function, METHOD_BUFFERED, access).
    auto ctl = [](std::uint32_t function, std::uint32_t access) { return (0x22u << 16) | (access << 14) | (function << 2); };
    const Case cases[] = {
        {ControlOp::queryProtocol, ctl(0x900, 0), 0, 24},   {ControlOp::queryState, ctl(0x908, 1), 0, 1696},
        {ControlOp::queryLease, ctl(0x905, 1), 32, 48},     {ControlOp::createOutput, ctl(0x90C, 3), 128, 56},
        {ControlOp::renewLease, ctl(0x903, 3), 32, 0},      {ControlOp::releaseLease, ctl(0x904, 3), 32, 0},
        {ControlOp::removeOutput, ctl(0x902, 3), 32, 0},    {ControlOp::setRenderAdapter, ctl(0x90B, 2), 32, 0},
        {ControlOp::transferOutput, ctl(0x90D, 3), 72, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(controlOperation(c.op).name);
        ScriptedTransport transport;
        ControlClient client(&transport);
        std::vector<std::uint8_t> reply = marked(c.reply);
        if (c.op == ControlOp::queryProtocol) reply[16] = 3, reply[18] = 6;
        transport.answers.push_back({true, reply});
        CallResult result;
        switch (c.op) {
        case ControlOp::queryProtocol: result = client.queryProtocol(); break;
        case ControlOp::queryState: result = client.queryState(); break;
        case ControlOp::queryLease: result = client.queryLease(0x6000000000000001ULL); break;
        case ControlOp::createOutput: result = client.createOutput({}); break;
        case ControlOp::renewLease: result = client.renewLease(1, 15000); break;
        case ControlOp::releaseLease: result = client.releaseLease(1); break;
        case ControlOp::removeOutput: result = client.removeOutput(1, 2); break;
        case ControlOp::setRenderAdapter: result = client.setRenderAdapter(52431, 0); break;
        case ControlOp::transferOutput: result = client.transferOutput({}); break;
        }
        EXPECT_EQ(result.status, 0u);
        ASSERT_EQ(transport.requests.size(), 1u);
        EXPECT_EQ(transport.requests[0].ioctl, c.ioctl);
        EXPECT_EQ(controlOperation(c.op).ioctl, c.ioctl);
        ASSERT_EQ(transport.requests[0].input.size(), c.request);
        if (c.request != 0) {
            const std::vector<std::uint8_t> head(transport.requests[0].input.begin(), transport.requests[0].input.begin() + 4);
            EXPECT_EQ(head, (std::vector<std::uint8_t>{0x84, 0x42, 0x86, 0xA2}));
        }
        // One byte more than the table's reply size is a wrong size.
        transport.requests.clear();
        transport.answers.push_back({true, marked(c.reply + 1)});
        if (c.op == ControlOp::queryProtocol) {
            EXPECT_EQ(client.queryProtocol().status, 2u);
        }
        if (c.op == ControlOp::renewLease) {
            EXPECT_EQ(client.renewLease(1, 15000).status, 2u);
        }
    }
}

TEST(ControlClient, ProtocolVersionsAndReplySizes) {
    struct Case {
        std::uint16_t major, minor;
        std::uint32_t status;
    };
    for (const Case& c : {Case{3, 5, 3}, Case{3, 6, 0}, Case{3, 200, 0}, Case{4, 0, 3}, Case{2, 9, 3}}) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        ScriptedTransport transport;
        std::vector<std::uint8_t> reply = marked(24);
        putU32(&reply[16], c.major | (static_cast<std::uint32_t>(c.minor) << 16));
        transport.answers.push_back({true, reply});
        EXPECT_EQ(ControlClient(&transport).queryProtocol().status, c.status);
    }
    ScriptedTransport transport;
    ControlClient client(&transport);
    transport.answers.push_back({true, std::vector<std::uint8_t>(4, 0)});
    EXPECT_EQ(client.renewLease(1, 15000).status, 2u);
    transport.answers.push_back({true, std::vector<std::uint8_t>(48, 0)});
    EXPECT_EQ(client.queryLease(1).status, 3u);
    transport.answers.push_back({false, {}, 1460});
    const auto timedOut = client.queryLease(1);
    EXPECT_EQ(timedOut.status, 1u);
    EXPECT_EQ(timedOut.windowsError, 1460u);
}

TEST(ControlInterface, OnlyOneOpenableMatchGivesATransport) {
    struct Stub final : ControlTransport {
        bool call(std::uint32_t, const void*, std::size_t, void*, std::size_t, std::size_t&, std::uint32_t&) override {
            return false;
        }
    };
    const std::u16string wanted = u"ROOT\\DISPLAY\\0001";
    const std::u16string longPath(4097, u'p');
    struct Case {
        const char* name;
        std::u16string wanted;
        std::vector<ProbedInterface> interfaces;
        bool opens;
        int probes;
    };
    const std::vector<Case> cases = {
        {"one", wanted, {{u"a", true, 0, u"root\\display\\0001"}}, true, 2},
        {"two matching", wanted, {{u"a", true, 0, wanted}, {u"b", true, 0, wanted}}, false, 1},
        {"match not openable", wanted, {{u"a", false, 5, wanted}, {u"b", true, 0, wanted}}, false, 1},
        {"other device only", wanted, {{u"a", true, 0, u"ROOT\\DISPLAY\\0002"}}, false, 1},
        {"path over 4096", wanted, {{longPath, true, 0, wanted}}, false, 1},
        {"id of 513", std::u16string(513, u'x'), {{u"a", true, 0, std::u16string(513, u'x')}}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int probes = 0;
        ControlInterfaceAccess access;
        access.probe = [&] {
            ++probes;
            return InterfaceProbe{0, c.interfaces};
        };
        access.open = [](const std::u16string&) -> std::unique_ptr<ControlTransport> { return std::make_unique<Stub>(); };
        EXPECT_EQ(openNativeControlTransport(c.wanted, access) != nullptr, c.opens);
        EXPECT_EQ(probes, c.probes);
    }
}

}  // namespace
}  // namespace virtual_display::driver
