#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "display/virtual/driver/control_client.h"
#include "display/virtual/driver/control_transport.h"
#include "display/virtual/driver/control_transport_testing.h"
#include "display/virtual/driver/vdisplay_controller.h"

namespace virtual_display::driver {
namespace {

using testing::FakeOverlappedDevice;
using testing::FakeOverlappedDriver;
using Mode = FakeOverlappedDriver::Mode;

struct CallOutcome {
    bool returned = false;
    bool ok = false;
    std::size_t bytes = 0;
    std::uint32_t error = 0;
};

// One call on a thread of its own. `returned` is false when it had not come back long after its
// time-outs; the driver is then released so that it can.
CallOutcome boundedCall(FakeOverlappedDriver& driver, ControlCallTimings timings, const std::vector<std::uint8_t>& input,
                        std::uint8_t* output, std::size_t outputSize) {
    FakeOverlappedDevice device(driver);
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    CallOutcome out;
    std::size_t bytes = 7;
    std::uint32_t error = 0;
    bool ok = false;
    std::thread caller([&] {
        ok = callOverlapped(device, 0x226414, input.data(), input.size(), output, outputSize, bytes, error, timings);
        done.set_value();
    });
    out.returned = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!out.returned) driver.release();
    caller.join();
    out.ok = ok;
    out.bytes = bytes;
    out.error = error;
    return out;
}

TEST(ControlTransport, EachWayADriverEndsARequestGivesItsResult) {
    struct Case {
        const char* name;
        Mode mode;
        bool ok;
        std::uint32_t error;
        bool cancelled;
        std::size_t kept;
    };
    const Case cases[] = {
        {"completed at once", Mode::answersAtOnce, true, 0, false, 0},
        {"completed while waited for", Mode::answersWhenWaited, true, 0, false, 0},
        {"given back after its cancel", Mode::givesBackCancelled, false, 1460, true, 0},
        {"a failed wait", Mode::waitFails, false, 6, true, 0},
        {"kept by the driver after its cancel", Mode::keepsEverything, false, 1460, true, 1},
    };
    std::vector<std::uint8_t> reply(48);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i + 1);
    const std::vector<std::uint8_t> input(32, 0x5C);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOverlappedDriver driver(c.mode, reply);
        std::vector<std::uint8_t> output(48, 0);
        const CallOutcome out = boundedCall(driver, {40, 20}, input, output.data(), output.size());
        ASSERT_TRUE(out.returned) << "the call outlived its time-out and grace";
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.bytes, c.ok ? reply.size() : 0u);
        EXPECT_EQ(output, c.ok ? reply : std::vector<std::uint8_t>(48, 0));
        const auto seen = driver.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].input, input);
        // The driver works on the request's own buffers, never on the caller's.
        EXPECT_NE(seen[0].inputAt, static_cast<const void*>(input.data()));
        EXPECT_NE(seen[0].outputAt, static_cast<void*>(output.data()));
        EXPECT_EQ(seen[0].cancelled, c.cancelled);
        EXPECT_FALSE(seen[0].freedWhilePending);
        EXPECT_EQ(driver.keptCount(), c.kept);
    }
}

// A driver that never gives a cancelled request back holds the caller for the answer time and
// the grace only; when it does complete the request at last, it writes into buffers that are
// still the request's, long after the caller's own have gone.
TEST(ControlTransport, ARequestTheDriverKeepsKeepsItsBuffersAndFreesTheCaller) {
    FakeOverlappedDriver driver(Mode::keepsEverything);
    auto output = std::make_unique<std::uint8_t[]>(48);
    std::fill(output.get(), output.get() + 48, 0x11);
    const CallOutcome out = boundedCall(driver, {30, 30}, std::vector<std::uint8_t>(32), output.get(), 48);
    ASSERT_TRUE(out.returned);
    EXPECT_EQ(out.error, 1460u);
    EXPECT_EQ(out.bytes, 0u);
    EXPECT_EQ(output[0], 0x11);
    output.reset();
    driver.release(0xAB);
    const auto seen = driver.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].completed);
    EXPECT_FALSE(seen[0].freedWhilePending);
    EXPECT_EQ(driver.keptCount(), 0u) << "freed once completed";
}

// After a call that timed out, the latched transport answers every later call at once with the
// time-out, without a request to the driver; any other failure leaves the driver asked again.
TEST(ControlTransport, ATimedOutCallLatchesTheTransportAgainstTheDriver) {
    struct Case {
        const char* name;
        Mode mode;
        std::uint32_t firstError;
        std::size_t requests;  // that reached the driver over three calls
    };
    const Case cases[] = {
        {"answered", Mode::answersAtOnce, 0, 3},
        {"a failed wait", Mode::waitFails, 6, 3},
        {"given back after its cancel", Mode::givesBackCancelled, 1460, 1},
        {"kept by the driver after its cancel", Mode::keepsEverything, 1460, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOverlappedDriver driver(c.mode, std::vector<std::uint8_t>(48, 1));
        const std::unique_ptr<ControlTransport> transport =
            unansweredLatchTransport(testing::fakeOverlappedTransport(driver, {40, 20}));
        std::vector<std::uint8_t> input(32), output(48);
        for (int i = 0; i < 3; ++i) {
            std::size_t bytes = 7;
            std::uint32_t error = 0;
            const bool ok = transport->call(0x226414, input.data(), input.size(), output.data(), output.size(), bytes,
                                            error);
            EXPECT_EQ(ok, c.firstError == 0);
            EXPECT_EQ(error, i == 0 || c.firstError != 1460 ? c.firstError : 1460u);
            if (!ok) { EXPECT_EQ(bytes, 0u); }
        }
        EXPECT_EQ(driver.seen().size(), c.requests);
    }
    EXPECT_EQ(unansweredLatchTransport(nullptr), nullptr);
}

TEST(ControlTransport, BadArgumentsAreRefusedWithoutARequest) {
    struct Invalid final : OverlappedDevice {
        bool valid() const override { return false; }
        std::unique_ptr<OverlappedRequest> newRequest(std::uint32_t&) override {
            ADD_FAILURE() << "no request expected";
            return nullptr;
        }
        void keepUntilCompleted(std::unique_ptr<PendingControlRequest>) override { ADD_FAILURE(); }
    } device;
    std::size_t bytes = 1;
    std::uint32_t error = 0;
    EXPECT_FALSE(callOverlapped(device, 0x222400, nullptr, 0, nullptr, 0, bytes, error));
    EXPECT_EQ(error, 87u);
    EXPECT_EQ(bytes, 0u);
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
