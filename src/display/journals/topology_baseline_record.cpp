#include "display/journals/topology_baseline_record.h"

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>

#include "display/journals/display_lease.h"
#include "display/journals/journal_values.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/topology_baseline.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr const char* kProvider = "libvirtualdisplay-1.6.4";
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

void require(bool valid) {
    if (!valid) throw std::runtime_error("native_baseline_invalid");
}

void requireTargets(bool valid) {
    if (!valid) throw std::runtime_error("native_display_snapshot_invalid");
}

// The display state file's targets rules: 1 or 2 targets "0" and "1" in any order, bounded
// values, valid sizes, no repeated id or target; returned ordered by id.
std::vector<NativeDisplayTarget> parseTargets(const Json& list) {
    const auto* targets = std::get_if<JsonArray>(&list);
    requireTargets(targets != nullptr && !targets->empty() && targets->size() <= 2);
    std::vector<NativeDisplayTarget> out;
    for (const Json& element : *targets) {
        requireTargets(element.isObject());
        auto number = [&](const char* name, double min, double max) {
            const Json& v = jsonMember(&element, name);
            requireTargets(v.isNumber() && isWholeNumberInRange(std::get<double>(v), min, max));
            return std::get<double>(v);
        };
        const Json& id = jsonMember(&element, "id");
        requireTargets(id.isString());
        NativeDisplayTarget t;
        t.id = std::get<std::string>(id);
        requireTargets(t.id == "0" || t.id == "1");
        t.adapterHigh = static_cast<std::int32_t>(number("adapterHigh", -2147483648.0, 2147483647.0));
        t.adapterLow = static_cast<std::uint32_t>(number("adapterLow", 0, 4294967295.0));
        t.target = static_cast<std::uint32_t>(number("target", 0, 4294967295.0));
        t.width = static_cast<std::uint32_t>(number("width", 0, 4294967295.0));
        t.height = static_cast<std::uint32_t>(number("height", 0, 4294967295.0));
        requireTargets(validDisplaySize(t.width, t.height));
        for (const NativeDisplayTarget& u : out)
            requireTargets(u.id != t.id && !(sameAdapter(u, t) && u.target == t.target));
        out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    requireTargets(out[0].id == "0");
    return out;
}

std::uint32_t internMode(NativeCcdData& data, std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t>,
                                                        std::uint32_t>& table,
                         const char* ruleFailure, const DisplayConfigMode& mode) {
    const auto key = std::make_tuple(mode.infoType, mode.id, mode.adapterId.LowPart, mode.adapterId.HighPart);
    const auto [it, fresh] = table.try_emplace(key, static_cast<std::uint32_t>(data.modes.size()));
    if (fresh) {
        data.modes.push_back(mode);
    } else {
        if (!ccdModeInfoEqual(data.modes[it->second], mode)) throw std::runtime_error(ruleFailure);
    }
    return it->second;
}

std::string joinValues(const std::vector<std::int64_t>& values, bool quoted) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) text += ',';
        const std::string decimal = journalDecimal(values[i]);
        text += quoted ? '"' + decimal + '"' : decimal;
    }
    return text;
}

}  // namespace

void validateNativeBaseline(const NativeBaselineRecord& record) {
    require(isRootDisplayInstanceId(record.deviceInstanceId) && record.generation != 0);
    validateStoredTopology(record.topology);
    if (record.scope) record.scope->validate(record.topology.ccd, record.topology.targets);
}

std::vector<std::int64_t> baselinePathValues(const NativeCcdData& data, const DisplayConfigPath& p) {
    std::vector<std::int64_t> values = ccdPathFingerprint(data, p);
    values.push_back(p.sourceInfo.statusFlags);
    values.push_back(p.targetInfo.statusFlags);
    values.push_back(pathVirtual(p) ? std::int64_t{p.sourceInfo.modeInfoIdx & 0xFFFFu} : -1);
    return values;
}

std::string nativeTopologyBaselineJson(const NativeBaselineRecord& record) {
    validateNativeBaseline(record);
    const NativeTopologyBaseline& b = record.topology;
    std::string text = "{\"schema\":" + std::string(record.scope ? "2" : "1") + ",\"provider\":" + jsonQuote(kProvider) +
                       ",\"deviceInstanceId\":" + jsonQuote(record.deviceInstanceId) +
                       ",\"generation\":" + journalDecimal(std::uint64_t{record.generation}) +
                       ",\"replacedMonitor\":" + jsonQuote(b.replacedMonitor) + ",\"targets\":[";
    for (std::size_t i = 0; i < b.targets.size(); ++i) {
        const NativeDisplayTarget& t = b.targets[i];
        if (i != 0) text += ',';
        text += nativeDisplayTargetJson(t);
    }
    text += "],\"paths\":[";
    bool first = true;
    for (const DisplayConfigPath& p : b.ccd.paths) {
        if (!pathActive(p)) continue;
        if (!first) text += ',';
        first = false;
        text += '[' + joinValues(baselinePathValues(b.ccd, p), true) + ']';
    }
    text += ']';
    if (record.scope) text += ",\"scope\":" + recoveryScopeJson(*record.scope);
    text += '}';
    parseNativeTopologyBaseline(text);
    return text;
}

