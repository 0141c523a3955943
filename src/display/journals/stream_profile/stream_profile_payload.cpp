#include "display/journals/stream_profile/stream_profile_payload.h"

#include <stdexcept>

#include "display/journals/display_lease.h"
#include "display/journals/journal_values.h"
#include "display/journals/topology_baseline_record.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/path_fingerprints.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr const char* kInvalid = "native_stream_profile_payload_invalid";

void require(bool valid) {
    if (!valid) throw std::runtime_error(kInvalid);
}

double wholeMember(const Json& object, const char* name, double min, double max) {
    const Json& v = jsonMember(&object, name);
    require(v.isNumber() && isWholeNumberInRange(std::get<double>(v), min, max));
    return std::get<double>(v);
}

bool endsAt(const DisplayConfigPath& p, const NativeDisplayTarget& t) {
    return p.targetInfo.adapterId.LowPart == t.adapterLow && p.targetInfo.adapterId.HighPart == t.adapterHigh &&
           p.targetInfo.id == t.target;
}

bool atOrigin(const NativeCcdData& data, const DisplayConfigPath& p) {
    const DisplayConfigSourceMode& mode = ccdSourceMode(data, p);
    return mode.position.x == 0 && mode.position.y == 0;
}

std::string luid(const char* prefix, DisplayConfigLuid value) {
    return std::string("\"") + prefix + "High\":" + journalDecimal(std::int64_t{value.HighPart}) + ",\"" + prefix +
           "Low\":" + journalDecimal(std::uint64_t{value.LowPart});
}

}  // namespace

NativeCcdData ccdFromPathFingerprints(const Json& value) {
    const auto* paths = std::get_if<JsonArray>(&value);
    require(paths != nullptr && !paths->empty() && paths->size() <= 64);
    NativeCcdData data;
    for (const Json& path : *paths) appendBaselinePath(data, path, kInvalid);
    return data;
}

std::string streamProfilePayloadJson(const NativeStreamProfilePayload& payload) {
    validateProfileCheckpoint(payload);
    std::string text = "{\"schema\":1,\"targets\":[";
    for (std::size_t i = 0; i < payload.targets.size(); ++i) {
        const NativeDisplayTarget& t = payload.targets[i];
        if (i != 0) text += ',';
        text += nativeDisplayTargetJson(t);
    }
    text += "],\"paths\":[";
    for (std::size_t i = 0; i < payload.topology.paths.size(); ++i) {
        if (i != 0) text += ',';
        text += '[';
        const std::vector<std::int64_t> values = baselinePathValues(payload.topology, payload.topology.paths[i]);
        for (std::size_t j = 0; j < values.size(); ++j) text += (j != 0 ? ",\"" : "\"") + journalDecimal(values[j]) + '"';
        text += ']';
    }
    text += "],\"suppressedConsole\":";
    if (const auto& c = payload.suppressedConsole) {
        text += '{' + luid("sourceAdapter", c->sourceAdapter) + ",\"source\":" + journalDecimal(std::uint64_t{c->source}) +
                ',' + luid("targetAdapter", c->targetAdapter) + ",\"target\":" + journalDecimal(std::uint64_t{c->target}) +
                '}';
    } else {
        text += "null";
    }
    text += '}';
    require(text.size() <= kStreamProfilePayloadCap);
    const NativeStreamProfilePayload parsed = parseStreamProfilePayload(parseControlJson(text));
    require(foreignPathFingerprints(payload.topology, {}) == foreignPathFingerprints(parsed.topology, {}));
    return text;
}

NativeStreamProfilePayload parseStreamProfilePayload(const Json& value) {
    const auto* root = std::get_if<JsonObject>(&value);
    require(root != nullptr && root->size() == 4 && root->count("suppressedConsole") == 1);
    const Json& schema = jsonMember(&value, "schema");
    require(schema.isNumber() && std::get<double>(schema) == 1);
    const auto* list = std::get_if<JsonArray>(&jsonMember(&value, "targets"));
    require(list != nullptr && !list->empty() && list->size() <= 2);
    std::vector<NativeDisplayTarget> targets;
    for (const Json& element : *list) {
        const auto* object = std::get_if<JsonObject>(&element);
        require(object != nullptr && object->size() == 6);
        const Json& id = jsonMember(&element, "id");
        require(id.isString());
        NativeDisplayTarget t;
        t.id = std::get<std::string>(id);
        t.adapterLow = static_cast<std::uint32_t>(wholeMember(element, "adapterLow", 0, 4294967295.0));
        t.adapterHigh = static_cast<std::int32_t>(wholeMember(element, "adapterHigh", -2147483648.0, 2147483647.0));
        t.target = static_cast<std::uint32_t>(wholeMember(element, "target", 0, 4294967295.0));
        t.width = static_cast<std::uint32_t>(wholeMember(element, "width", 320, 536870911.0));
        t.height = static_cast<std::uint32_t>(wholeMember(element, "height", 180, 536870911.0));
        targets.push_back(std::move(t));
    }
    const NativeCcdData ccd = ccdFromPathFingerprints(jsonMember(&value, "paths"));
    const Json& console = jsonMember(&value, "suppressedConsole");
    if (console.isNull()) return streamProfileLayout(ccd, targets);
    const auto* object = std::get_if<JsonObject>(&console);
    require(object != nullptr && object->size() == 6);
    DisplayV2Console c;
    c.sourceAdapter.LowPart = static_cast<std::uint32_t>(wholeMember(console, "sourceAdapterLow", 0, 4294967295.0));
    c.sourceAdapter.HighPart =
        static_cast<std::int32_t>(wholeMember(console, "sourceAdapterHigh", -2147483648.0, 2147483647.0));
    c.targetAdapter.LowPart = static_cast<std::uint32_t>(wholeMember(console, "targetAdapterLow", 0, 4294967295.0));
    c.targetAdapter.HighPart =
        static_cast<std::int32_t>(wholeMember(console, "targetAdapterHigh", -2147483648.0, 2147483647.0));
    c.source = static_cast<std::uint32_t>(wholeMember(console, "source", 0, 4294967295.0));
    c.target = static_cast<std::uint32_t>(wholeMember(console, "target", 0, 4294967295.0));
    return streamProfileLayoutSuppressingConsole(ccd, targets, c);
}

bool samePrimaryDisplay(const NativeStreamProfilePayload& payload, const NativeCcdData& current,
                        std::span<const NativeDisplayTarget> currentTargets) {
    return originalPrimaryRestored(payload, current, currentTargets);
}

bool foreignDisplayIsPrimary(std::span<const DisplayConfigPath> paths, const NativeStreamProfilePayload& payload) {
    for (const DisplayConfigPath& p : paths) {
        bool owned = false;
        for (const NativeDisplayTarget& t : payload.targets) owned = owned || endsAt(p, t);
        if (!owned && atOrigin(payload.topology, p)) return true;
    }
    return false;
}

}  // namespace host
