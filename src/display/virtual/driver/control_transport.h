// The channel to the virtual display driver's control interface: one buffered IOCTL at a time per
// call, bounded in time. The Windows transport is an overlapped device handle; the Linux one is
// the simulated driver of the display world.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace virtual_display::driver {

inline constexpr std::uint32_t kControlCallTimeoutMs = 30000;
inline constexpr std::uint32_t kControlCancelGraceMs = 1000;

// How long one call waits for the driver's answer, and after its cancel for the driver to give
// the request back. Tests shorten both.
struct ControlCallTimings {
    std::uint32_t answerMs = kControlCallTimeoutMs;
    std::uint32_t cancelGraceMs = kControlCancelGraceMs;
};

class ControlTransport {
public:
    virtual ~ControlTransport() = default;
    // bytesReturned and windowsError are set on every path; 87 for bad arguments, 1460 when the
    // driver did not answer in time.
    virtual bool call(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output,
                      std::size_t outputSize, std::size_t& bytesReturned, std::uint32_t& windowsError) = 0;
};

// One overlapped request on the device: its event and OVERLAPPED. The driver may write into it
// until it completes, so it is destroyed only once it has.
class OverlappedRequest {
public:
    virtual ~OverlappedRequest() = default;
    // DeviceIoControl: 0 when it completed at once, 997 (ERROR_IO_PENDING) while pending, else
    // the Windows error. The buffers belong to the request's PendingControlRequest.
    virtual std::uint32_t start(std::uint32_t ioctl, const void* input, std::uint32_t inputSize, void* output,
                                std::uint32_t outputSize) = 0;
    // Waits for the event: 0 signalled, 258 (WAIT_TIMEOUT) on time-out, else the wait's error.
    virtual std::uint32_t wait(std::uint32_t milliseconds) = 0;
    virtual void cancel() = 0;
    // GetOverlappedResult of a completed request, without waiting: the byte count, or the error
    // in `error` with false.
    virtual bool result(std::size_t& bytes, std::uint32_t& error) = 0;
};

// A request with the buffers the driver reads and writes: they live and go together, so that a
// request the driver keeps after its cancel keeps its buffers too.
struct PendingControlRequest {
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> output;
    std::unique_ptr<OverlappedRequest> request;
};

// The device a transport talks to: whether its handle is usable, a new request on it (nothing,
// with the error, when its event cannot be created), and the keeper of requests the driver has
// not given back after their cancel.
class OverlappedDevice {
public:
    virtual ~OverlappedDevice() = default;
    virtual bool valid() const = 0;
    virtual std::unique_ptr<OverlappedRequest> newRequest(std::uint32_t& error) = 0;
    // The driver still holds the request: it must stay allocated until the driver completes it,
    // and for good when the driver never does.
    virtual void keepUntilCompleted(std::unique_ptr<PendingControlRequest> pending) = 0;
};

// ControlTransport::call over an overlapped device. The driver works on the request's own
// buffers; the reply is copied out once it has completed. A request still pending after the
// answer time is cancelled and given the grace to complete; one the driver keeps past that is
// left to the device and the call fails with 1460 all the same, so a hung driver holds its
// caller for at most answerMs + cancelGraceMs.
bool callOverlapped(OverlappedDevice& device, std::uint32_t ioctl, const void* input, std::size_t inputSize,
                    void* output, std::size_t outputSize, std::size_t& bytesReturned, std::uint32_t& windowsError,
                    ControlCallTimings timings = ControlCallTimings());

// The transport, except that once one of its calls has timed out (1460) every later call fails
// at once with 1460, without reaching the driver: a driver that left a request unanswered is not
// waited on again through it. A fresh transport asks the driver again.
std::unique_ptr<ControlTransport> unansweredLatchTransport(std::unique_ptr<ControlTransport> inner);

// One present interface of the driver's control interface class.
struct ProbedInterface {
    std::u16string path;
    bool opened = false;
    std::uint32_t openError = 0;
    std::optional<std::u16string> instanceId;  // nothing when its property could not be read
};

struct InterfaceProbe {
    std::uint32_t status = 0;  // 0, or the error that ended the enumeration (2: none found)
    std::vector<ProbedInterface> interfaces;
};

struct ControlInterfaceAccess {
    std::function<InterfaceProbe()> probe;
    std::function<std::unique_ptr<ControlTransport>(const std::u16string& path)> open;
};
// The transports it opens wait as `timings` say.
ControlInterfaceAccess platformControlInterfaceAccess(ControlCallTimings timings = ControlCallTimings());

std::unique_ptr<ControlTransport> openNativeControlTransport(const std::u16string& deviceInstanceId,
                                                             const ControlInterfaceAccess& access);
// The transport of the interface that belongs to the device instance; nothing when none or
// several match, the one that matches cannot be opened, or the id is empty or over 512
// characters.
std::unique_ptr<ControlTransport> openNativeControlTransport(const std::u16string& deviceInstanceId);

}  // namespace virtual_display::driver
