/*
 * Keeps one driver lease and its one or two outputs in line with a wanted list, and reports a
 * fault once it cannot. start takes the lease and creates the outputs, setStartedLocked marks them
 * as running, applyOutputs moves to another list or back again, heartbeat keeps the lease alive,
 * and stop or retire gives it up. lock_ guards the shared state: start and setStartedLocked expect
 * the caller to hold it, while methods such as applyOutputs and heartbeat take it themselves and
 * must not be called under it.
 */
#include "display/virtual/driver/vdisplay_controller.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace zorvane::vdisplay {

namespace {

bool validSize(const OutputSpec& spec) {
    return spec.outputId != 0 && spec.width % 2 == 0 && spec.height % 2 == 0 && spec.width >= 320 &&
           spec.width <= 7680 && spec.height >= 200 && spec.height <= 4320;
}

bool zeroCapability(const OwnerCapability& capability) {
    return std::all_of(capability.begin(), capability.end(), [](std::uint8_t b) { return b == 0; });
}

bool validLeaseTimeout(std::uint32_t ms) { return ms >= 3000 && ms <= 15000; }

}  // namespace

bool validOutputSpecs(const std::vector<OutputSpec>& specs) {
    if (specs.empty() || specs.size() > 2) return false;
    for (const OutputSpec& spec : specs)
        if (!validSize(spec)) return false;
    return specs.size() == 1 || specs[0].outputId != specs[1].outputId;
}

Controller::Controller(ControlClient* client, std::uint64_t ownerLeaseId, const OwnerCapability& ownerCapability,
                       std::int64_t departureBudgetMs)
    : client_(client), ownerLeaseId_(ownerLeaseId), ownerCapability_(ownerCapability),
      departureBudgetMs_(departureBudgetMs) {
    if (departureBudgetMs < 0 || departureBudgetMs > 3000)
        throw std::invalid_argument("Invalid native departure budget");
}

// Only wipes the capability. The driver keeps the lease until it runs out unless stop or retire
// came first.
Controller::~Controller() { ownerCapability_.fill(0); }

bool Controller::start(std::uint64_t leaseId, const OwnerCapability& capability, const std::vector<OutputSpec>& specs) {
    if (leaseId_ != 0 || leaseId < kLowestOwnerLease || zeroCapability(capability) || !validOutputSpecs(specs))
        return false;
    if (!client_->queryProtocol().ok()) return false;
    const auto lease = client_->queryLease(leaseId);
    if (!lease.ok() || lease.leaseId != leaseId || lease.leaseState != 0 || lease.outputCount != 0 ||
        lease.departingCount != 0)
        return false;
    // addOutput needs both set. No separate request opens the lease: the first create names it and
    // its time-out.
    leaseId_ = leaseId;
    leaseActive_ = true;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (!addOutput(capability, specs[i], static_cast<int>(i))) {
            // Takes back what was created before the failure, such as output 1 when output 2 is
            // refused.
            releaseLease();
            return false;
        }
    }
    leaseActive_ = true;
    return true;
}

// position picks only the monitor name. The reply is appended, so outputs_ runs in order of
// creation: going from {11, 13} to {14, 13} leaves it as 13, 14.
bool Controller::addOutput(const OwnerCapability& capability, const OutputSpec& spec, int position) {
    if (leaseId_ == 0 || !leaseActive_ || outputCount_ >= kSlots || (position != 0 && position != 1) ||
        !validSize(spec))
        return false;
    for (std::uint64_t i = 0; i < outputCount_; ++i)
        if (outputs_[i].outputId == spec.outputId) return false;
    virtual_display::driver::CreateOutputRequest request;
    request.leaseId = leaseId_;
    request.outputId = spec.outputId;
    request.width = spec.width;
    request.height = spec.height;
    const bool portrait = spec.height > spec.width;
    request.physicalWidthMm = portrait ? 340 : 600;
    request.physicalHeightMm = portrait ? 600 : 340;
    request.refreshMilliHz = 60000;
    request.timeoutMs = kLeaseTimeoutMs;
    request.monitorName = position == 0 ? "Zorvane Display 1" : "Zorvane Display 2";
    request.capability = capability;
    const auto reply = client_->createOutput(request);
    request.capability.fill(0);
    if (!reply.ok()) return false;
    if (reply.output.leaseId != leaseId_ || reply.output.outputId != spec.outputId ||
        !validLeaseTimeout(reply.output.timeoutMs)) {
        // An answer about another lease or output cannot be relied on, so the lease takes no more
        // work. leaseId_ is kept for the release.
        leaseActive_ = false;
        return false;
    }
    outputs_[outputCount_++] = reply.output;
    return true;
}