void appendBaselinePath(NativeCcdData& data, const Json& values, const char* ruleFailure) {
    auto rule = [ruleFailure](bool valid) {
        if (!valid) throw std::runtime_error(ruleFailure);
    };
    const auto* list = std::get_if<JsonArray>(&values);
    rule(list != nullptr && (list->size() == 34 || list->size() == 47));
    const JsonArray& a = *list;
    auto at = [&](std::size_t i, std::int64_t min, std::int64_t max) { return readJournalDecimal(a[i], min, max); };
    auto i32 = [&](std::size_t i) { return static_cast<std::int32_t>(at(i, kI32Min, kI32Max)); };
    auto u32 = [&](std::size_t i, std::int64_t min = 0) { return static_cast<std::uint32_t>(at(i, min, kU32Max)); };
    const std::size_t n = a.size();

    DisplayConfigPath p;
    p.sourceInfo.adapterId = {u32(1), i32(0)};
    p.sourceInfo.id = u32(2);
    p.targetInfo.adapterId = {u32(4), i32(3)};
    p.targetInfo.id = u32(5);
    p.flags = u32(6);
    rule((p.flags & kPathActive) != 0);
    p.targetInfo.targetAvailable = static_cast<std::int32_t>(at(7, 1, 1));
    p.targetInfo.outputTechnology = i32(8);
    p.targetInfo.rotation = static_cast<std::int32_t>(at(9, 1, 4));
    const std::int64_t scaling = at(10, 1, 128);
    rule(scaling <= 5 || scaling == 128);
    p.targetInfo.scaling = static_cast<std::int32_t>(scaling);
    p.targetInfo.refreshRate = {u32(11), u32(12)};
    p.targetInfo.scanLineOrdering = static_cast<std::int32_t>(at(13, 0, 3));

    DisplayConfigMode source;
    source.infoType = kModeSource;
    source.id = p.sourceInfo.id;
    source.adapterId = p.sourceInfo.adapterId;
    source.sourceMode.width = u32(14, 1);
    source.sourceMode.height = u32(15, 1);
    source.sourceMode.pixelFormat = static_cast<std::int32_t>(at(16, 1, 5));
    source.sourceMode.position = {i32(17), i32(18)};
    rule(std::int64_t{source.sourceMode.width} + source.sourceMode.position.x <= kI32Max &&
            std::int64_t{source.sourceMode.height} + source.sourceMode.position.y <= kI32Max);

    DisplayConfigMode target;
    target.infoType = kModeTarget;
    target.id = p.targetInfo.id;
    target.adapterId = p.targetInfo.adapterId;
    auto& v = target.targetMode.targetVideoSignalInfo;
    v.pixelRate = static_cast<std::uint64_t>(at(19, 0, std::numeric_limits<std::int64_t>::max()));
    v.hSyncFreq = {u32(20), u32(21)};
    v.vSyncFreq = {u32(22), u32(23)};
    v.activeSize = {u32(24, 1), u32(25, 1)};
    v.totalSize = {u32(26, 1), u32(27, 1)};
    v.videoStandard = u32(28);
    v.scanLineOrdering = static_cast<std::int32_t>(at(29, 0, 3));

    const bool image = at(30, 0, 1) == 1;
    rule(image == (n == 47) && (!image || (p.flags & kPathVirtualMode) != 0));
    DisplayConfigMode desktop;
    if (image) {
        desktop.infoType = kModeDesktopImage;
        desktop.adapterId = {static_cast<std::uint32_t>(i32(32)), i32(31)};
        desktop.id = static_cast<std::uint32_t>(i32(33));
        auto& d = desktop.desktopImageInfo;
        d.PathSourceSize = {static_cast<std::int32_t>(at(34, 1, kI32Max)), static_cast<std::int32_t>(at(35, 1, kI32Max))};
        d.DesktopImageRegion = {i32(36), i32(37), i32(38), i32(39)};
        d.DesktopImageClip = {i32(40), i32(41), i32(42), i32(43)};
        rule(d.DesktopImageRegion.right >= d.DesktopImageRegion.left &&
                d.DesktopImageRegion.bottom >= d.DesktopImageRegion.top &&
                d.DesktopImageClip.right >= d.DesktopImageClip.left && d.DesktopImageClip.bottom >= d.DesktopImageClip.top);
    }
    p.sourceInfo.statusFlags = u32(n - 3);
    p.targetInfo.statusFlags = u32(n - 2);
    const std::int64_t clone = at(n - 1, -1, 65535);

    for (const DisplayConfigPath& q : data.paths) rule(!sameTarget(q, p));
    // Rebuild the mode table from the modes in order of first appearance.
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t>, std::uint32_t> table;
    for (std::uint32_t i = 0; i < data.modes.size(); ++i) {
        const DisplayConfigMode& m = data.modes[i];
        table.try_emplace(std::make_tuple(m.infoType, m.id, m.adapterId.LowPart, m.adapterId.HighPart), i);
    }
    const std::uint32_t s = internMode(data, table, ruleFailure, source);
    const std::uint32_t t = internMode(data, table, ruleFailure, target);
    const std::uint32_t d = image ? internMode(data, table, ruleFailure, desktop) : kNoHalf;
    if (pathVirtual(p)) {
        rule(clone >= 0 && s <= 0xFFFFu && t <= 0xFFFFu);
        p.sourceInfo.modeInfoIdx = (s << 16) | static_cast<std::uint32_t>(clone);
        p.targetInfo.modeInfoIdx = (t << 16) | d;
    } else {
        rule(clone == -1);
        p.sourceInfo.modeInfoIdx = s;
        p.targetInfo.modeInfoIdx = t;
    }
    data.paths.push_back(p);
}

