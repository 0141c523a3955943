#include "display/recovery/lease_release_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace host {
namespace {

using virtual_display::driver::LeaseReply;
using virtual_display::driver::StateEntry;
using virtual_display::driver::StateReply;

constexpr std::uint64_t kOwner = 0x6000000000000001ULL;
constexpr std::uint64_t kOther = 0x6000000000000002ULL;

// A driver whose leases are all free unless told otherwise, and that counts the lease queries.
struct FakeDriver {
    std::map<std::uint64_t, LeaseReply> leases;
    StateReply state;
    int leaseQueries = 0;
    bool helloFails = false;

    DriverLeaseQueries queries() {
        DriverLeaseQueries q;
        q.hello = [this] {
            virtual_display::driver::ProtocolReply reply;
            reply.status = helloFails ? 1 : 0;
            return reply;
        };
        q.lease = [this](std::uint64_t owner) {
            ++leaseQueries;
            if (const auto it = leases.find(owner); it != leases.end()) return it->second;
            LeaseReply free;
            free.leaseId = owner;
            return free;
        };
        q.outputs = [this] { return state; };
        return q;
    }
};

StateEntry output(std::uint32_t kind, std::uint64_t owner, std::uint64_t display) {
    StateEntry entry;
    entry.kind = kind;
    entry.leaseId = owner;
    entry.outputId = display;
    return entry;
}

void setOutputs(StateReply& state, std::vector<StateEntry> entries) {
    state.entries = std::move(entries);
    state.entryCount = static_cast<std::uint32_t>(state.entries.size());
    state.kind1Count = state.kind2Count = 0;
    for (const auto& e : state.entries) (e.kind == 2 ? state.kind2Count : state.kind1Count) += 1;
}

TEST(LeaseReleaseChecksTest, AnIdBelowTheFloorAsksNothing) {
    FakeDriver driver;
    EXPECT_FALSE(allLeasesReleased({0x5FFFFFFFFFFFFFFFULL, kOwner}, driver.queries()));
    EXPECT_EQ(driver.leaseQueries, 0);
    EXPECT_FALSE(allLeasesReleased({kOwner, 0x5FFFFFFFFFFFFFFFULL, kOther}, driver.queries()));
    EXPECT_EQ(driver.leaseQueries, 1);
    EXPECT_TRUE(allLeasesReleased({}, driver.queries()));
    EXPECT_TRUE(allLeasesReleased({kOwner, kOther}, driver.queries()));
}

TEST(LeaseReleaseChecksTest, OnlyAFreeEchoedLeaseCounts) {
    struct Case {
        const char* name;
        std::function<void(LeaseReply&)> change;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"held", [](auto& r) { r.leaseState = 1; }},
             {"an output left", [](auto& r) { r.outputCount = 1; }},
             {"a departure pending", [](auto& r) { r.departingCount = 1; }},
             {"another owner echoed", [](auto& r) { r.leaseId = kOther; }},
             {"failed status", [](auto& r) { r.status = 2; }},
         }) {
        SCOPED_TRACE(c.name);
        FakeDriver driver;
        LeaseReply reply;
        reply.leaseId = kOwner;
        c.change(reply);
        driver.leases[kOwner] = reply;
        EXPECT_FALSE(allLeasesReleased({kOwner}, driver.queries()));
        EXPECT_FALSE(recordedLeasesReleased({{kOwner, {}}}, driver.queries()));
    }
}

TEST(LeaseReleaseChecksTest, InventoryConfirmsOnlyAnOutputListFreeOfTheRecords) {
    const std::vector<RecordedLease> recorded = {{kOwner, {11, 12}}};
    struct Case {
        const char* name;
        std::function<void(FakeDriver&)> change;
        bool confirmed;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"empty list", [](auto&) {}, true},
             {"foreign output on another display", [](auto& d) { setOutputs(d.state, {output(1, 0x7000000000000000ULL, 40)}); }, true},
             {"foreign output on a recorded display", [](auto& d) { setOutputs(d.state, {output(1, 0x7000000000000000ULL, 12)}); }, false},
             {"output of the recorded lease", [](auto& d) { setOutputs(d.state, {output(2, kOwner, 40)}); }, false},
             {"absent display listed", [](auto& d) { setOutputs(d.state, {output(1, 0, 99)}); }, false},
             {"kind 3", [](auto& d) { setOutputs(d.state, {output(3, 0, 40)}); }, false},
             {"17 entries",
              [](auto& d) {
                  std::vector<StateEntry> entries(17, output(1, 0, 40));
                  setOutputs(d.state, entries);
              },
              false},
             {"counts that do not add up", [](auto& d) { setOutputs(d.state, {output(1, 0, 40)}); d.state.kind2Count = 1; }, false},
             {"error word", [](auto& d) { d.state.flags = 1; }, false},
             {"hello fails", [](auto& d) { d.helloFails = true; }, false},
             {"lease still held", [](auto& d) { d.leases[kOwner].leaseState = 1; d.leases[kOwner].leaseId = kOwner; }, false},
         }) {
        SCOPED_TRACE(c.name);
        FakeDriver driver;
        c.change(driver);
        const auto inventory = releasedLeaseInventory(driver.queries(), recorded, {99});
        ASSERT_EQ(inventory.has_value(), c.confirmed);
        if (!inventory) continue;
        EXPECT_EQ(inventory->leases, (std::vector<ReleasedLeaseEntry>{{kOwner, kLeaseStateAbsent, 0, 0}}));
        EXPECT_EQ(inventory->displays, (std::vector<ReleasedDisplayEntry>{{kOwner, 11, kLeaseStateAbsent},
                                                                          {kOwner, 12, kLeaseStateAbsent}}));
    }
}

}  // namespace
}  // namespace host
