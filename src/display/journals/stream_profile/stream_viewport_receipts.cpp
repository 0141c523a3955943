/*
 * Writes the three kinds of resize receipt as canonical JSON and reads them back, refusing any
 * record whose parts contradict each other. Each writer validates the record before composing its
 * text; each parser fills a record, hands it to the writer and demands the identical text, so
 * reading applies the same rules as writing. The profile text embedded in a receipt anchors it:
 * its hash, pending request and lease must agree with the receipt's other members. The file access
 * functions at the end install a parser as the validator of the receipt file. Broken rules surface
 * as exceptions, except in matchesBaseline, which answers false.
 */
#include "display/journals/stream_profile/stream_viewport_receipts.h"

#include <stdexcept>
#include <utility>

#include "display/journals/journal_values.h"
#include "display/journals/stream_profile/stream_profile_evidence.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/topology_baseline_record.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr std::size_t kReceiptCap = kViewportReceiptCap;
// Inclusive lower bound that all three validators put on the receipt's lease number:
// 0x6000000000000000 passes, one less is refused.
constexpr std::uint64_t kLowestLease = 0x6000000000000000ull;
constexpr std::int64_t kMaxInt32 = 2147483647;

// Nearly every broken rule ends in this one error, so its text does not tell which check failed.
void require(bool valid) {
    if (!valid) throw std::runtime_error("native_stream_journal_invalid");
}

std::string boolText(bool value) { return value ? "true" : "false"; }

// The display goes out as quoted hex because JSON numbers are held as doubles here, which cannot
// carry every 64-bit value exactly. A 32-bit connector fits a double, so it stays a plain number.
std::string outputsJson(const std::vector<NativeStreamLaunchOutput>& outputs) {
    std::string text = "[";
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (i != 0) text += ',';
        text += "{\"display\":\"" + hexUint64(outputs[i].display) +
                "\",\"connector\":" + journalDecimal(std::uint64_t{outputs[i].connector}) + '}';
    }
    return text + ']';
}

// The parser looks members up by name, but its final text comparison makes this order, id, left,
// top, primary, part of the format.
std::string placementsJson(const std::vector<NativeOutputPlacement>& placements) {
    std::string text = "[";
    for (std::size_t i = 0; i < placements.size(); ++i) {
        if (i != 0) text += ',';
        text += "{\"id\":" + jsonQuote(placements[i].id) + ",\"left\":" + std::to_string(placements[i].x) +
                ",\"top\":" + std::to_string(placements[i].y) + ",\"primary\":" + boolText(placements[i].primary) + '}';
    }
    return text + ']';
}

// Display ids and connectors real and each used once.
void requireDistinctOutputs(const std::vector<NativeStreamLaunchOutput>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        require(outputs[i].display != 0 && outputs[i].connector != 0xFFFFFFFFu);
        // Display and connector must each differ on their own: {5, 1} beside {6, 1} fails on the
        // shared connector although the displays differ.
        for (std::size_t j = 0; j < i; ++j)
            require(outputs[j].display != outputs[i].display && outputs[j].connector != outputs[i].connector);
    }
}

// Applied to both commit kinds. A cancel does not come through here; its scope is held against the
// one in its embedded baseline instead, so it is not bound to an empty foreign list by this check.
void requireCommitScope(const NativeRecoveryScope& scope) {
    require(scope.session != 0 && scope.session != 0xFFFFFFFFu && isSha256Hex(scope.logon) && scope.tick != 0 &&
            scope.foreign.empty());
}

// The members every receipt shares, checked for form.
template <class Receipt>
void requireSharedForms(const Receipt& r) {
    // A well-formed hash is not yet a matching one. profileBeforeSha256 is recomputed in
    // requireProfileAgreement and baselineSha256 wherever the baseline text is at hand; no
    // validator here recomputes runtimeSha256, so a valid receipt alone does not prove which
    // runtime text was current.
    require(isRootDisplayInstanceId(r.deviceInstanceId) && isSha256Hex(r.profileOperation) &&
            isSha256Hex(r.resizeOperation) && isSha256Hex(r.profileBeforeSha256) && isSha256Hex(r.baselineSha256) &&
            isSha256Hex(r.runtimeSha256));
}

