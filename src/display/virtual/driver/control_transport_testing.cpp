#include "display/virtual/driver/control_transport_testing.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace virtual_display::driver::testing {

namespace {
constexpr std::uint32_t kIoPending = 997;
constexpr std::uint32_t kWaitTimeout = 258;
constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kOperationAborted = 995;
constexpr std::uint32_t kIoIncomplete = 996;
}  // namespace

class FakeOverlappedDriver::Request final : public OverlappedRequest {
public:
    Request(FakeOverlappedDriver& driver, std::size_t index) : driver_(driver), index_(index) {}
    ~Request() override {
        std::lock_guard<std::mutex> guard(driver_.mutex_);
        Seen& seen = driver_.seen_[index_];
        if (seen.started && !seen.completed) seen.freedWhilePending = true;
    }

    std::uint32_t start(std::uint32_t ioctl, const void* input, std::uint32_t inputSize, void* output,
                        std::uint32_t outputSize) override {
        std::lock_guard<std::mutex> guard(driver_.mutex_);
        Seen& seen = driver_.seen_[index_];
        seen.ioctl = ioctl;
        const auto* in = static_cast<const std::uint8_t*>(input);
        if (inputSize != 0) seen.input.assign(in, in + inputSize);
        seen.inputAt = input;
        seen.outputAt = output;
        seen.outputSize = outputSize;
        if (driver_.mode_ == Mode::answersAtOnce) {
            answerLocked(seen);
            return 0;
        }
        seen.started = true;
        return kIoPending;
    }
    std::uint32_t wait(std::uint32_t milliseconds) override {
        std::unique_lock<std::mutex> lock(driver_.mutex_);
        Seen& seen = driver_.seen_[index_];
        if (!seen.completed && driver_.mode_ == Mode::answersWhenWaited) answerLocked(seen);
        if (!seen.completed && driver_.mode_ == Mode::waitFails && !seen.waitFailed) {
            seen.waitFailed = true;
            return kInvalidHandle;
        }
        driver_.changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                  [&] { return driver_.seen_[index_].completed; });
        return driver_.seen_[index_].completed ? 0 : kWaitTimeout;
    }
    void cancel() override {
        std::lock_guard<std::mutex> guard(driver_.mutex_);
        Seen& seen = driver_.seen_[index_];
        seen.cancelled = true;
        if (!seen.completed && (driver_.mode_ == Mode::givesBackCancelled || driver_.mode_ == Mode::waitFails)) {
            seen.completed = seen.aborted = true;
            driver_.changed_.notify_all();
        }
    }
    bool result(std::size_t& bytes, std::uint32_t& error) override {
        std::lock_guard<std::mutex> guard(driver_.mutex_);
        const Seen& seen = driver_.seen_[index_];
        if (!seen.completed) {
            error = kIoIncomplete;
            return false;
        }
        if (seen.aborted) {
            error = kOperationAborted;
            return false;
        }
        bytes = seen.bytes;
        return true;
    }

private:
    void answerLocked(Seen& seen) {
        seen.bytes = std::min<std::size_t>(driver_.reply_.size(), seen.outputSize);
        if (seen.bytes != 0) std::memcpy(seen.outputAt, driver_.reply_.data(), seen.bytes);
        seen.completed = true;
        driver_.changed_.notify_all();
    }

    FakeOverlappedDriver& driver_;
    const std::size_t index_;
};

FakeOverlappedDriver::FakeOverlappedDriver(Mode mode, std::vector<std::uint8_t> reply)
    : mode_(mode), reply_(std::move(reply)) {}

FakeOverlappedDriver::~FakeOverlappedDriver() { release(); }

void FakeOverlappedDriver::release(std::uint8_t lateFill) {
    std::vector<std::unique_ptr<PendingControlRequest>> kept;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (Seen& seen : seen_) {
            if (!seen.started || seen.completed || seen.freedWhilePending) continue;
            // A late completion writes into whatever buffer the request was given.
            if (seen.outputSize != 0) std::memset(seen.outputAt, lateFill, seen.outputSize);
            seen.completed = true;
            seen.aborted = seen.cancelled;
        }
        mode_ = Mode::answersAtOnce;
        changed_.notify_all();
        kept.swap(kept_);
    }
    kept.clear();
}

std::vector<FakeOverlappedDriver::Seen> FakeOverlappedDriver::seen() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
}

std::size_t FakeOverlappedDriver::keptCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return kept_.size();
}

std::unique_ptr<OverlappedRequest> FakeOverlappedDriver::newRequest() {
    std::lock_guard<std::mutex> guard(mutex_);
    seen_.emplace_back();
    return std::make_unique<Request>(*this, seen_.size() - 1);
}

void FakeOverlappedDriver::keep(std::unique_ptr<PendingControlRequest> pending) {
    std::lock_guard<std::mutex> guard(mutex_);
    kept_.push_back(std::move(pending));
}

namespace {

class FakeOverlappedTransport final : public ControlTransport {
public:
    FakeOverlappedTransport(FakeOverlappedDriver& driver, ControlCallTimings timings)
        : device_(driver), timings_(timings) {}
    bool call(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output, std::size_t outputSize,
              std::size_t& bytesReturned, std::uint32_t& windowsError) override {
        return callOverlapped(device_, ioctl, input, inputSize, output, outputSize, bytesReturned, windowsError,
                              timings_);
    }

private:
    FakeOverlappedDevice device_;
    ControlCallTimings timings_;
};

}  // namespace

std::unique_ptr<ControlTransport> fakeOverlappedTransport(FakeOverlappedDriver& driver, ControlCallTimings timings) {
    return std::make_unique<FakeOverlappedTransport>(driver, timings);
}

}  // namespace virtual_display::driver::testing
