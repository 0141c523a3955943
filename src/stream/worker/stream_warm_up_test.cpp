#include "stream/worker/stream_warm_up.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "media/capture/desktop/capture_fakes_testing.h"

namespace host {
namespace {

using testing::FakeGraphicsDevice;

// A device access whose device creation the test releases, recording what the warm-up did.
struct WarmUpRig {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int creations = 0;
    int captureWarmUps = 0;
    int audioWarmUps = 0;
    std::shared_ptr<FakeGraphicsDevice> made = std::make_shared<FakeGraphicsDevice>();

    StreamDeviceAccess access() {
        made->luid = 7;
        StreamDeviceAccess a;
        a.createDevice = [this]() -> std::shared_ptr<GraphicsDevice> {
            std::unique_lock lock(mutex);
            ++creations;
            changed.notify_all();
            changed.wait(lock, [this] { return release; });
            return made;
        };
        a.warmCapture = [this](GraphicsDevice* d) {
            EXPECT_EQ(d, made.get());
            std::lock_guard lock(mutex);
            ++captureWarmUps;
            throw std::runtime_error("no capture runtime");  // ignored
        };
        a.warmAudio = [this] {
            std::lock_guard lock(mutex);
            ++audioWarmUps;
            changed.notify_all();
        };
        a.deviceLost = [](const GraphicsDevice* d) { return d->lost(); };
        a.deviceLuid = [](const GraphicsDevice* d) { return d->adapterLuid(); };
        a.expectedLuid = [] { return std::optional<std::uint64_t>(7); };
        a.deviceWaitMs = 20000;
        return a;
    }
    void waitForCreation() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return creations > 0; });
    }
    void releaseCreation() {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
};

TEST(StreamWarmUp, TheWarmedDeviceIsTakenByTheCaptureAfterTheWarmUp) {
    WarmUpRig rig;
    SharedCaptureDevice devices(rig.access());
    devices.startWarmUp(true);
    rig.waitForCreation();
    EXPECT_TRUE(devices.warming());
    devices.startWarmUp(true);  // a second start while one runs does nothing
    rig.releaseCreation();
    // The capture waits for the running warm-up's device.
    EXPECT_EQ(devices.takeSharedDevice(), rig.made);
    {
        std::unique_lock lock(rig.mutex);
        rig.changed.wait(lock, [&] { return rig.audioWarmUps == 1; });
        EXPECT_EQ(rig.creations, 1);
        EXPECT_EQ(rig.captureWarmUps, 1);
    }
    // A device is held: no further warm-up.
    devices.startWarmUp(false);
    EXPECT_FALSE(devices.warming());
}

TEST(StreamWarmUp, ADevicePublishedMeanwhileIsKept) {
    WarmUpRig rig;
    SharedCaptureDevice devices(rig.access());
    devices.startWarmUp(false);
    rig.waitForCreation();
    auto captures = std::make_shared<FakeGraphicsDevice>();
    captures->luid = 7;
    devices.publishSharedDevice(captures);
    EXPECT_EQ(devices.generation(), 1u);
    rig.releaseCreation();
    EXPECT_EQ(devices.takeSharedDevice(), captures);
    std::lock_guard lock(rig.mutex);
    EXPECT_EQ(rig.audioWarmUps, 0) << "no audio was asked for";
}

TEST(StreamWarmUp, OnlyAUsableDeviceOnTheExpectedAdapterIsHandedOn) {
    struct Case {
        const char* name;
        bool lost;
        std::optional<std::uint64_t> luid;
        std::optional<std::uint64_t> expected;
        bool handedOn;
    };
    const Case cases[] = {
        {"same adapter", false, 7, 7, true},
        {"lost", true, 7, 7, false},
        {"other adapter", false, 8, 7, false},
        {"adapter unknown", false, std::nullopt, 7, false},
        {"expected adapter unknown", false, 7, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WarmUpRig rig;
        StreamDeviceAccess access = rig.access();
        access.expectedLuid = [e = c.expected] { return e; };
        SharedCaptureDevice devices(access);
        auto device = std::make_shared<FakeGraphicsDevice>();
        device->isLost = c.lost;
        device->luid = c.luid;
        devices.publishSharedDevice(device);
        EXPECT_EQ(devices.takeSharedDevice() != nullptr, c.handedOn);
    }
    SharedCaptureDevice none(StreamDeviceAccess{});
    EXPECT_EQ(none.takeSharedDevice(), nullptr);
}

TEST(StreamWarmUp, APreparationStoresItsDeviceOnlyForItsOwnGeneration) {
    struct Case {
        const char* name;
        std::uint64_t threadGeneration;  // the record is at generation 2
        bool held;                       // a device is held already
        bool factoryThrows;
        bool audio;
        bool stored;
    };
    const Case cases[] = {
        {"its generation, nothing held", 2, false, false, true, true},
        // A publish started a newer generation while the thread ran.
        {"an older generation", 1, false, false, false, false},
        {"a device held meanwhile", 2, true, false, false, false},
        {"the factory fails", 2, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = std::make_shared<FakeGraphicsDevice>();
        auto held = std::make_shared<FakeGraphicsDevice>();
        int published = 0;
        int audio = 0;
        SourcePreparationRecord record;
        record.factory = [&]() -> std::shared_ptr<GraphicsDevice> {
            if (c.factoryThrows) throw std::runtime_error("no device");
            return made;
        };
        record.publish = [&](GraphicsDevice* d) {
            EXPECT_EQ(d, made.get());
            ++published;
            throw std::runtime_error("no capture runtime");  // ignored
        };
        record.audio = [&] {
            ++audio;
            throw std::runtime_error("no audio");  // ignored
        };
        record.generation = 2;
        record.pending = true;
        if (c.held) record.source = held;
        runSourcePreparation(record, c.audio, c.threadGeneration);
        EXPECT_FALSE(record.pending) << "waiters are released whatever was stored";
        const std::shared_ptr<GraphicsDevice> expected =
            c.stored ? std::shared_ptr<GraphicsDevice>(made) : (c.held ? std::shared_ptr<GraphicsDevice>(held) : nullptr);
        EXPECT_EQ(record.source, expected);
        EXPECT_EQ(published, c.factoryThrows ? 0 : 1);
        EXPECT_EQ(audio, c.audio ? 1 : 0);
    }
}

}  // namespace
}  // namespace host
