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

class ControlTransport {
public:
    virtual ~ControlTransport() = default;
    // bytesReturned and windowsError are set on every path; 87 for bad arguments, 1460 when the
    // driver did not answer in time.
    virtual bool call(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output,
                      std::size_t outputSize, std::size_t& bytesReturned, std::uint32_t& windowsError) = 0;
};

// One overlapped request on the device: its event and OVERLAPPED live exactly as long as this
// object, so it must not be destroyed while the driver may still complete into it.
class OverlappedRequest {
public:
    virtual ~OverlappedRequest() = default;
    // DeviceIoControl: 0 when it completed at once, 997 (ERROR_IO_PENDING) while pending, else
    // the Windows error.
    virtual std::uint32_t start(std::uint32_t ioctl, const void* input, std::uint32_t inputSize, void* output,
                                std::uint32_t outputSize) = 0;
    // Waits for the event: 0 signalled, 258 (WAIT_TIMEOUT) on time-out, else the wait's error.
    virtual std::uint32_t wait(std::uint32_t milliseconds) = 0;
    virtual void cancel() = 0;
    // GetOverlappedResult, waiting for completion when `wait` is set: the byte count, or the error
    // in `error` with false.
    virtual bool result(bool wait, std::size_t& bytes, std::uint32_t& error) = 0;
};

// The device a transport talks to: whether its handle is usable and a new request on it
// (nothing, with the error, when its event cannot be created).
class OverlappedDevice {
public:
    virtual ~OverlappedDevice() = default;
    virtual bool valid() const = 0;
    virtual std::unique_ptr<OverlappedRequest> newRequest(std::uint32_t& error) = 0;
};

// ControlTransport::call over an overlapped device. A request cancelled after the time-out is
// waited for until the driver has completed it, so that nothing it writes to lands in freed
// memory; the call still fails with 1460.
bool callOverlapped(OverlappedDevice& device, std::uint32_t ioctl, const void* input, std::size_t inputSize,
                    void* output, std::size_t outputSize, std::size_t& bytesReturned, std::uint32_t& windowsError,
                    std::uint32_t timeoutMs = kControlCallTimeoutMs);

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
ControlInterfaceAccess platformControlInterfaceAccess();

std::unique_ptr<ControlTransport> openNativeControlTransport(const std::u16string& deviceInstanceId,
                                                             const ControlInterfaceAccess& access);
// The transport of the interface that belongs to the device instance; nothing when none or
// several match, the one that matches cannot be opened, or the id is empty or over 512
// characters.
std::unique_ptr<ControlTransport> openNativeControlTransport(const std::u16string& deviceInstanceId);

}  // namespace virtual_display::driver