NativeBaselineRecord parseNativeTopologyBaseline(std::string_view text) {
    require(!text.empty() && text.size() <= kBaselineTextCap);
    const Json root = parseControlJson(text);
    const auto* members = std::get_if<JsonObject>(&root);
    require(members != nullptr);
    const Json& schema = jsonMember(&root, "schema");
    require(schema.isNumber());
    const double schemaValue = std::get<double>(schema);
    require((members->size() == 7 && schemaValue == 1) || (members->size() == 8 && schemaValue == 2));
    const Json& provider = jsonMember(&root, "provider");
    require(provider.isString() && std::get<std::string>(provider) == kProvider);
    const Json& generation = jsonMember(&root, "generation");
    require(generation.isNumber() && isWholeNumberInRange(std::get<double>(generation), 1, 4294967295.0));
    const auto* paths = std::get_if<JsonArray>(&jsonMember(&root, "paths"));
    require(paths != nullptr && !paths->empty() && paths->size() <= 64);

    NativeBaselineRecord record;
    auto stringOf = [&](const char* name) {
        const Json& v = jsonMember(&root, name);
        return v.isString() ? std::get<std::string>(v) : std::string();
    };
    record.deviceInstanceId = stringOf("deviceInstanceId");
    record.generation = static_cast<std::uint32_t>(std::get<double>(generation));
    const std::string replaced = stringOf("replacedMonitor");
    if (schemaValue == 2) {
        require(members->count("scope") == 1);
        record.scope = parseRecoveryScope(jsonMember(&root, "scope"));
    }
    const std::vector<NativeDisplayTarget> targets = parseTargets(jsonMember(&root, "targets"));
    for (const Json& element : std::get<JsonArray>(jsonMember(&root, "targets"))) {
        const auto* object = std::get_if<JsonObject>(&element);
        require(object != nullptr && object->size() == 6);
    }
    NativeCcdData ccd;
    for (const Json& path : *paths) appendBaselinePath(ccd, path, "native_baseline_invalid");
    record.topology = validateTopologyBaseline(ccd, targets, replaced);
    validateNativeBaseline(record);
    return record;
}

std::string canonicalTopologyText(const NativeCcdData& snapshot) {
    const NativeCcdData compact = compactActiveCcd(snapshot);
    if (compact.paths.empty() || compact.paths.size() > 64 || compact.modes.size() > 256)
        throw std::runtime_error("native_stream_journal_invalid");
    std::string text;
    for (const std::vector<std::int64_t>& values : foreignPathFingerprints(compact, {})) {
        for (const std::int64_t value : values) text += journalDecimal(value) + ',';
        text += ';';
    }
    require(text.size() <= kBaselineTextCap);
    return sha256Hex(text);
}

}  // namespace host
