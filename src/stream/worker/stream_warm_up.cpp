#include "stream/worker/stream_warm_up.h"

#include <chrono>

#include "media/capture/desktop/capture.h"
#include "media/capture/audio/loopback_audio.h"
#include "foundation/platform/thread_start.h"

namespace host {

void runSourcePreparation(SourcePreparationRecord& record, bool audio, std::uint64_t generation) {
    std::shared_ptr<GraphicsDevice> source;
    try {
        if (record.factory) source = record.factory();
    } catch (...) {
        source.reset();
    }
    if (source && record.publish) {
        try {
            record.publish(source.get());
        } catch (...) {
        }
    }
    {
        std::lock_guard lock(record.mutex);
        if (!record.source && record.generation == generation) record.source = std::move(source);
        record.pending = false;
    }
    record.changed.notify_all();
    if (audio && record.audio) {
        try {
            record.audio();
        } catch (...) {
        }
    }
}

SharedCaptureDevice::SharedCaptureDevice(StreamDeviceAccess access) : access_(std::move(access)) {
    record_.factory = access_.createDevice;
    record_.publish = access_.warmCapture;
    record_.audio = access_.warmAudio;
}

SharedCaptureDevice::~SharedCaptureDevice() {
    if (record_.thread.joinable()) record_.thread.join();
}

void SharedCaptureDevice::startWarmUp(bool audio) {
    {
        std::lock_guard lock(record_.mutex);
        if (record_.pending || record_.source) return;
    }
    if (record_.thread.joinable() && record_.thread.get_id() != std::this_thread::get_id()) record_.thread.join();
    std::lock_guard lock(record_.mutex);
    if (record_.pending || record_.source) return;
    record_.pending = true;
    try {
        record_.thread = startThread(ThreadRole::warmUp,
            [this, audio, generation = record_.generation] { runSourcePreparation(record_, audio, generation); });
    } catch (...) {
        record_.pending = false;
    }
}

void SharedCaptureDevice::publishSharedDevice(std::shared_ptr<GraphicsDevice> device) {
    {
        std::lock_guard lock(record_.mutex);
        record_.source = std::move(device);
        ++record_.generation;
    }
    record_.changed.notify_all();
}

std::shared_ptr<GraphicsDevice> SharedCaptureDevice::takeSharedDevice() {
    std::shared_ptr<GraphicsDevice> device;
    {
        std::unique_lock lock(record_.mutex);
        if (access_.deviceWaitMs > 0) {
            record_.changed.wait_for(lock, std::chrono::milliseconds(access_.deviceWaitMs),
                                     [this] { return !record_.pending; });
        } else {
            record_.changed.wait(lock, [this] { return !record_.pending; });
        }
        device = record_.source;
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
    std::lock_guard lock(record_.mutex);
    return record_.pending;
}

std::uint64_t SharedCaptureDevice::generation() {
    std::lock_guard lock(record_.mutex);
    return record_.generation;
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
