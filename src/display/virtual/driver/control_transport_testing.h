// A driver behind overlapped requests, for the control transport's tests: it records every
// request and ends it as its mode says. Requests it still holds are completed when the test
// releases them, their output overwritten as a driver that answers late would.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "display/virtual/driver/control_transport.h"

namespace virtual_display::driver::testing {

class FakeOverlappedDriver {
public:
    enum class Mode {
        answersAtOnce,      // DeviceIoControl completes at once
        answersWhenWaited,  // pending; completes at the caller's first wait
        givesBackCancelled, // pending; completes as aborted once cancelled
        waitFails,          // pending; the first wait fails with 6, a cancel gives it back
        keepsEverything,    // pending; completes only when released, cancelled or not
    };
    // One request as the driver saw it.
    struct Seen {
        std::uint32_t ioctl = 0;
        std::vector<std::uint8_t> input;
        const void* inputAt = nullptr;
        void* outputAt = nullptr;
        std::uint32_t outputSize = 0;
        bool started = false;  // and pending
        bool cancelled = false;
        bool completed = false;
        bool aborted = false;
        bool waitFailed = false;
        std::size_t bytes = 0;
        bool freedWhilePending = false;  // the fault this driver is here to catch
    };

    explicit FakeOverlappedDriver(Mode mode, std::vector<std::uint8_t> reply = {});
    // Releases what it still holds.
    ~FakeOverlappedDriver();
    FakeOverlappedDriver(const FakeOverlappedDriver&) = delete;
    FakeOverlappedDriver& operator=(const FakeOverlappedDriver&) = delete;

    // Completes every request still pending, writing `lateFill` over its output, and frees the
    // ones the transports kept; from then on every request completes at once.
    void release(std::uint8_t lateFill = 0xAB);
    std::vector<Seen> seen() const;
    std::size_t keptCount() const;

    // The device side, for FakeOverlappedDevice.
    std::unique_ptr<OverlappedRequest> newRequest();
    void keep(std::unique_ptr<PendingControlRequest> pending);

private:
    class Request;

    Mode mode_;
    const std::vector<std::uint8_t> reply_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    std::vector<std::unique_ptr<PendingControlRequest>> kept_;
};

class FakeOverlappedDevice final : public OverlappedDevice {
public:
    explicit FakeOverlappedDevice(FakeOverlappedDriver& driver) : driver_(driver) {}
    bool valid() const override { return true; }
    std::unique_ptr<OverlappedRequest> newRequest(std::uint32_t&) override { return driver_.newRequest(); }
    void keepUntilCompleted(std::unique_ptr<PendingControlRequest> pending) override {
        driver_.keep(std::move(pending));
    }

private:
    FakeOverlappedDriver& driver_;
};

// A control transport over the driver, waiting as `timings` say; the driver must outlive it.
std::unique_ptr<ControlTransport> fakeOverlappedTransport(FakeOverlappedDriver& driver, ControlCallTimings timings);

}  // namespace virtual_display::driver::testing
