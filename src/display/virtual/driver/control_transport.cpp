#include "display/virtual/driver/control_transport.h"

#include <algorithm>
#include <atomic>
#include <cstring>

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
                    ControlCallTimings timings) {
    bytesReturned = 0;
    windowsError = 0;
    if (!device.valid() || inputSize > 0xFFFFFFFFu || outputSize > 0xFFFFFFFFu) {
        windowsError = kInvalidParameter;
        return false;
    }
    auto pending = std::make_unique<PendingControlRequest>();
    pending->request = device.newRequest(windowsError);
    if (!pending->request) return false;
    const auto* in = static_cast<const std::uint8_t*>(input);
    if (inputSize != 0) pending->input.assign(in, in + inputSize);
    pending->output.resize(outputSize);
    OverlappedRequest& request = *pending->request;
    // A completed request: its reply comes out of the request's own buffer.
    const auto completed = [&] {
        std::size_t bytes = 0;
        if (!request.result(bytes, windowsError)) return false;
        bytesReturned = std::min(bytes, outputSize);
        if (bytesReturned != 0) std::memcpy(output, pending->output.data(), bytesReturned);
        return true;
    };
    const std::uint32_t started =
        request.start(ioctl, pending->input.empty() ? nullptr : pending->input.data(),
                      static_cast<std::uint32_t>(inputSize), pending->output.empty() ? nullptr : pending->output.data(),
                      static_cast<std::uint32_t>(outputSize));
    if (started == 0) return completed();
    if (started != kIoPending) {
        windowsError = started;
        return false;
    }
    const std::uint32_t waited = request.wait(timings.answerMs);
    if (waited == 0) return completed();
    windowsError = waited == kWaitTimeout ? kTimeoutError : waited;
    request.cancel();
    // The driver may complete the cancelled request into its OVERLAPPED and buffers at any time:
    // one it has not given back within the grace is kept, never freed under it.
    if (request.wait(timings.cancelGraceMs) != 0) device.keepUntilCompleted(std::move(pending));
    return false;
}

namespace {

class UnansweredLatchTransport final : public ControlTransport {
public:
    explicit UnansweredLatchTransport(std::unique_ptr<ControlTransport> inner) : inner_(std::move(inner)) {}
    bool call(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output, std::size_t outputSize,
              std::size_t& bytesReturned, std::uint32_t& windowsError) override {
        if (unanswered_.load()) {
            bytesReturned = 0;
            windowsError = kTimeoutError;
            return false;
        }
        const bool ok = inner_->call(ioctl, input, inputSize, output, outputSize, bytesReturned, windowsError);
        if (!ok && windowsError == kTimeoutError) unanswered_ = true;
        return ok;
    }

private:
    std::unique_ptr<ControlTransport> inner_;
    std::atomic<bool> unanswered_{false};
};

}  // namespace

std::unique_ptr<ControlTransport> unansweredLatchTransport(std::unique_ptr<ControlTransport> inner) {
    if (!inner) return nullptr;
    return std::make_unique<UnansweredLatchTransport>(std::move(inner));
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
