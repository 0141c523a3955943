// The simulated machine's virtual display driver: the control interface's nine requests answered
// byte for byte from $ROOT/machine/virtual-display-driver.json, changed under its lock.
//
// Shape (one JSON object; every member optional):
//   {"protocol": {"major": 3, "minor": 6},
//    "leases": [{"id": "<decimal u64>", "timeoutMs": 15000, "expiresAt": <boot-clock ms>,
//                "outputs": [{"id": "<decimal u64>", "width": W, "height": H, "target": 0|1,
//                             "slot": N, "departingUntil": <boot-clock ms, absent: live>}]}],
//    "renderAdapter": {"low": L, "high": H},
//    "faults": {"refuseCreate": N (the N-th create from now answers 31), "lingerMs": M (a removed
//               output departs for M ms), "extraReplyBytes": N (every reply grows by N bytes),
//               "hang": true (the driver takes every request and completes none while it is set,
//               cancelled ones included; once it is gone a waiting request is carried out, a
//               cancelled one completes as aborted)}}
// A lease whose expiresAt has passed is dropped with its outputs. Outputs show on the virtual
// adapter (LUID low 0x2000, high 0) as targets 0 and 1. On the simulated desktop
// (machine/displays.json) a removed output's monitor leaves once the output has departed and no
// other output holds its target, and an output created on that target again brings it back, as
// Windows does; leases that expire or are released leave the desktop as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "display/virtual/driver/control_transport.h"

namespace virtual_display::driver {

inline constexpr std::uint32_t kSimulatedAdapterLow = 0x2000;

// One request as the driver takes it: the reply's byte count (limited to outputSize) or a Windows
// error; 997 (ERROR_IO_PENDING) while it hangs, the request then not carried out.
bool simulatedDriverCall(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output,
                         std::size_t outputSize, std::size_t& bytesReturned, std::uint32_t& windowsError);
// Whether the "hang" fault is set.
bool simulatedDriverHangs();

// The control transport over this driver, with overlapped requests: a request the driver holds
// is waited for as `timings` say, as on Windows.
std::unique_ptr<ControlTransport> simulatedControlTransport(ControlCallTimings timings = ControlCallTimings());

}  // namespace virtual_display::driver
