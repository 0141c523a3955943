// What a running stream holds of the machine: the thread's execution state (no sleep, display
// on), the process above normal priority without execution-speed throttling, and a raised GPU
// scheduling priority. Each hold undoes exactly what it did, on release. No hold throws for a
// failed system call: the failure only leaves nothing to undo.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "stream/holds/gpu_priority_boost.h"

namespace host {

struct GpuPriorityAccess;  // foundation/diagnostics/sampling.h

inline constexpr std::uint32_t kStreamingExecutionState = 0x80000003u;  // continuous, display, system
inline constexpr std::uint32_t kNormalPriorityClass = 0x20;
inline constexpr std::uint32_t kIdlePriorityClass = 0x40;
inline constexpr std::uint32_t kHighPriorityClass = 0x80;
inline constexpr std::uint32_t kBelowNormalPriorityClass = 0x4000;
inline constexpr std::uint32_t kAboveNormalPriorityClass = 0x8000;

// SetThreadExecutionState: takes a state, answers the previous one (0 on failure).
using ExecutionStateSetter = std::function<std::uint32_t(std::uint32_t)>;
ExecutionStateSetter platformExecutionStateSetter();

// Held on the thread that took it; released on the same thread.
class ExecutionStateHold {
public:
    explicit ExecutionStateHold(ExecutionStateSetter setter);
    ~ExecutionStateHold();
    ExecutionStateHold(const ExecutionStateHold&) = delete;
    ExecutionStateHold& operator=(const ExecutionStateHold&) = delete;
    // 0: the request failed (the holder warns) and nothing is restored.
    std::uint32_t previous() const { return previous_; }

private:
    ExecutionStateSetter setter_;
    std::uint32_t previous_ = 0;
};

// The process's priority class and power throttling (GetPriorityClass, SetPriorityClass,
// SetProcessInformation with ProcessPowerThrottling: controlSpeed true asks for execution speed
// throttling off, false gives the decision back to the system).
struct ProcessPriorityAccess {
    std::function<std::uint32_t()> getClass;
    std::function<bool(std::uint32_t)> setClass;
    std::function<bool(bool controlSpeed)> setThrottling;
};
ProcessPriorityAccess platformProcessPriorityAccess();

// Reference-counted across the process: the first holder raises, the last one restores, under
// one process-wide mutex. All holders of a process use one access (the first holder's).
class ProcessPriorityBoost {
public:
    explicit ProcessPriorityBoost(ProcessPriorityAccess access = platformProcessPriorityAccess());
    ~ProcessPriorityBoost();
    ProcessPriorityBoost(const ProcessPriorityBoost&) = delete;
    ProcessPriorityBoost& operator=(const ProcessPriorityBoost&) = delete;

private:
    ProcessPriorityAccess access_;
};


// Raises the GPU scheduling class for the capture's adapter (nothing without one) and restores
// it on destruction when the class is still the one it applied (the graphics kernel's process
// scheduling class through the foundation's access). Belongs to one capture thread.
class GpuPriorityHold {
public:
    GpuPriorityHold(std::optional<std::uint64_t> adapterLuid, const GpuPriorityAccess& access);
    ~GpuPriorityHold();
    GpuPriorityHold(const GpuPriorityHold&) = delete;
    GpuPriorityHold& operator=(const GpuPriorityHold&) = delete;
    const GpuPriorityBoost& record() const { return record_; }

private:
    std::function<std::optional<int>()> getClass_;
    std::function<bool(int)> setClass_;
    GpuPriorityBoost record_;
};

// The hold over this build's GPU priority access.
std::unique_ptr<GpuPriorityHold> makePlatformGpuPriorityHold(std::optional<std::uint64_t> adapterLuid);

}  // namespace host
