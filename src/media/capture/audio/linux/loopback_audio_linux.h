// The Linux build's render endpoint: the simulated machine's sound device
// (foundation/platform/linux/machine/simulated_audio.h) delivering its sound in real time,
// 10 ms per packet, as a WASAPI loopback client would receive it. Tests pass their own clock.
#pragma once

#include <cstdint>
#include <functional>

#include "media/capture/audio/loopback_audio.h"

namespace host {

// AUDCLNT_E_DEVICE_INVALIDATED and E_NOTFOUND, as the simulation reports a lost device.
inline constexpr std::int32_t kAudioDeviceInvalidated = static_cast<std::int32_t>(0x88890004u);
inline constexpr std::int32_t kAudioEndpointNotFound = static_cast<std::int32_t>(0x80070490u);

// The endpoint reads machine/audio/ at activation and again every 100 ms of `steadyNs` while it
// runs; `sleepMs` is the capture loop's idle wait.
LoopbackAudioAccess simulatedLoopbackAudioAccess(std::function<std::int64_t()> steadyNs,
                                                 std::function<void(std::uint32_t)> sleepMs);

}  // namespace host