// Works in three steps: remove what differs, wait until nothing departs, create what is missing.
// Sizes are compared between the two lists, not with the driver's record. A false return can leave
// the change half done, which applyOutputs then tries to undo by swapping the lists.
bool Controller::reconcileOutputs(const std::vector<OutputSpec>& from, const std::vector<OutputSpec>& to) {
    // Sizes are never changed in place: an output stays only when `to` holds it unchanged.
    std::vector<std::uint64_t> removals;
    if (leaseActive_) {
        for (std::uint64_t i = 0; i < outputCount_; ++i) {
            const std::uint64_t id = outputs_[i].outputId;
            const auto inFrom = std::find_if(from.begin(), from.end(), [&](const OutputSpec& s) { return s.outputId == id; });
            const auto inTo = std::find_if(to.begin(), to.end(), [&](const OutputSpec& s) { return s.outputId == id; });
            const bool stays = inFrom != from.end() && inTo != to.end() && inFrom->width == inTo->width &&
                               inFrom->height == inTo->height;
            if (!stays) removals.push_back(id);
        }
    }
    for (std::uint64_t id : removals) {
        std::uint64_t slot = 0;
        while (slot < outputCount_ && outputs_[slot].outputId != id) ++slot;
        if (slot == outputCount_ || leaseId_ == 0 || !leaseActive_) return false;
        if (!client_->removeOutput(leaseId_, id).ok()) return false;
        for (std::uint64_t i = slot; i + 1 < outputCount_; ++i) outputs_[i] = outputs_[i + 1];
        outputs_[--outputCount_] = DriverOutput{};
    }
    if (leaseId_ == 0 || !leaseActive_ || departureBudgetMs_ < 0 || departureBudgetMs_ > 3000) return false;
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        const auto lease = client_->queryLease(leaseId_);
        if (!lease.ok() || lease.leaseId != leaseId_) return false;
        // The driver's outputCount includes departing outputs. After one of two is removed it may
        // say 2 with 1 departing, and 2 - 1 matches the one still recorded. The first test keeps
        // the subtraction from going below zero.
        if (lease.outputCount < lease.departingCount || outputCount_ != lease.outputCount - lease.departingCount)
            return false;
        if (lease.departingCount == 0) {
            // A lease the driver no longer has is accepted only with no outputs left; the next
            // create opens it again.
            if (lease.leaseState == 0 && outputCount_ != 0) return false;
            for (std::size_t position = 0; position < to.size(); ++position) {
                const OutputSpec& spec = to[position];
                bool exists = false;
                for (std::uint64_t i = 0; i < outputCount_; ++i) exists = exists || outputs_[i].outputId == spec.outputId;
                if (!exists && !addOutput(ownerCapability_, spec, static_cast<int>(position))) return false;
            }
            return true;
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
        // applyOutputs holds lock_ all this time, so heartbeat cannot renew and the loop does it.
        // A budget of 0 gives up at the first query that finds a departure.
        if (waited >= departureBudgetMs_ || (lease.leaseState != 0 && !renewLease())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Controller::setStartedLocked(const std::vector<OutputSpec>& targets) {
    targets_ = targets;
    started_ = true;
}

bool Controller::applyOutputs(const std::vector<OutputSpec>& specs) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_ || !validOutputSpecs(specs)) return false;
    if (specs == targets_) return true;
    started_ = false;
    if (reconcileOutputs(targets_, specs)) {
        targets_ = specs;
        started_ = true;
        faulted_ = false;
        return true;
    }
    // The result is false even when the old outputs are back; started_ tells the two endings
    // apart.
    if ((leaseActive_ || leaseId_ == 0) && reconcileOutputs(specs, targets_)) {
        started_ = true;
        faulted_ = false;
    } else {
        faulted_ = true;
    }
    return false;
}

bool Controller::renewLease() {
    if (leaseId_ == 0 || !leaseActive_) return false;
    return client_->renewLease(leaseId_, kLeaseTimeoutMs).ok();
}

bool Controller::heartbeat() {
    std::lock_guard<std::mutex> guard(lock_);
    // One failed renewal is final: until setStartedLocked is called again, later heartbeats and
    // applyOutputs fail without asking the driver.
    if (started_ && renewLease()) return true;
    started_ = false;
    faulted_ = true;
    return false;
}

bool Controller::driverLeaseCurrent() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_ || faulted_ || leaseId_ == 0 || !leaseActive_ || outputCount_ == 0) return false;
    const auto lease = client_->queryLease(leaseId_);
    return lease.ok() && lease.leaseId == leaseId_ && lease.leaseState != 0 && lease.outputCount == outputCount_ &&
           lease.departingCount == 0;
}

bool Controller::releaseLease() {
    // Cleared before the request, so even a failed release ends renewals and creates. leaseId_ and
    // the outputs go only on success, which lets stop try again.
    leaseActive_ = false;
    if (leaseId_ == 0) return true;
    if (!client_->releaseLease(leaseId_).ok()) return false;
    leaseId_ = 0;
    outputCount_ = 0;
    outputs_[0] = outputs_[1] = DriverOutput{};
    return true;
}

bool Controller::stop() {
    std::lock_guard<std::mutex> guard(lock_);
    started_ = false;
    const bool released = releaseLease();
    faulted_ = !released;
    return released;
}

ControllerSnapshot Controller::snapshot() {
    std::lock_guard<std::mutex> guard(lock_);
    ControllerSnapshot out;
    if (!started_) {
        out.faulted = faulted_;
        return out;
    }
    out.started = true;
    out.faulted = faulted_;
    for (const OutputSpec& target : targets_) {
        bool found = false;
        for (std::uint64_t i = 0; leaseActive_ && i < outputCount_ && !found; ++i) {
            if (outputs_[i].outputId == target.outputId) {
                out.outputs.push_back(outputs_[i]);
                found = true;
            }
        }
        // A target without a record, or a lease no longer active, is shown as a fault though the
        // members stay as they are. Otherwise the outputs follow targets_, not the order of
        // creation.
        if (!found) return {false, true, {}};
    }
    return out;
}

std::vector<OutputSpec> Controller::targets() {
    std::lock_guard<std::mutex> guard(lock_);
    return targets_;
}

void Controller::retire() {
    std::lock_guard<std::mutex> guard(lock_);
    releaseLease();
    ownerCapability_.fill(0);
}

void resetController(std::unique_ptr<Controller>& slot, std::unique_ptr<Controller> replacement) {
    std::unique_ptr<Controller> old = std::move(slot);
    // The replacement is in place before the old controller is retired, since retire waits for its
    // lock and a driver call. A null replacement just empties the slot.
    slot = std::move(replacement);
    if (old) old->retire();
}

}  // namespace zorvane::vdisplay