// The profile the receipt started from: active, not stopping, with this very request pending
// under the lease the receipt had before the change.
template <class Receipt>
NativeStreamProfileRecord requireProfileAgreement(const Receipt& r, const std::string& sessionId,
                                                  const std::string& requestText, const NativeDisplayLease& leaseBefore) {
    NativeStreamProfileRecord profile = parseNativeStreamProfile(r.profileBefore);
    require(sha256Hex(r.profileBefore) == r.profileBeforeSha256);
    // The pending resize must be known to exist before the next checks reach through
    // profile.resize.
    require(profile.phase == NativeStreamProfilePhase::active && !profile.stopRequested && profile.resize.has_value());
    require(profile.stream == sessionId && profile.deviceInstanceId == r.deviceInstanceId &&
            profile.operation == r.profileOperation && profile.resize->operation == r.resizeOperation);
    // The hash covers the bare field list, without the braces that the writers put around it.
    // Callers must pass exactly that text, or a genuine request will not match.
    require(profile.resize->requestSha256 == sha256Hex(requestText));
    require(sameDisplayLease(profile.current, leaseBefore));
    return profile;
}

void requireLeasePair(const NativeDisplayLease& before, const NativeDisplayLease& after) {
    // The resulting texts are dropped; the calls are made so that a lease the writer refuses
    // raises its error here.
    nativeDisplayLeaseJson(before);
    nativeDisplayLeaseJson(after);
    // Both leases belong to one service process, and the generation may stay but not fall: 7 to 7
    // passes, 7 to 6 does not. Track commits add a stricter rule when a target changed.
    require(after.servicePid == before.servicePid && after.generation >= before.generation);
}

// Steps 1 to 4 of every receipt parser: the size, the JSON at the file's own cap, the member
// count, the schema and the kind.
Json parseReceiptRoot(std::string_view text, std::size_t members, std::string_view kind) {
    // The size is tested before parsing, so oversized input costs no JSON work.
    require(!text.empty() && text.size() <= kReceiptCap);
    Json root = parseStreamJournalJson(text, kReceiptCap);
    // The exact count turns away a receipt with an additional member. It must be raised in the
    // parser whenever its writer gains a member.
    require(root.isObject() && std::get<JsonObject>(root).size() == members);
    const Json& schema = jsonMember(&root, "schema");
    // A schema spelled 1.0 passes this numeric test; the text comparison at the end of each parser
    // then refuses it, since the writer emits a bare 1.
    require(schema.isNumber() && std::get<double>(schema) == 1);
    require(jsonString(&jsonMember(&root, "kind")) == kind);
    return root;
}

std::string requireString(const Json& root, std::string_view name) {
    const Json& value = jsonMember(&root, name);
    // Testing the type first keeps std::get from throwing std::bad_variant_access, which is not a
    // std::runtime_error and would slip past callers that catch only that.
    require(value.isString());
    return std::get<std::string>(value);
}

bool requireBool(const Json& root, std::string_view name) {
    const Json& value = jsonMember(&root, name);
    require(value.isBool());
    return std::get<bool>(value);
}

std::vector<NativeStreamLaunchOutput> parseOutputs(const Json& root) {
    const auto* list = std::get_if<JsonArray>(&jsonMember(&root, "outputs"));
    // One or two outputs; a member that is not an array gives a null pointer and is refused before
    // it is used.
    require(list != nullptr && !list->empty() && list->size() <= 2);
    std::vector<NativeStreamLaunchOutput> outputs;
    for (const Json& element : *list) {
        requireJournalObjectSize(element, 2);
        NativeStreamLaunchOutput output;
        output.display = readJournalHexUint64(jsonMember(&element, "display"));
        // The full 32-bit range is readable here, but the validators later refuse 0xFFFFFFFF, as
        // they do a display of 0.
        output.connector = readJournalInteger(jsonMember(&element, "connector"), 0, 0xFFFFFFFFu);
        outputs.push_back(output);
    }
    return outputs;
}

