/*
 * Writes the ledger as one fixed JSON text and computes the digests that go with it. The ledger is
 * checked before any text is built, and leases and pins are sorted, so the order in which the
 * caller collected them does not change the bytes. Snapshots enter the text as a kind and a
 * digest, not with their content. The topology digest follows the same idea: sort first, then
 * write, then hash.
 */
#include "display/recovery/expired/expired_console_ledger.h"

#include <algorithm>
#include <span>

#include "display/journals/journal_file_access.h"
#include "display/journals/journal_values.h"
#include "display/journals/owner_identity.h"
#include "display/topology/path_fingerprints.h"
#include "foundation/crypto/crypto.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

void require(bool valid) { requireJournalValid(valid); }

std::string signedDecimal(std::int64_t value) { return std::to_string(value); }

}  // namespace

std::string privateSnapshotSha256(const NativeStreamExpiredConsolePrivateSnapshot& snapshot) {
    // sha256Hex keeps its 60000-byte rule for every other digest; only the receipt file is larger.
    if (snapshot.kind == kPrivateViewportReceipt && snapshot.text.size() <= kViewportReceiptCap) {
        // The digest covers the raw bytes of the text; the cast changes the view and copies
        // nothing. A receipt above the cap goes to the ordinary digest below and its smaller
        // limit.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(snapshot.text.data());
        return sha256HexNamed(std::span<const std::uint8_t>(bytes, snapshot.text.size()), platformCryptoAccess(),
                              "Expired console pin");
    }
    return sha256Hex(snapshot.text);
}

std::string expiredConsoleLedgerJson(const NativeStreamExpiredConsoleLedger& ledger,
                                     const std::vector<NativeStreamExpiredConsolePrivateSnapshot>& snapshots) {
    require(isSha256Hex(ledger.profileSha256) && isSha256Hex(ledger.launchSha256));
    require(!ledger.leases.empty() && ledger.leases.size() <= 8);
    // Sorts a copy, so the caller's ledger keeps its order.
    std::vector<NativeStreamExpiredConsoleLease> leases = ledger.leases;
    std::stable_sort(leases.begin(), leases.end(), [](const auto& a, const auto& b) { return a.lease < b.lease; });
    for (std::size_t i = 0; i < leases.size(); ++i) {
        // After sorting, equal leases are neighbours, so one look back finds a duplicate.
        require(leases[i].lease >= kMinimumOwnerLease && (i == 0 || leases[i].lease != leases[i - 1].lease));
        const auto& outputs = leases[i].outputs;
        require(!outputs.empty() && outputs.size() <= 8);
        for (std::size_t j = 0; j < outputs.size(); ++j) {
            require(outputs[j].display != 0 && outputs[j].connector != 0xFFFFFFFFu);
            // Outputs are not sorted, so a repeated display has to be searched among all earlier
            // ones; with at most eight outputs this stays cheap. Their order is kept in the text
            // and does affect the bytes.
            for (std::size_t k = 0; k < j; ++k) require(outputs[k].display != outputs[j].display);
        }
    }
    std::vector<std::pair<std::int32_t, std::string>> pins;
    for (const auto& snapshot : snapshots) pins.emplace_back(snapshot.kind, privateSnapshotSha256(snapshot));
    // Duplicate kinds are not refused here; the evaluation does that before it writes a ledger.
    std::stable_sort(pins.begin(), pins.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string text = "{\"kind\":" + signedDecimal(ledger.kind) + ",\"profileSha256\":" + jsonQuote(ledger.profileSha256) +
                       ",\"launchSha256\":" + jsonQuote(ledger.launchSha256) +
                       ",\"pendingOperation\":" + jsonQuote(ledger.pendingOperation) +
                       ",\"pendingRequestSha256\":" + jsonQuote(ledger.pendingRequestSha256) +
                       ",\"current\":" + nativeDisplayLeaseJson(ledger.current) + ",\"leases\":[";
    for (std::size_t i = 0; i < leases.size(); ++i) {
        // Leases and displays are 64-bit values written as quoted hex, which avoids the rounding
        // that JSON readers using doubles apply to large numbers. The connector fits in 32 bits
        // and is a plain number.
        text += (i == 0 ? "{\"lease\":\"" : ",{\"lease\":\"") + hexUint64(leases[i].lease) + "\",\"outputs\":[";
        for (std::size_t j = 0; j < leases[i].outputs.size(); ++j) {
            text += (j == 0 ? "{\"display\":\"" : ",{\"display\":\"") + hexUint64(leases[i].outputs[j].display) +
                    "\",\"connector\":" + journalDecimal(std::uint64_t{leases[i].outputs[j].connector}) + '}';
        }
        text += "]}";
    }
    text += "],\"pins\":[";
    for (std::size_t i = 0; i < pins.size(); ++i) {
        text += (i == 0 ? "{\"kind\":" : ",{\"kind\":") + signedDecimal(pins[i].first) + ",\"sha256\":" + jsonQuote(pins[i].second) + '}';
    }
    return text + "]}";
}

std::string topologyFingerprintSha256(const NativeCcdData& snapshot) {
    std::vector<PathFingerprint> lists = foreignPathFingerprints(snapshot, {});
    // The order of the paths in the snapshot has no effect on the digest, while the order of
    // values within one fingerprint does.
    std::sort(lists.begin(), lists.end());
    std::string text = "[";
    for (std::size_t i = 0; i < lists.size(); ++i) {
        text += i == 0 ? "[" : ",[";
        // Values are quoted decimals: the fingerprints {3} and {1, 2} are sorted and become
        // [["1","2"],["3"]]. Without any paths the digest is that of the text [].
        for (std::size_t j = 0; j < lists[i].size(); ++j) text += (j == 0 ? "\"" : ",\"") + signedDecimal(lists[i][j]) + '"';
        text += ']';
    }
    return sha256Hex(text + "]");
}

}  // namespace host
