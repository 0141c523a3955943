// The service's hold on the virtual display driver: the owner's lease with its one or two
// outputs, kept alive by renewals and given back on stop. Every driver request goes through
// the control client; the controller's lock is held across the requests of one operation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "display/virtual/driver/control_client.h"

namespace zorvane::vdisplay {

using virtual_display::driver::ControlClient;
using virtual_display::driver::DriverOutput;
using virtual_display::driver::OwnerCapability;

struct OutputSpec {
    std::uint64_t outputId = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const OutputSpec&, const OutputSpec&) = default;
};

struct ControllerSnapshot {
    bool started = false;
    bool faulted = false;
    std::vector<DriverOutput> outputs;
};

inline constexpr std::uint64_t kLowestOwnerLease = 0x6000000000000000ULL;
inline constexpr std::uint32_t kLeaseTimeoutMs = 15000;

// Even sizes, 320..7680 by 200..4320, non-zero distinct output ids, one or two entries.
bool validOutputSpecs(const std::vector<OutputSpec>& specs);

class Controller {
public:
    // Throws std::invalid_argument("Invalid native departure budget") outside 0..3000 ms.
    Controller(ControlClient* client, std::uint64_t ownerLeaseId, const OwnerCapability& ownerCapability,
               std::int64_t departureBudgetMs);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    std::mutex& lock() { return lock_; }

    // Lock held.
    bool start(std::uint64_t leaseId, const OwnerCapability& capability, const std::vector<OutputSpec>& specs);
    bool addOutput(const OwnerCapability& capability, const OutputSpec& spec, int position);
    bool reconcileOutputs(const std::vector<OutputSpec>& from, const std::vector<OutputSpec>& to);
    bool renewLease();
    bool releaseLease();
    // The caller of start records what it started.
    void setStartedLocked(const std::vector<OutputSpec>& targets);

    // Take the lock.
    bool applyOutputs(const std::vector<OutputSpec>& specs);
    bool heartbeat();
    bool driverLeaseCurrent();
    bool stop();
    ControllerSnapshot snapshot();
    std::vector<OutputSpec> targets();
    std::uint64_t ownerLeaseId() const { return ownerLeaseId_; }

    // Under the lock: the release is tried and the capability wiped before the controller goes.
    void retire();

private:
    static constexpr int kSlots = 2;

    ControlClient* client_;
    std::mutex lock_;
    std::uint64_t leaseId_ = 0;
    std::uint64_t outputCount_ = 0;
    bool leaseActive_ = false;
    DriverOutput outputs_[kSlots];
    std::uint64_t ownerLeaseId_;
    OwnerCapability ownerCapability_;
    std::int64_t departureBudgetMs_;
    std::vector<OutputSpec> targets_;
    bool started_ = false;
    bool faulted_ = false;
};

// Puts the replacement in the slot; the old controller gives its lease back and is freed.
void resetController(std::unique_ptr<Controller>& slot, std::unique_ptr<Controller> replacement = nullptr);

}  // namespace zorvane::vdisplay
