#include "stream/worker/stream_warm_up.h"

#include <chrono>

#include "media/capture/desktop/capture.h"
#include "media/capture/audio/loopback_audio.h"

namespace host {

SharedCaptureDevice::SharedCaptureDevice(StreamDeviceAccess access) : access_(std::move(access)) {}

SharedCaptureDevice::~SharedCaptureDevice() {
    if (thread_.joinable()) thread_.join();
}

void SharedCaptureDevice::startWarmUp(bool audio) {
    {
        std::lock_guard lock(mutex_);
        if (warming_ || device_) return;
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::lock_guard lock(mutex_);
    if (warming_ || device_) return;
    warming_ = true;
    try {
        thread_ = std::thread([this, audio, generation = generation_] { warmUp(audio, generation); });
    } catch (...) {
        warming_ = false;
    }
}

void SharedCaptureDevice::warmUp(bool audio, std::uint64_t generation) {
    std::shared_ptr<GraphicsDevice> device;
    try {
        if (access_.createDevice) device = access_.createDevice();
    } catch (...) {
        device.reset();
    }
    if (device && access_.warmCapture) {
        try {
            access_.warmCapture(device.get());
        } catch (...) {
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (!device_ && generation_ == generation) device_ = std::move(device);
        warming_ = false;
    }
    changed_.notify_all();
    if (audio && access_.warmAudio) {
        try {
            access_.warmAudio();
        } catch (...) {
        }
    }
}

void SharedCaptureDevice::publishSharedDevice(std::shared_ptr<GraphicsDevice> device) {
    {
        std::lock_guard lock(mutex_);
        device_ = std::move(device);
        ++generation_;
    }
    changed_.notify_all();
}

std::shared_ptr<GraphicsDevice> SharedCaptureDevice::takeSharedDevice() {
    std::shared_ptr<GraphicsDevice> device;
    {
        std::unique_lock lock(mutex_);
        if (access_.deviceWaitMs > 0) {
            changed_.wait_for(lock, std::chrono::milliseconds(access_.deviceWaitMs), [this] { return !warming_; });
        } else {
            changed_.wait(lock, [this] { return !warming_; });
        }
        device = device_;
    }
    if (!device) return nullptr;
    try {
        if (!access_.deviceLost || access_.deviceLost(device.get())) return nullptr;
        if (!access_.deviceLuid || !access_.expectedLuid) return nullptr;
        const std::optional<std::uint64_t> luid = access_.deviceLuid(device.get());
        const std::optional<std::uint64_t> expected = access_.expectedLuid();
        if (!luid || !expected || *luid != *expected) return nullptr;
    } catch (...) {
        return nullptr;
    }
    return device;
}

bool SharedCaptureDevice::warming() {
    std::lock_guard lock(mutex_);
    return warming_;
}

std::uint64_t SharedCaptureDevice::generation() {
    std::lock_guard lock(mutex_);
    return generation_;
}

StreamDeviceAccess platformStreamDeviceAccess() {
    StreamDeviceAccess access;
    access.createDevice = createCaptureDevice;
    access.warmCapture = warmUpWindowsGraphicsCapture;
    access.warmAudio = [] { warmUpLoopbackAudio(); };
    access.deviceLost = isDeviceLost;
    access.deviceLuid = deviceAdapterLuid;
    access.expectedLuid = defaultAdapterLuid;
    return access;
}

}  // namespace host