// The shared string members, taken as they stand.
template <class Receipt>
void readSharedStrings(const Json& root, Receipt& r) {
    r.deviceInstanceId = requireString(root, "deviceInstanceId");
    r.profileOperation = requireString(root, "profileOperation");
    r.resizeOperation = requireString(root, "resizeOperation");
    r.profileBeforeSha256 = requireString(root, "profileBeforeSha256");
    r.profileBefore = requireString(root, "profileBefore");
    r.baselineSha256 = requireString(root, "baselineSha256");
    r.runtimeSha256 = requireString(root, "runtimeSha256");
}

// Six members that stand side by side in all three kinds. It stops before runtimeSha256 because a
// cancel places its baseline text between the two, and the order cannot differ from what the
// parsers compare against.
template <class Receipt>
std::string sharedHead(const Receipt& r) {
    return ",\"deviceInstanceId\":" + jsonQuote(r.deviceInstanceId) + ",\"profileOperation\":" + jsonQuote(r.profileOperation) +
           ",\"resizeOperation\":" + jsonQuote(r.resizeOperation) +
           ",\"profileBeforeSha256\":" + jsonQuote(r.profileBeforeSha256) + ",\"profileBefore\":" + jsonQuote(r.profileBefore) +
           ",\"baselineSha256\":" + jsonQuote(r.baselineSha256);
}

// Writers share the parsers' cap, so a text too long to be read back is refused before anyone can
// store it.
std::string capped(std::string text) {
    require(text.size() <= kReceiptCap);
    return text;
}

// Edges that merely touch do not overlap: with one rectangle at x 0, width 1920, and the next
// starting at 1920, the test 1920 < 0 + 1920 is false. The 64-bit parameters keep the sums of
// 32-bit positions and sizes from overflowing.
bool rectanglesOverlap(std::int64_t ax, std::int64_t ay, std::int64_t aw, std::int64_t ah, std::int64_t bx, std::int64_t by,
                       std::int64_t bw, std::int64_t bh) {
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

}  // namespace

// Gives the field list without braces, the form that is hashed against the profile's pending
// request. A request that does not survive its round trip, or a tracks request with a
// topologyEpoch below 2, throws instead of yielding text.
std::string canonicalResizeRequestText(const NativeResizeRequest& request) {
    if (const auto* single = std::get_if<StreamResize>(&request)) {
        require(streamResizeRoundTrips(*single));
        return streamResizeFields(*single);
    }
    const auto* tracks = std::get_if<NativeTrackResize>(&request);
    require(tracks != nullptr && trackResizeRoundTrips(*tracks) && tracks->topologyEpoch >= 2);
    return nativeTrackResizeFields(*tracks);
}

// ---- Viewport commit ----

