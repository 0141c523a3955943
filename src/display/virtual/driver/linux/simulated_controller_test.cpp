/*
 * Runs the real Controller and ControlClient against the simulated driver and checks the requests
 * sent, the driver's answers and the simulated desktop. A call goes from Controller through
 * ControlClient to RecordingTransport, which notes it and passes it to simulatedDriverCall; the
 * hang test uses the overlapped transport instead. The driver's state is a JSON file under the
 * fixture's root, so writing that file sets faults and also replaces the leases in it. Tests that
 * need a running controller get it from started(), which holds the controller's lock across start
 * and setStartedLocked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "display/virtual/driver/control_client.h"
#include "display/virtual/driver/control_transport.h"
#include "display/virtual/driver/linux/simulated_control_driver.h"
#include "display/virtual/driver/vdisplay_controller.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "foundation/platform/linux_root_testing.h"

namespace zorvane::vdisplay {
namespace {

using namespace virtual_display::driver;

// In decimal this is 6917529027641081922, the id in the lease written by hand further down.
constexpr std::uint64_t kLease = 0x6000000000000042ULL;

// The simulated driver, with every request it was sent recorded.
class RecordingTransport final : public ControlTransport {
public:
    struct Sent {
        std::uint32_t ioctl;
        std::vector<std::uint8_t> input;
    };
    std::vector<Sent> sent;
    bool call(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output, std::size_t outputSize,
              std::size_t& bytesReturned, std::uint32_t& windowsError) override {
        const auto* in = static_cast<const std::uint8_t*>(input);
        // Noted before the driver answers, so refused and pending requests count too. The bytes
        // are copied because the buffer belongs to the caller and need not outlive the call.
        sent.push_back({ioctl, std::vector<std::uint8_t>(in, in + inputSize)});
        return simulatedDriverCall(ioctl, input, inputSize, output, outputSize, bytesReturned, windowsError);
    }
    int count(std::uint32_t ioctl) const {
        int n = 0;
        for (const Sent& s : sent) n += s.ioctl == ioctl ? 1 : 0;
        return n;
    }
};

class SimulatedControllerTest : public host::LinuxRootTest {
protected:
    OwnerCapability capability() const {
        OwnerCapability c{};
        c.fill(0x5A);
        return c;
    }
    // Replaces the whole file: faults set earlier and leases the driver had stored are gone after
    // it, so a controller started before no longer has its lease.
    void setDriver(const std::string& json) { root.writeFile("machine/virtual-display-driver.json", json); }
    // Gives a started controller, or null when start refuses. start and setStartedLocked take no
    // lock themselves, so the guard covers both. It is declared after the controller and so
    // unlocks before a refused controller is destroyed.
    std::unique_ptr<Controller> started(const std::vector<OutputSpec>& specs) {
        auto controller = std::make_unique<Controller>(&client, kLease, capability(), 1500);
        std::lock_guard<std::mutex> guard(controller->lock());
        if (!controller->start(kLease, capability(), specs)) return nullptr;
        controller->setStartedLocked(specs);
        return controller;
    }
    RecordingTransport transport;
    ControlClient client{&transport};
};

TEST_F(SimulatedControllerTest, StartCreatesNamedOutputsWithTheirPhysicalSize) {
    auto controller = started({{11, 1920, 1080}, {12, 1080, 1920}});
    ASSERT_NE(controller, nullptr);
    // These point into transport.sent, which may move its elements when another request is
    // recorded. They are therefore read before heartbeat, the next call that reaches the driver.
    std::vector<const RecordingTransport::Sent*> creates;
    for (const auto& s : transport.sent)
        if (s.ioctl == 0x22E430) creates.push_back(&s);
    ASSERT_EQ(creates.size(), 2u);
    struct Case {
        const char* name;
        std::uint32_t widthMm, heightMm;
    };
    // 1920x1080 is landscape and gives 600 by 340 mm; 1080x1920 is portrait and swaps them. The
    // names follow the position in the list, not the output ids 11 and 12.
    const Case cases[] = {{"Zorvane Display 1", 600, 340}, {"Zorvane Display 2", 340, 600}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::uint8_t* in = creates[i]->input.data();
        EXPECT_EQ(getU32(in + 40), cases[i].widthMm);
        EXPECT_EQ(getU32(in + 44), cases[i].heightMm);
        EXPECT_EQ(getU32(in + 48), 60000u);
        EXPECT_EQ(getU32(in + 52), 15000u);
        EXPECT_STREQ(reinterpret_cast<const char*>(in + 56), cases[i].name);
        EXPECT_EQ(in[96], 0x5A);
    }
    const ControllerSnapshot snapshot = controller->snapshot();
    ASSERT_EQ(snapshot.outputs.size(), 2u);
    EXPECT_EQ(snapshot.outputs[0].adapterLow, kSimulatedAdapterLow);
    EXPECT_EQ(snapshot.outputs[1].targetId, 1u);
    EXPECT_TRUE(controller->heartbeat());
    EXPECT_TRUE(controller->driverLeaseCurrent());
    EXPECT_TRUE(controller->stop());
    EXPECT_EQ(client.queryLease(kLease).leaseState, 0u);
}

TEST_F(SimulatedControllerTest, RefusedStartsMakeNoDriverCall) {
    struct Case {
        const char* name;
        std::uint64_t lease;
        bool zeroCapability;
        std::vector<OutputSpec> specs;
    };
    // Each row breaks a rule checked before the first request. 7682 and 4322 are the nearest even
    // values above 7680 and 4320, so the upper limits refuse them and not the parity rule; 1921
    // lies within the range and fails for being odd.
    const std::vector<Case> cases = {
        {"lease below the owner range", 0x5FFFFFFFFFFFFFFFULL, false, {{1, 1920, 1080}}},
        {"zero capability", kLease, true, {{1, 1920, 1080}}},
        {"width 7682", kLease, false, {{1, 7682, 1080}}},
        {"width 319", kLease, false, {{1, 319, 1080}}},
        {"height 4322", kLease, false, {{1, 1920, 4322}}},
        {"odd width", kLease, false, {{1, 1921, 1080}}},
        {"same output twice", kLease, false, {{1, 1920, 1080}, {1, 1280, 720}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transport.sent.clear();
        Controller controller(&client, c.lease, capability(), 1500);
        std::lock_guard<std::mutex> guard(controller.lock());
        EXPECT_FALSE(controller.start(c.lease, c.zeroCapability ? OwnerCapability{} : capability(), c.specs));
        EXPECT_TRUE(transport.sent.empty());
    }
    EXPECT_NE(started({{1, 7680, 4320}}), nullptr);
    EXPECT_THROW(Controller(&client, kLease, capability(), 3001), std::invalid_argument);
}

TEST_F(SimulatedControllerTest, RefusedSecondOutputReleasesTheLease) {
    setDriver(R"({"faults":{"refuseCreate":2}})");
    EXPECT_EQ(started({{1, 1920, 1080}, {2, 1280, 720}}), nullptr);
    const LeaseReply lease = client.queryLease(kLease);
    EXPECT_EQ(lease.leaseState, 0u);
    EXPECT_EQ(lease.outputCount, 0u);
}

TEST_F(SimulatedControllerTest, ApplyRecreatesChangedOutputsAndRollsBackLingeringOnes) {
    auto controller = started({{1, 1920, 1080}, {2, 1280, 720}});
    ASSERT_NE(controller, nullptr);
    transport.sent.clear();
    EXPECT_TRUE(controller->applyOutputs({{1, 1920, 1080}, {2, 1280, 720}}));
    EXPECT_TRUE(transport.sent.empty());
    // Output 1 is in both lists with the same size and stays. Output 2 goes from 1280x720 to
    // 1600x900, which takes a removal and one create.
    EXPECT_TRUE(controller->applyOutputs({{1, 1920, 1080}, {2, 1600, 900}}));
    EXPECT_EQ(transport.count(0x22E408), 1);
    EXPECT_EQ(transport.count(0x22E430), 1);

    // Removed outputs still departing after the budget: the change fails and is undone.
    setDriver(R"({"faults":{"lingerMs":60000}})");
    // The rewritten file holds no lease any more, so the next start finds kLease unused. The
    // destroyed controller sends no release.
    controller = nullptr;
    auto lingering = started({{1, 1920, 1080}});
    ASSERT_NE(lingering, nullptr);
    // Output 1 departs for 60000 ms against a budget of 1500. The change waits out the budget,
    // then the way back waits another 1500 ms on the same departure and fails too, so the call
    // takes about three seconds and ends faulted.
    EXPECT_FALSE(lingering->applyOutputs({{1, 1280, 720}}));
    EXPECT_TRUE(lingering->snapshot().faulted || !lingering->snapshot().started);
}

// A removed output's monitor leaves the simulated desktop once it has departed, as Windows takes
// a departed monitor off, and an output created on its target again brings it back: a resize
// (remove, then create) ends where it began. A released lease leaves the desktop as it is.
TEST_F(SimulatedControllerTest, ADepartedOutputsMonitorLeavesTheDesktopUntilItsTargetIsUsedAgain) {
    struct Case {
        const char* name;
        const char* driver;
    };
    const Case cases[] = {{"at once", "{}"}, {"after lingering", R"({"faults":{"lingerMs":1}})"}};
    const auto detached = [] {
        std::vector<bool> d;
        for (const host::SimulatedMonitor& m : host::readSimulatedDisplays().monitors) d.push_back(m.detached);
        return d;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // hostMonitor ties a monitor to a target: DISPLAY2 to 0 and DISPLAY3 to 1. DISPLAY1 has
        // none and stays attached throughout.
        root.writeFile("machine/displays.json", R"({"monitors":[)"
                                                R"({"name":"\\\\.\\DISPLAY1","left":0,"top":0,"width":1920,"height":1080,"primary":true},)"
                                                R"({"name":"\\\\.\\DISPLAY2","left":1920,"top":0,"width":1920,"height":1080,"hostMonitor":"0"},)"
                                                R"({"name":"\\\\.\\DISPLAY3","left":3840,"top":0,"width":1280,"height":720,"hostMonitor":"1"}]})");
        const std::string before = host::formatSimulatedDisplays(host::readSimulatedDisplays());
        setDriver(c.driver);
        auto controller = started({{11, 1920, 1080}, {12, 1280, 720}});
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(detached(), (std::vector<bool>{false, false, false})) << "outputs on targets shown already";

        ASSERT_TRUE(controller->applyOutputs({{11, 1920, 1080}}));
        EXPECT_EQ(detached(), (std::vector<bool>{false, false, true}));
        ASSERT_TRUE(controller->applyOutputs({{11, 1920, 1080}, {13, 1280, 720}}));
        EXPECT_EQ(detached(), (std::vector<bool>{false, false, false})) << "a new output on target 1";
        // Output 11 gives way to 14 on target 0 in one call while 13 stays, so DISPLAY2 leaves and
        // returns to its old place.
        ASSERT_TRUE(controller->applyOutputs({{14, 1600, 900}, {13, 1280, 720}}));
        EXPECT_EQ(host::formatSimulatedDisplays(host::readSimulatedDisplays()), before)
            << "a resize brings its monitor back where it was";

        ASSERT_TRUE(controller->applyOutputs({{14, 1600, 900}}));
        EXPECT_TRUE(controller->stop());
        EXPECT_EQ(detached(), (std::vector<bool>{false, false, true})) << "a released lease leaves the desktop";
    }
}

// A departure leaves the monitor while another output still holds its target.
TEST_F(SimulatedControllerTest, ADepartureLeavesAMonitorWhoseTargetIsStillHeld) {
    root.writeFile("machine/displays.json", R"({"monitors":[)"
                                            R"({"name":"\\\\.\\DISPLAY1","left":0,"top":0,"width":1920,"height":1080,"primary":true},)"
                                            R"({"name":"\\\\.\\DISPLAY2","left":1920,"top":0,"width":1280,"height":720,"hostMonitor":"1"}]})");
    // Both outputs hold target 1. departingUntil 0 has already passed, so 7 is gone at the first
    // request, while 8 has no such member and is live. expiresAt lies some 46 days after boot,
    // which keeps the lease current on a machine up for less than that.
    setDriver(R"({"leases":[{"id":"6917529027641081922","timeoutMs":15000,"expiresAt":4000000000,"outputs":[)"
              R"({"id":"7","width":1280,"height":720,"target":1,"slot":2,"departingUntil":0},)"
              R"({"id":"8","width":1280,"height":720,"target":1,"slot":2}]}]})");
    const LeaseReply lease = client.queryLease(kLease);
    ASSERT_TRUE(lease.ok());
    EXPECT_EQ(lease.outputCount, 1u) << "output 7 has departed";
    EXPECT_FALSE(host::readSimulatedDisplays().monitors[1].detached);
}

TEST_F(SimulatedControllerTest, HeartbeatOfAControllerNotStartedFaultsIt) {
    Controller controller(&client, kLease, capability(), 1500);
    EXPECT_FALSE(controller.heartbeat());
    EXPECT_TRUE(controller.snapshot().faulted);
}

TEST_F(SimulatedControllerTest, DriverKnobsShowInTheResults) {
    // The client's status tells the failures apart: 3 for protocol 3.5, 2 for a reply four bytes
    // too long, 1 for a Windows error, whose number is in windowsError.
    setDriver(R"({"protocol":{"major":3,"minor":5}})");
    EXPECT_EQ(client.queryProtocol().status, 3u);
    setDriver(R"({"faults":{"extraReplyBytes":4}})");
    EXPECT_EQ(client.queryLease(kLease).status, 2u);
    // A hung driver keeps the request: taken directly it is still pending.
    setDriver(R"({"faults":{"hang":true}})");
    const LeaseReply taken = client.queryLease(kLease);
    EXPECT_EQ(taken.status, 1u);
    EXPECT_EQ(taken.windowsError, 997u);
}

// Through the overlapped transport a hung driver holds each request for the answer time and the
// grace after its cancel, then the call fails with 1460; what it was cancelled on is never carried
// out once the driver answers again.
TEST_F(SimulatedControllerTest, AHungDriverHoldsEachCallForItsTimeOutsAndDropsWhatWasCancelled) {
    // 60 ms for the answer and 40 ms after the cancel, which make up the lower bound of 100 ms
    // checked below.
    auto overlapped = simulatedControlTransport({60, 40});
    ControlClient hungClient(overlapped.get());
    setDriver(R"({"faults":{"hang":true}})");
    CreateOutputRequest create;
    create.leaseId = kLease;
    create.outputId = 11;
    create.width = 1920;
    create.height = 1080;
    create.refreshMilliHz = 60000;
    create.timeoutMs = 15000;
    create.capability = capability();
    const auto began = std::chrono::steady_clock::now();
    OutputReply hung;
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    // Run on its own thread so that a call that does not return fails the test after 10 seconds
    // instead of blocking it.
    std::thread caller([&] {
        hung = hungClient.createOutput(create);
        done.set_value();
    });
    const bool inTime = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!inTime) setDriver(R"({"faults":{}})");  // so that the call can end after all
    // Joined before any assertion that can leave the test, since destroying a joinable thread ends
    // the process. The join also orders the caller's write of hung before the reads below.
    caller.join();
    ASSERT_TRUE(inTime) << "the call outlived its time-out and grace";
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100)) << "the driver was waited for";
    EXPECT_EQ(hung.status, 1u);
    EXPECT_EQ(hung.windowsError, 1460u);

    setDriver(R"({"faults":{}})");
    const StateReply state = hungClient.queryState();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state.entryCount, 0u) << "the cancelled creation was not carried out";
    EXPECT_TRUE(hungClient.createOutput(create).ok());
}

}  // namespace
}  // namespace zorvane::vdisplay
