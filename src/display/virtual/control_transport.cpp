#include "display/virtual/control_transport.h"

#include "foundation/text/text.h"

namespace virtual_display::driver {

namespace {
constexpr std::uint32_t kIoPending = 997;
constexpr std::uint32_t kWaitTimeout = 258;
constexpr std::uint32_t kTimeoutError = 1460;
constexpr std::uint32_t kInvalidParameter = 87;
}  // namespace

bool callOverlapped(OverlappedDevice& device, std::uint32_t ioctl, const void* input, std::size_t inputSize,
                    void* output, std::size_t outputSize, std::size_t& bytesReturned, std::uint32_t& windowsError,
                    std::uint32_t timeoutMs) {
    bytesReturned = 0;
    windowsError = 0;
    if (!device.valid() || inputSize > 0xFFFFFFFFu || outputSize > 0xFFFFFFFFu) {
        windowsError = kInvalidParameter;
        return false;
    }
    std::uint32_t error = 0;
    std::unique_ptr<OverlappedRequest> request = device.newRequest(error);
    if (!request) {
        windowsError = error;
        return false;
    }
    const std::uint32_t started = request->start(ioctl, input, static_cast<std::uint32_t>(inputSize), output,
                                                 static_cast<std::uint32_t>(outputSize));
    if (started == 0) return request->result(false, bytesReturned, windowsError);
    if (started != kIoPending) {
        windowsError = started;
        return false;
    }
    const std::uint32_t waited = request->wait(timeoutMs);
    if (waited == 0) return request->result(false, bytesReturned, windowsError);
    // The driver may still complete the cancelled request into the OVERLAPPED and the caller's
    // buffer: wait for that before either goes away.
    request->cancel();
    std::size_t ignoredBytes = 0;
    std::uint32_t ignoredError = 0;
    request->result(true, ignoredBytes, ignoredError);
    windowsError = waited == kWaitTimeout ? kTimeoutError : waited;
    return false;
}


std::unique_ptr<ControlTransport> openNativeControlTransport(const std::u16string& deviceInstanceId,
                                                             const ControlInterfaceAccess& access) {
    if (deviceInstanceId.empty() || deviceInstanceId.size() > 512) return nullptr;
    const InterfaceProbe first = access.probe();
    if (first.status != 0) return nullptr;
    std::u16string path;
    int matches = 0;
    for (const ProbedInterface& probed : first.interfaces) {
        if (!probed.instanceId || probed.instanceId->empty() || probed.instanceId->size() > 511) continue;
        if (!host::equalsIgnoringAsciiCase(*probed.instanceId, deviceInstanceId)) continue;
        if (!probed.opened) return nullptr;
        path = probed.path;
        ++matches;
    }
    if (matches != 1 || path.empty() || path.size() > 4096) return nullptr;
    // The interface must still be the one seen: present once and openable.
    const InterfaceProbe second = access.probe();
    int same = 0;
    bool opened = false;
    for (const ProbedInterface& probed : second.interfaces) {
        if (probed.path != path) continue;
        ++same;
        opened = probed.opened;
    }
    if (same != 1 || !opened) return nullptr;
    return access.open(path);
}

std::unique_ptr<ControlTransport> openNativeControlTransport(const std::u16string& deviceInstanceId) {
    return openNativeControlTransport(deviceInstanceId, platformControlInterfaceAccess());
}

}  // namespace virtual_display::driver