void validateViewportCommitRecord(const NativeStreamViewportCommit& r) {
    // Sends the request through its own parser and drops the result, so a record filled in by code
    // meets the same rules as one read from a file.
    parseStreamResize(parseControlJson("{" + streamResizeFields(r.request) + "}"));
    requireSharedForms(r);
    requireProfileAgreement(r, r.request.sessionId, streamResizeFields(r.request), r.before);
    requireLeasePair(r.before, r.after);
    // Targets and outputs are paired by position, so the lease before, the lease after and the
    // outputs must have equal length.
    require(r.before.targets.size() == r.after.targets.size() && r.outputs.size() == r.after.targets.size());
    requireCommitScope(r.scope);
    require(r.lease >= kLowestLease);
    requireDistinctOutputs(r.outputs);
    // Monitor "0" means the first target and any other value the second. With a single target, a
    // request for monitor "1" gives index 1, which fails the size test below before it is used.
    const std::size_t resized = r.request.monitor == "0" ? 0 : 1;
    require(resized < r.after.targets.size());
    // A rollback must show each target at its earlier size. Only sizes are compared, so a target
    // may come back under other adapter or target numbers.
    if (r.rollback) {
        for (std::size_t i = 0; i < r.after.targets.size(); ++i)
            require(r.after.targets[i].width == r.before.targets[i].width && r.after.targets[i].height == r.before.targets[i].height);
    } else {
        // The request carries one size, so only the target it addresses is held to it.
        require(r.after.targets[resized].width == r.request.width && r.after.targets[resized].height == r.request.height);
    }
}

// The member order is the file format: the parser compares byte for byte, so moving a member makes
// receipts already on disk unreadable. The 16 members the parser counts are three up front, six
// from sharedHead and seven after it.
std::string nativeStreamViewportCommitJson(const NativeStreamViewportCommit& r) {
    validateViewportCommitRecord(r);
    return capped("{\"schema\":1,\"kind\":\"native-stream-viewport-commit\",\"request\":{" + streamResizeFields(r.request) + "}" +
                  sharedHead(r) + ",\"runtimeSha256\":" + jsonQuote(r.runtimeSha256) + ",\"rollback\":" + boolText(r.rollback) +
                  ",\"before\":" + nativeDisplayLeaseJson(r.before) + ",\"after\":" + nativeDisplayLeaseJson(r.after) +
                  ",\"scope\":" + recoveryScopeJson(r.scope) + ",\"lease\":\"" + hexUint64(r.lease) +
                  "\",\"outputs\":" + outputsJson(r.outputs) + "}");
}

NativeStreamViewportCommit parseNativeStreamViewportCommit(std::string_view text) {
    const Json root = parseReceiptRoot(text, 16, "native-stream-viewport-commit");
    NativeStreamViewportCommit r;
    r.request = parseStreamResize(jsonMember(&root, "request"));
    readSharedStrings(root, r);
    r.rollback = requireBool(root, "rollback");
    r.before = parseNativeDisplayLease(jsonMember(&root, "before"));
    r.after = parseNativeDisplayLease(jsonMember(&root, "after"));
    r.scope = parseRecoveryScope(jsonMember(&root, "scope"));
    r.lease = readJournalHexUint64(jsonMember(&root, "lease"));
    r.outputs = parseOutputs(root);
    // Writing the record back runs the whole validator, and the comparison then refuses extra
    // whitespace, reordered members and other spellings of a number. The other two parsers end the
    // same way.
    require(nativeStreamViewportCommitJson(r) == text);
    return r;
}

// ---- Track commit ----

