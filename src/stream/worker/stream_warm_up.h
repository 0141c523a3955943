// The capture's shared graphics device of the worker: made ahead of a stream by a warm-up
// thread (which also readies the capture runtime and, when asked, the audio path), handed from
// one capture to the next, and taken by each new capture when it is still usable on the
// adapter the capture expects.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace host {

class GraphicsDevice;  // media/capture/desktop/capture_platform.h

struct StreamDeviceAccess {
    std::function<std::shared_ptr<GraphicsDevice>()> createDevice;  // empty result: none
    std::function<void(GraphicsDevice* device)> warmCapture;
    std::function<void()> warmAudio;
    std::function<bool(const GraphicsDevice* device)> deviceLost;
    std::function<std::optional<std::uint64_t>(const GraphicsDevice* device)> deviceLuid;
    std::function<std::optional<std::uint64_t>()> expectedLuid;
    // How long a capture waits for a running warm-up's device.
    std::int64_t deviceWaitMs = 3000;
};
StreamDeviceAccess platformStreamDeviceAccess();

// What one source preparation hands its device through: the hooks it runs, and under the mutex
// the prepared device, the pending flag its waiters wait on and the generation a device must
// still belong to when it is stored (a publish advances it).
struct SourcePreparationRecord {
    std::function<std::shared_ptr<GraphicsDevice>()> factory;  // empty result: none
    std::function<void(GraphicsDevice* device)> publish;      // readies the capture on the device
    std::function<void()> audio;
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<GraphicsDevice> source;
    bool pending = false;
    std::uint64_t generation = 0;
    std::thread thread;
};

// The preparation thread's body, for the generation current when it started: makes the device,
// readies the capture on it, stores it only when none is held and no newer generation began,
// always clears the pending flag and wakes the waiters, then readies audio when asked. The hooks'
// failures are ignored: a failed factory counts as no device.
void runSourcePreparation(SourcePreparationRecord& record, bool audio, std::uint64_t generation);

class SharedCaptureDevice {
public:
    explicit SharedCaptureDevice(StreamDeviceAccess access);
    ~SharedCaptureDevice();  // joins the warm-up thread
    SharedCaptureDevice(const SharedCaptureDevice&) = delete;
    SharedCaptureDevice& operator=(const SharedCaptureDevice&) = delete;

    // Starts a warm-up thread unless one runs or a device is held. Its device is kept only when
    // nothing was published meanwhile; warming the capture or the audio never fails it.
    void startWarmUp(bool audio);
    // A capture's device, for the next capture (advances the generation, wakes waiters).
    void publishSharedDevice(std::shared_ptr<GraphicsDevice> device);
    // The held device after any running warm-up (at most deviceWaitMs), when it is not lost and
    // sits on the expected adapter; none otherwise. Never throws.
    std::shared_ptr<GraphicsDevice> takeSharedDevice();

    bool warming();
    std::uint64_t generation();

private:
    StreamDeviceAccess access_;
    SourcePreparationRecord record_;
};

}  // namespace host
