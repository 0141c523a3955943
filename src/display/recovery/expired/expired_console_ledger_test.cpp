/*
 * Checks which ledgers expiredConsoleLedgerJson accepts, the exact text it writes and the sizes of
 * journal it will pin, then checks what topologyFingerprintSha256 depends on. The ledger tests
 * start from one valid ledger and read the outcome through errorText, where an empty string means
 * that nothing was thrown. The expected pin digests are literals from an outside tool, so a
 * mistake in the project's own hashing cannot confirm itself.
 */
#include "display/recovery/expired/expired_console_ledger.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/journals/journal_testing.h"
#include "display/journals/topology_baseline_record.h"
#include "display/topology/ccd/ccd_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::errorText;

// The valid starting point: a test that expects a refusal relies on everything it did not change
// being acceptable. The pending operation and its digest stay empty, which the writer accepts.
NativeStreamExpiredConsoleLedger ledger() {
    NativeStreamExpiredConsoleLedger g;
    g.profileSha256 = std::string(64, 'a');
    g.launchSha256 = std::string(64, 'b');
    g.current = NativeDisplayLease{100, 3, testing::launchTargets()};
    // Two outputs, so that a case can spoil outputs[1] while outputs[0] stays valid, or make the
    // second display repeat the first.
    g.leases = {{0x6000000000000001ULL, {{11, 1}, {12, 2}}}};
    return g;
}

// Builds a lease in which the number of outputs is the thing under test: displays and connectors
// are all distinct. For three outputs it gives {100, 0}, {101, 1} and {102, 2}; for zero, an empty
// list.
NativeStreamExpiredConsoleLease leaseWith(std::uint64_t lease, std::size_t outputs) {
    NativeStreamExpiredConsoleLease entry{lease, {}};
    for (std::size_t i = 0; i < outputs; ++i) entry.outputs.push_back({100 + i, static_cast<std::uint32_t>(i)});
    return entry;
}

TEST(ExpiredConsoleLedgerTest, LeaseRules) {
    struct Case {
        const char* name;
        std::function<void(NativeStreamExpiredConsoleLedger&)> change;
        bool accepted;
    };
    const auto leases = [](std::size_t n) {
        std::vector<NativeStreamExpiredConsoleLease> list;
        // The lease numbers run upwards and differ, but display 100 appears in each lease. The
        // count cases therefore also rely on a display being allowed in more than one lease.
        for (std::size_t i = 0; i < n; ++i) list.push_back(leaseWith(0x6000000000000001ULL + i, 1));
        return list;
    };
    // The limits are tried on both sides: 8 leases pass while 9 and 0 fail, and the same holds for
    // the outputs of one lease. A display may repeat across leases but not inside one.
    for (const Case& c : std::initializer_list<Case>{
             {"8 leases", [&](auto& g) { g.leases = leases(8); }, true},
             {"9 leases", [&](auto& g) { g.leases = leases(9); }, false},
             {"no lease", [&](auto& g) { g.leases.clear(); }, false},
             {"8 outputs", [](auto& g) { g.leases = {leaseWith(0x6000000000000001ULL, 8)}; }, true},
             {"9 outputs", [](auto& g) { g.leases = {leaseWith(0x6000000000000001ULL, 9)}; }, false},
             {"no output", [](auto& g) { g.leases = {leaseWith(0x6000000000000001ULL, 0)}; }, false},
             {"same lease apart",
              [](auto& g) {
                  // The repeated lease has a different one between its two entries, so comparing
                  // neighbours in the given order would miss it.
                  g.leases = {leaseWith(0x6000000000000001ULL, 1), leaseWith(0x6000000000000005ULL, 1),
                              leaseWith(0x6000000000000001ULL, 1)};
              },
              false},
             {"lease below the floor", [](auto& g) { g.leases = {leaseWith(0x5000000000000000ULL, 1)}; }, false},
             {"connector 0xffffffff", [](auto& g) { g.leases[0].outputs[1].connector = 0xFFFFFFFFu; }, false},
             {"display 0", [](auto& g) { g.leases[0].outputs[1].display = 0; }, false},
             {"display twice in one lease", [](auto& g) { g.leases[0].outputs[1].display = 11; }, false},
             {"display in two leases",
              [](auto& g) { g.leases.push_back({0x6000000000000002ULL, {{11, 1}}}); }, true},
             {"upper-case profile digest", [](auto& g) { g.profileSha256 = std::string(64, 'A'); }, false},
         }) {
        SCOPED_TRACE(c.name);
        // A fresh ledger for each case keeps one change from leaking into the next.
        NativeStreamExpiredConsoleLedger g = ledger();
        c.change(g);
        // No snapshots are passed, so the outcome depends on the ledger's own fields and not on
        // the pins.
        const std::string error = errorText([&] { expiredConsoleLedgerJson(g, {}); });
        EXPECT_EQ(error, c.accepted ? "" : "native_stream_journal_invalid");
    }
}