void validateTrackCommitRecord(const NativeStreamTrackCommitEvidence& r) {
    require(trackResizeRoundTrips(r.request) && r.request.topologyEpoch >= 2);
    requireSharedForms(r);
    const NativeStreamProfileRecord profile =
        requireProfileAgreement(r, r.request.sessionId, nativeTrackResizeFields(r.request), r.before);
    requireLeasePair(r.before, r.after);
    const std::size_t n = r.request.tracks.size();
    // Equal lengths let one index address all the lists in the loop, and ruling out zero is what
    // permits the use of element 0 after it.
    require(n != 0 && r.before.targets.size() == n && r.after.targets.size() == n && r.outputs.size() == n &&
            r.placements.size() == n);
    requireCommitScope(r.scope);
    // Beyond the form check above, the scope must also fit the one in the embedded profile.
    require(profile.scope.matches(r.scope));
    require(r.lease >= kLowestLease);
    bool changed = false;
    std::size_t primaries = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string id = std::to_string(i);
        const NativeTrack& track = r.request.tracks[i];
        const NativeOutputPlacement& place = r.placements[i];
        const NativeDisplayTarget& before = r.before.targets[i];
        const NativeDisplayTarget& after = r.after.targets[i];
        // An id is simply its position, "0" then "1", and the same in the request, the placements
        // and both leases. Reordering any one list therefore breaks the receipt.
        require(track.id == id && place.id == id && before.id == id && after.id == id);
        require(r.outputs[i].display != 0 && r.outputs[i].connector != 0xFFFFFFFFu);
        require(after.width != 0 && after.height != 0);
        // Right and bottom edges must fit a signed 32-bit value, and the sum is made in 64 bits so
        // it can be tested: x 2147483000 with width 1920 gives 2147484920, over the limit of
        // 2147483647.
        require(std::int64_t{place.x} + after.width <= kMaxInt32 && std::int64_t{place.y} + after.height <= kMaxInt32);
        // Primary and origin go together both ways: a primary away from (0, 0) and a secondary at
        // (0, 0) are both refused.
        require(place.primary == (place.x == 0 && place.y == 0));
        if (place.primary) ++primaries;
        for (std::size_t j = 0; j < i; ++j) {
            require(r.outputs[j].display != r.outputs[i].display && r.outputs[j].connector != r.outputs[i].connector);
            const NativeDisplayTarget& other = r.after.targets[j];
            // Uses the sizes after the change, since those are what the placements describe. Sizes
            // of zero were refused above, so an empty rectangle cannot pass as free of overlap.
            require(!rectanglesOverlap(r.placements[j].x, r.placements[j].y, other.width, other.height, place.x, place.y,
                                       after.width, after.height));
        }
        if (r.rollback) {
            require(after.width == before.width && after.height == before.height);
        } else {
            require(after.width == track.width && after.height == track.height);
        }
        // Collects any difference in size, adapter or target across all tracks, for the generation
        // rule after the loop.
        changed = changed || after.width != before.width || after.height != before.height ||
                  after.adapterLow != before.adapterLow || after.adapterHigh != before.adapterHigh ||
                  after.target != before.target;
    }
    // Combined with the origin rule, this pins track 0 to (0, 0).
    require(primaries == 1 && r.placements[0].primary);
    // A changed target needs a new generation: going from 1920 to 1280 wide at generation 7
    // requires 8 or more, while a rollback that left every target as it was may stay at 7.
    if (changed) require(r.after.generation > r.before.generation);
    // Placements are the requested positions shifted so that the first track lands on the origin:
    // tracks at (100, 50) and (2020, 50) must be placed at (0, 0) and (1920, 0). A rollback skips
    // this, as its layout comes from the baseline and is compared in matchesBaseline.
    if (!r.rollback) {
        const NativeTrack& first = r.request.tracks[0];
        for (std::size_t i = 0; i < n; ++i) {
            const NativeTrack& track = r.request.tracks[i];
            require(std::int64_t{r.placements[i].x} == std::int64_t{track.x} - first.x &&
                    std::int64_t{r.placements[i].y} == std::int64_t{track.y} - first.y);
        }
    }
}

// Same sequence as a viewport commit with placements added last, which makes the 17 members its
// parser expects.
std::string nativeStreamTrackCommitJson(const NativeStreamTrackCommitEvidence& r) {
    validateTrackCommitRecord(r);
    return capped("{\"schema\":1,\"kind\":\"native-stream-track-commit\",\"request\":{" + nativeTrackResizeFields(r.request) +
                  "}" + sharedHead(r) + ",\"runtimeSha256\":" + jsonQuote(r.runtimeSha256) +
                  ",\"rollback\":" + boolText(r.rollback) + ",\"before\":" + nativeDisplayLeaseJson(r.before) +
                  ",\"after\":" + nativeDisplayLeaseJson(r.after) + ",\"scope\":" + recoveryScopeJson(r.scope) +
                  ",\"lease\":\"" + hexUint64(r.lease) + "\",\"outputs\":" + outputsJson(r.outputs) +
                  ",\"placements\":" + placementsJson(r.placements) + "}");
}