TEST(ExpiredConsoleLedgerTest, CanonicalTextSortsLeasesAndPins) {
    NativeStreamExpiredConsoleLedger g = ledger();
    g.kind = 2;
    // The leases are given in descending order and come out ascending, while the outputs inside a
    // lease keep their given order: 12 stays ahead of 11. Displays are written as 16 hex digits,
    // so 12 ends in 0c and 21 in 15; connectors stay decimal.
    g.leases = {{0x6000000000000009ULL, {{21, 7}}}, {0x6000000000000001ULL, {{12, 2}, {11, 1}}}};
    // Given as 4, 0, 1 and expected as 0, 1, 4: the pins are sorted by kind, so the order of the
    // snapshots cannot change the ledger's digest.
    const std::vector<NativeStreamExpiredConsolePrivateSnapshot> snapshots = {{4, "baseline"}, {0, "runtime"}, {1, "identity"}};
    const std::string text = expiredConsoleLedgerJson(g, snapshots);
    const std::string expected =
        "{\"kind\":2,\"profileSha256\":\"" + std::string(64, 'a') + "\",\"launchSha256\":\"" + std::string(64, 'b') +
        "\",\"pendingOperation\":\"\",\"pendingRequestSha256\":\"\",\"current\":" + nativeDisplayLeaseJson(g.current) +
        ",\"leases\":[{\"lease\":\"6000000000000001\",\"outputs\":[{\"display\":\"000000000000000c\",\"connector\":2},"
        "{\"display\":\"000000000000000b\",\"connector\":1}]},{\"lease\":\"6000000000000009\",\"outputs\":"
        "[{\"display\":\"0000000000000015\",\"connector\":7}]}],\"pins\":["
        // Digests of the outside tool: printf runtime | sha256sum, and so on.
        "{\"kind\":0,\"sha256\":\"d92c6a81b2ff50096bcda80885427d1f59a25b5f483f7055523504925d16ab23\"},"
        "{\"kind\":1,\"sha256\":\"689f6a627384c7dcb2dcc1487e540223e77bdf9dcd0d8be8a326eda65b0ce9a4\"},{\"kind\":4,\"sha256\":\"8ba8496a2525ae171ffd104d632dede6ef418d9b95962a9d88e2fcdbc8d48d24\"}]}";
    EXPECT_EQ(text, expected);
    // Without snapshots the pins member is still written, as an empty array.
    EXPECT_NE(expiredConsoleLedgerJson(g, {}).find(",\"pins\":[]}"), std::string::npos);
}

TEST(ExpiredConsoleLedgerTest, ALargeReceiptIsPinnedUpToItsFilesCap) {
    // A viewport receipt may fill its 131072-byte file; every other journal keeps the 60000-byte rule.
    const std::string receipt(70000, 'x');
    const std::string text = expiredConsoleLedgerJson(ledger(), {{0, "runtime"}, {1, "identity"}, {2, receipt}});
    EXPECT_NE(text.find("{\"kind\":2,\"sha256\":\"bca09f4a757d5571c7d9f3341d4301f3c391c090826acc1a3013c6bcb7c01722\"}"),
              std::string::npos);
    // The same 70000 bytes that pass as kind 2 are refused as kind 0, and with another reason than
    // the ledger's own rules give.
    EXPECT_EQ(errorText([&] { expiredConsoleLedgerJson(ledger(), {{0, std::string(70000, 'x')}}); }), "native_baseline_invalid");
    // One byte over the cap. The test asks only for some error, not for a particular name.
    EXPECT_FALSE(errorText([&] { expiredConsoleLedgerJson(ledger(), {{2, std::string(131073, 'x')}}); }).empty());
}

TEST(TopologyFingerprintTest, IgnoresPathOrderAndDiffersFromTheCanonicalText) {
    const NativeCcdData forward = testing::CcdBuilder{}.foreign(1, 0, 0, 1024, 768).foreign(2, 1024, 0, 1920, 1080).data;
    NativeCcdData backward = forward;
    // Swaps the path entries alone; the rest of the snapshot stays as it was built.
    std::swap(backward.paths[0], backward.paths[1]);
    EXPECT_EQ(topologyFingerprintSha256(forward), topologyFingerprintSha256(backward));
    // The two digests describe the same topology but are not interchangeable, so a value from one
    // must not be compared with a value from the other.
    EXPECT_NE(topologyFingerprintSha256(forward), sha256Hex(canonicalTopologyText(forward)));
    // Only one value differs from forward, 1024 against 1920 in the second path, and that is
    // enough to change the digest.
    const NativeCcdData moved = testing::CcdBuilder{}.foreign(1, 0, 0, 1024, 768).foreign(2, 1920, 0, 1920, 1080).data;
    EXPECT_NE(topologyFingerprintSha256(forward), topologyFingerprintSha256(moved));
    // An empty snapshot is the digest of "[]".
    EXPECT_EQ(topologyFingerprintSha256(NativeCcdData{}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

}  // namespace
}  // namespace host