NativeStreamTrackCommitEvidence parseNativeStreamTrackCommit(std::string_view text) {
    const Json root = parseReceiptRoot(text, 17, "native-stream-track-commit");
    NativeStreamTrackCommitEvidence r;
    r.request = parseNativeTrackResize(jsonMember(&root, "request"));
    readSharedStrings(root, r);
    r.rollback = requireBool(root, "rollback");
    r.before = parseNativeDisplayLease(jsonMember(&root, "before"));
    r.after = parseNativeDisplayLease(jsonMember(&root, "after"));
    r.scope = parseRecoveryScope(jsonMember(&root, "scope"));
    r.lease = readJournalHexUint64(jsonMember(&root, "lease"));
    r.outputs = parseOutputs(root);
    const auto* placements = std::get_if<JsonArray>(&jsonMember(&root, "placements"));
    // The outputs were already limited to one or two, so this bounds the placements as well.
    require(placements != nullptr && placements->size() == r.outputs.size());
    for (const Json& element : *placements) {
        requireJournalObjectSize(element, 4);
        NativeOutputPlacement place;
        place.primary = requireBool(element, "primary");
        place.id = requireString(element, "id");
        // Positions are signed, since a display may lie left of or above the primary.
        place.x = readJournalInt32(jsonMember(&element, "left"));
        place.y = readJournalInt32(jsonMember(&element, "top"));
        r.placements.push_back(std::move(place));
    }
    require(nativeStreamTrackCommitJson(r) == text);
    return r;
}

// Proves the placements from the baseline text the receipt names by hash. It validates the record
// again because the fields may have been set or altered since parsing, then ties baseline, lease
// and profile together before comparing layouts.
bool NativeStreamTrackCommitEvidence::matchesBaseline(const std::string& text, const NativeOwnedPlacements& ownedLayout) const {
    try {
        validateTrackCommitRecord(*this);
        if (sha256Hex(text) != baselineSha256) return false;
        const NativeBaselineRecord baseline = parseNativeTopologyBaseline(text);
        if (baseline.deviceInstanceId != deviceInstanceId || baseline.generation != before.generation ||
            !baseline.scope || !baseline.scope->matches(scope))
            return false;
        // The process id is borrowed from the receipt and the generation was compared just above,
        // so this in effect tests whether the baseline's targets are those of the lease before the
        // change.
        if (!sameDisplayLease(NativeDisplayLease{before.servicePid, baseline.generation, baseline.topology.targets}, before))
            return false;
        const NativeStreamProfileRecord profile = parseNativeStreamProfile(profileBefore);
        // Identity, session and console are copied from the profile itself; the parts that can
        // disagree are the receipt's lease and the scope and ccd of the baseline.
        const NativeStreamProfileEvidence evidence{profile.stream,  profile.operation, profile.deviceInstanceId,
                                                   profile.session, before,            *baseline.scope,
                                                   profile.console, baseline.topology.ccd};
        if (!profile.matchesEvidence(evidence, 1, false)) return false;
        std::vector<NativeOutputPlacement> expected;
        // A rollback must restore the baseline's own layout and needs no layout function. A
        // forward commit is compared with the layout computed from the baseline and the requested
        // tracks, and without a function for that it counts as unproven.
        if (rollback) {
            expected = baseline.topology.layout;
        } else {
            if (!ownedLayout) return false;
            expected = ownedLayout(baseline.topology, request.tracks);
        }
        return expected == placements;
    } catch (...) {
        // An invalid record, an unreadable baseline and a failing layout function all become a
        // plain mismatch, so the caller cannot tell them apart.
        return false;
    }
}

// ---- Viewport cancel ----

void validateViewportCancelRecord(const NativeStreamViewportCancelEvidence& r) {
    // Comes first because it throws unless the request is one of the two handled kinds; after it,
    // tracks is non-null whenever single is null.
    const std::string requestText = canonicalResizeRequestText(r.request);
    requireSharedForms(r);
    const auto* single = std::get_if<StreamResize>(&r.request);
    const auto* tracks = std::get_if<NativeTrackResize>(&r.request);
    const std::string& sessionId = single ? single->sessionId : tracks->sessionId;
    // Nothing changed, so there is one lease, and the profile must still hold it.
    const NativeStreamProfileRecord profile = requireProfileAgreement(r, sessionId, requestText, r.current);
    require(profile.stream == sessionId);
    // A tracks request has to cover every target, while a single one only needs its own monitor to
    // exist.
    if (tracks) {
        require(tracks->tracks.size() == r.current.targets.size());
    } else {
        require((single->monitor == "0" ? 0u : 1u) < r.current.targets.size());
    }
    // A cancel carries the full baseline text, so it can be judged against it without reading the
    // baseline file.
    require(sha256Hex(r.baseline) == r.baselineSha256);
    const NativeBaselineRecord baseline = parseNativeTopologyBaseline(r.baseline);
    require(baseline.deviceInstanceId == r.deviceInstanceId && baseline.generation == r.current.generation &&
            baseline.scope.has_value() && baseline.scope->equivalent(r.scope));
    // The scope may be later than the baseline's by at most 90000 ticks: from 1000, a tick of
    // 91000 passes and 91001 fails. Testing the order first keeps an earlier tick from wrapping
    // around in an unsigned subtraction.
    require(r.scope.tick >= baseline.scope->tick && r.scope.tick - baseline.scope->tick <= 90000);
    require(sameDisplayLease(NativeDisplayLease{r.current.servicePid, baseline.generation, baseline.topology.targets}, r.current));
    // The baseline must have been taken for this request: a tracks resize is recorded under
    // monitor "0", a single one under the monitor it names.
    require(baseline.topology.replacedMonitor == (tracks ? std::string("0") : single->monitor));
    // Takes the baseline's scope rather than the receipt's, whose tick may be later.
    const NativeStreamProfileEvidence evidence{profile.stream,  profile.operation, profile.deviceInstanceId,
                                               profile.session, r.current,         *baseline.scope,
                                               profile.console, baseline.topology.ccd};
    require(profile.matchesEvidence(evidence, 1, false));
    require(r.lease >= kLowestLease);
    require(r.outputs.size() == r.current.targets.size());
    requireDistinctOutputs(r.outputs);
}

// requestKind records which request type follows, and the baseline text sits between the shared
// members and runtimeSha256. Any change to this order must keep the parser's comparison in step.
std::string nativeStreamViewportCancelJson(const NativeStreamViewportCancelEvidence& r) {
    validateViewportCancelRecord(r);
    const bool single = std::holds_alternative<StreamResize>(r.request);
    return capped(std::string("{\"schema\":1,\"kind\":\"native-stream-viewport-cancel\",\"requestKind\":\"") +
                  (single ? "single" : "tracks") + "\",\"request\":{" + canonicalResizeRequestText(r.request) + "}" +
                  sharedHead(r) + ",\"baseline\":" + jsonQuote(r.baseline) + ",\"runtimeSha256\":" + jsonQuote(r.runtimeSha256) +
                  ",\"current\":" + nativeDisplayLeaseJson(r.current) + ",\"scope\":" + recoveryScopeJson(r.scope) +
                  ",\"lease\":\"" + hexUint64(r.lease) + "\",\"outputs\":" + outputsJson(r.outputs) + "}");
}

NativeStreamViewportCancelEvidence parseNativeStreamViewportCancel(std::string_view text) {
    const Json root = parseReceiptRoot(text, 16, "native-stream-viewport-cancel");
    NativeStreamViewportCancelEvidence r;
    const std::string kind = jsonString(&jsonMember(&root, "requestKind"));
    const Json& request = jsonMember(&root, "request");
    if (kind == "single") {
        // The two request forms differ in member count, 8 for single and 6 for tracks, so a
        // request filed under the wrong kind is refused before its fields are read.
        requireJournalObjectSize(request, 8);
        r.request = parseStreamResize(request);
    } else if (kind == "tracks") {
        requireJournalObjectSize(request, 6);
        r.request = parseNativeTrackResize(request);
    } else {
        // Has its own message but is still a std::runtime_error, so callers handle it like any
        // other refused receipt.
        throw std::runtime_error("native_stream_cancel_request_invalid");
    }
    readSharedStrings(root, r);
    r.baseline = requireString(root, "baseline");
    r.current = parseNativeDisplayLease(jsonMember(&root, "current"));
    r.scope = parseRecoveryScope(jsonMember(&root, "scope"));
    r.lease = readJournalHexUint64(jsonMember(&root, "lease"));
    r.outputs = parseOutputs(root);
    require(nativeStreamViewportCancelJson(r) == text);
    return r;
}

// ---- Any kind ----

NativeStreamViewportReceipt parseViewportReceipt(std::string_view text) {
    require(!text.empty() && text.size() <= kReceiptCap);
    const Json root = parseStreamJournalJson(text, kReceiptCap);
    const std::string kind = jsonString(&jsonMember(&root, "kind"));
    if (kind == "native-stream-viewport-commit") return parseNativeStreamViewportCommit(text);
    if (kind == "native-stream-track-commit") return parseNativeStreamTrackCommit(text);
    if (kind == "native-stream-viewport-cancel") return parseNativeStreamViewportCancel(text);
    throw std::runtime_error("native_stream_viewport_receipt_invalid");
}

namespace {

NativeRuntimeJournalAccess receiptAccess(const std::u16string& path, JournalTrust trusted, JournalFileSystem files,
                                         JournalValidator validator) {
    // Built once, on first use. Widening character by character gives the right name only while it
    // is plain ASCII.
    static const std::u16string name(kViewportReceiptFileName.begin(), kViewportReceiptFileName.end());
    // The path must end in exactly this file name, so a receipt validator cannot be attached to
    // another journal by mistake.
    if (journalFileName(path) != name) throw std::runtime_error("native_stream_journal_invalid");
    return nativeJournalFileAccess(path, kReceiptCap, std::move(validator), std::move(trusted), std::move(files));
}

}  // namespace

NativeRuntimeJournalAccess nativeStreamViewportReceiptFileAccess(const std::u16string& path, JournalTrust trusted,
                                                                 JournalFileSystem files) {
    // The parsed receipt is dropped; the validator speaks only by throwing. All three kinds are
    // accepted.
    return receiptAccess(path, std::move(trusted), std::move(files), [](const std::string& text) { parseViewportReceipt(text); });
}

NativeRuntimeJournalAccess nativeStreamViewportReceiptFileAccess(const std::u16string& path, JournalTrust trusted) {
    return nativeStreamViewportReceiptFileAccess(path, std::move(trusted), platformJournalFileSystem());
}

// Narrower access to the same file name: its validator takes viewport commits alone, so a track
// commit or a cancel stored there is refused as invalid. Code that must handle every kind needs
// the receipt access above.
NativeRuntimeJournalAccess nativeStreamViewportCommitFileAccess(const std::u16string& path, JournalTrust trusted,
                                                                JournalFileSystem files) {
    return receiptAccess(path, std::move(trusted), std::move(files),
                         [](const std::string& text) { parseNativeStreamViewportCommit(text); });
}

NativeRuntimeJournalAccess nativeStreamViewportCommitFileAccess(const std::u16string& path, JournalTrust trusted) {
    return nativeStreamViewportCommitFileAccess(path, std::move(trusted), platformJournalFileSystem());
}

}  // namespace host
