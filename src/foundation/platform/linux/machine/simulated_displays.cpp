#include "foundation/platform/linux/machine/simulated_displays.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "foundation/text/json.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr char kFileName[] = "displays.json";
constexpr char kInvalid[] = "Invalid simulated displays";
constexpr std::size_t kMaxMonitors = 64;
constexpr char kDisplayPrefix[] = "\\\\.\\DISPLAY";

[[noreturn]] void invalid() { throw std::runtime_error(kInvalid); }

std::int64_t wholeNumber(const Json& object, std::string_view name, double minimum, double maximum) {
    const Json& value = jsonMember(&object, name);
    if (!value.isNumber() || !isWholeNumberInRange(std::get<double>(value), minimum, maximum)) invalid();
    return static_cast<std::int64_t>(std::get<double>(value));
}

std::int64_t optionalWholeNumber(const Json& object, std::string_view name, double minimum, double maximum,
                                 std::int64_t fallback) {
    if (jsonMember(&object, name).isNull()) return fallback;
    return wholeNumber(object, name, minimum, maximum);
}

bool optionalBool(const Json& object, std::string_view name, bool fallback) {
    const Json& value = jsonMember(&object, name);
    if (value.isNull()) return fallback;
    if (!value.isBool()) invalid();
    return std::get<bool>(value);
}

std::string optionalString(const Json& object, std::string_view name) {
    const Json& value = jsonMember(&object, name);
    if (value.isNull()) return {};
    if (!value.isString()) invalid();
    return std::get<std::string>(value);
}

std::string requiredString(const Json& object, std::string_view name) {
    if (!jsonMember(&object, name).isString()) invalid();
    return optionalString(object, name);
}

std::uint32_t parseRgb(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') invalid();
    std::uint32_t rgb = 0;
    for (std::size_t i = 1; i < 7; ++i) {
        const int digit = hexDigitValue(text[i]);
        if (digit < 0) invalid();
        rgb = rgb << 4 | static_cast<std::uint32_t>(digit);
    }
    return rgb;
}

std::string formatRgb(std::uint32_t rgb) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "#";
    for (int shift = 20; shift >= 0; shift -= 4) text.push_back(kDigits[(rgb >> shift) & 0xF]);
    return text;
}

constexpr std::pair<SimulatedPictureKind, std::string_view> kPictureKinds[] = {
    {SimulatedPictureKind::Solid, "solid"},
    {SimulatedPictureKind::Png, "png"},
    {SimulatedPictureKind::Pattern, "pattern"},
};
constexpr std::pair<SimulatedCursorKind, std::string_view> kCursorKinds[] = {
    {SimulatedCursorKind::Mono, "mono"},
    {SimulatedCursorKind::Color, "color"},
    {SimulatedCursorKind::MaskedColor, "maskedColor"},
};

template <typename Kind, std::size_t N>
Kind kindOf(const std::pair<Kind, std::string_view> (&names)[N], std::string_view text) {
    for (const auto& [kind, name] : names) {
        if (name == text) return kind;
    }
    invalid();
}

template <typename Kind, std::size_t N>
std::string_view nameOf(const std::pair<Kind, std::string_view> (&names)[N], Kind kind) {
    for (const auto& [value, name] : names) {
        if (value == kind) return name;
    }
    invalid();
}

std::vector<std::uint8_t> bytesMember(const Json& object, std::string_view name, std::size_t length) {
    if (length == 0) {
        if (!jsonMember(&object, name).isNull()) invalid();
        return {};
    }
    const auto bytes = decodeBase64Bounded(requiredString(object, name));
    if (!bytes || bytes->size() != length) invalid();
    return *bytes;
}

void checkShape(const SimulatedCursorShape& shape) {
    if (shape.width < 1 || shape.width > 256 || shape.height < 1 || shape.height > 256) invalid();
    if (shape.hotX >= shape.width || shape.hotY >= shape.height) invalid();
    if (shape.mask.size() != simulatedCursorMaskBytes(shape.kind, shape.width, shape.height)) invalid();
    if (shape.color.size() != simulatedCursorColorBytes(shape.kind, shape.width, shape.height)) invalid();
    // The reader's Base64 bound.
    if (shape.mask.size() > 40000 || shape.color.size() > 40000) invalid();
}

void checkTables(const SimulatedDisplays& d);

void checkRules(const SimulatedDisplays& displays) {
    if (displays.monitors.size() > kMaxMonitors) invalid();
    std::set<std::string> names;
    std::set<std::string> hostMonitors;
    int primaries = 0;
    for (const SimulatedMonitor& monitor : displays.monitors) {
        if (monitor.name.size() <= sizeof(kDisplayPrefix) - 1 || !monitor.name.starts_with(kDisplayPrefix)) invalid();
        if (!names.insert(monitor.name).second) invalid();
        if (monitor.width < 1 || monitor.width > 65536 || monitor.height < 1 || monitor.height > 65536) invalid();
        // The far edges must stay representable as signed 32-bit coordinates.
        if (static_cast<std::int64_t>(monitor.left) + monitor.width > INT32_MAX ||
            static_cast<std::int64_t>(monitor.top) + monitor.height > INT32_MAX) {
            invalid();
        }
        if (monitor.refreshHz < 1 || monitor.refreshHz > 1000) invalid();
        if (monitor.scalePercent < 100 || monitor.scalePercent > 500) invalid();
        if (monitor.picture.rgb > 0xFFFFFF) invalid();
        if (monitor.picture.kind == SimulatedPictureKind::Png && monitor.picture.path.empty()) invalid();
        if (monitor.primary) ++primaries;
        if (monitor.primary && monitor.detached) invalid();
        if (!monitor.hostMonitor.empty() &&
            ((monitor.hostMonitor != "0" && monitor.hostMonitor != "1") || !hostMonitors.insert(monitor.hostMonitor).second)) {
            invalid();
        }
    }
    if (primaries > 1) invalid();
    checkTables(displays);
    if (displays.cursor) {
        if (displays.cursor->handle != 0 && !displays.cursor->shape) invalid();
        if (displays.cursor->shape) checkShape(*displays.cursor->shape);
    }
}

template <typename Record>
Json recordsJson(const std::vector<Record>& records) {
    static constexpr char kDigits[] = "0123456789abcdef";
    JsonArray out;
    for (const Record& r : records) {
        unsigned char bytes[sizeof(Record)];
        std::memcpy(bytes, &r, sizeof(Record));
        std::string text;
        for (const unsigned char b : bytes) {
            text.push_back(kDigits[b >> 4]);
            text.push_back(kDigits[b & 0xF]);
        }
        out.emplace_back(std::move(text));
    }
    return Json(std::move(out));
}

template <typename Record>
std::vector<Record> recordsMember(const Json& object, std::string_view name) {
    const Json& value = jsonMember(&object, name);
    if (!value.isArray()) invalid();
    std::vector<Record> out;
    for (const Json& entry : std::get<JsonArray>(value)) {
        if (!entry.isString() || std::get<std::string>(entry).size() != 2 * sizeof(Record)) invalid();
        const std::string& text = std::get<std::string>(entry);
        unsigned char bytes[sizeof(Record)];
        for (std::size_t i = 0; i < sizeof(Record); ++i) {
            const int hi = hexDigitValue(text[2 * i]), lo = hexDigitValue(text[2 * i + 1]);
            if (hi < 0 || lo < 0) invalid();
            bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
        }
        Record r;
        std::memcpy(static_cast<void*>(&r), bytes, sizeof(Record));
        out.push_back(r);
    }
    return out;
}

std::optional<SimulatedCcd> parseCcd(const Json& root, std::string_view name) {
    const Json& ccd = jsonMember(&root, name);
    if (ccd.isNull()) return std::nullopt;
    if (!ccd.isObject()) invalid();
    return SimulatedCcd{recordsMember<DisplayConfigPath>(ccd, "paths"), recordsMember<DisplayConfigMode>(ccd, "modes")};
}

Json ccdJson(const SimulatedCcd& ccd) {
    JsonObject out;
    out.emplace("paths", recordsJson(ccd.paths));
    out.emplace("modes", recordsJson(ccd.modes));
    return Json(std::move(out));
}

SimulatedPicture parsePicture(const Json& monitor) {
    const Json& picture = jsonMember(&monitor, "picture");
    SimulatedPicture result;
    if (picture.isNull()) return result;
    if (!picture.isObject()) invalid();
    result.kind = kindOf(kPictureKinds, requiredString(picture, "kind"));
    if (result.kind == SimulatedPictureKind::Solid) result.rgb = parseRgb(requiredString(picture, "color"));
    if (result.kind == SimulatedPictureKind::Pattern && jsonHasMember(picture, "color")) {
        result.rgb = parseRgb(requiredString(picture, "color"));
        result.squares = true;
    }
    if (result.kind == SimulatedPictureKind::Png) result.path = requiredString(picture, "path");
    return result;
}

SimulatedCursor parseCursor(const Json& cursor) {
    if (!cursor.isObject()) invalid();
    SimulatedCursor result;
    result.x = static_cast<std::int32_t>(wholeNumber(cursor, "x", INT32_MIN, INT32_MAX));
    result.y = static_cast<std::int32_t>(wholeNumber(cursor, "y", INT32_MIN, INT32_MAX));
    result.visible = optionalBool(cursor, "visible", true);
    result.suppressed = optionalBool(cursor, "suppressed", false);
    result.handle = static_cast<std::uint32_t>(optionalWholeNumber(cursor, "handle", 0, UINT32_MAX, 0));
    const Json& shape = jsonMember(&cursor, "shape");
    if (!shape.isNull()) {
        if (!shape.isObject()) invalid();
        SimulatedCursorShape s;
        s.kind = kindOf(kCursorKinds, requiredString(shape, "kind"));
        s.width = static_cast<std::uint16_t>(wholeNumber(shape, "width", 1, 256));
        s.height = static_cast<std::uint16_t>(wholeNumber(shape, "height", 1, 256));
        s.hotX = static_cast<std::uint16_t>(wholeNumber(shape, "hotX", 0, 255));
        s.hotY = static_cast<std::uint16_t>(wholeNumber(shape, "hotY", 0, 255));
        s.mask = bytesMember(shape, "mask", simulatedCursorMaskBytes(s.kind, s.width, s.height));
        s.color = bytesMember(shape, "color", simulatedCursorColorBytes(s.kind, s.width, s.height));
        result.shape = std::move(s);
    }
    return result;
}

constexpr std::size_t kMaxAdapters = 16;
constexpr std::pair<SimulatedAdapterKind, std::string_view> kAdapterKinds[] = {
    {SimulatedAdapterKind::Console, "console"},
    {SimulatedAdapterKind::Foreign, "foreign"},
    {SimulatedAdapterKind::Virtual, "virtual"},
};

DisplayConfigLuid parseLuid(const Json& object, std::string_view name) {
    const Json& luid = jsonMember(&object, name);
    if (!luid.isObject()) invalid();
    return {static_cast<std::uint32_t>(wholeNumber(luid, "low", 0, UINT32_MAX)),
            static_cast<std::int32_t>(wholeNumber(luid, "high", INT32_MIN, INT32_MAX))};
}

Json luidJson(DisplayConfigLuid luid) {
    JsonObject out;
    out.emplace("low", Json(luid.LowPart));
    out.emplace("high", Json(luid.HighPart));
    return Json(std::move(out));
}

const JsonArray& arrayMember(const Json& object, std::string_view name) {
    const Json& value = jsonMember(&object, name);
    if (!value.isArray()) invalid();
    return std::get<JsonArray>(value);
}

void parseTables(const Json& root, SimulatedDisplays& d) {
    d.schema = 2;
    for (const Json& entry : arrayMember(root, "adapters")) {
        if (!entry.isObject()) invalid();
        SimulatedAdapter a;
        a.luid = parseLuid(entry, "luid");
        a.kind = kindOf(kAdapterKinds, requiredString(entry, "kind"));
        a.deviceId = optionalString(entry, "deviceId");
        a.deviceKey = optionalString(entry, "deviceKey");
        a.instanceId = optionalString(entry, "instanceId");
        a.devicePath = optionalString(entry, "devicePath");
        d.adapters.push_back(std::move(a));
    }
    for (const Json& entry : arrayMember(root, "sources")) {
        if (!entry.isObject()) invalid();
        SimulatedSource source;
        source.adapter = parseLuid(entry, "adapter");
        source.id = static_cast<std::uint32_t>(wholeNumber(entry, "id", 0, UINT32_MAX));
        source.name = requiredString(entry, "name");
        const Json& dpi = jsonMember(&entry, "dpi");
        if (!dpi.isNull()) {
            if (!dpi.isObject()) invalid();
            source.dpi.minimum = static_cast<std::int32_t>(wholeNumber(dpi, "minimum", -64, 64));
            source.dpi.current = static_cast<std::int32_t>(wholeNumber(dpi, "current", -64, 64));
            source.dpi.maximum = static_cast<std::int32_t>(wholeNumber(dpi, "maximum", -64, 64));
        }
        d.sources.push_back(std::move(source));
    }
    for (const Json& entry : arrayMember(root, "targets")) {
        if (!entry.isObject()) invalid();
        SimulatedTarget target;
        target.adapter = parseLuid(entry, "adapter");
        target.id = static_cast<std::uint32_t>(wholeNumber(entry, "id", 0, UINT32_MAX));
        target.connector = static_cast<std::uint32_t>(optionalWholeNumber(entry, "connector", 0, UINT32_MAX, 0));
        target.outputTechnology =
            static_cast<std::int32_t>(optionalWholeNumber(entry, "outputTechnology", INT32_MIN, INT32_MAX, 0));
        target.available = optionalBool(entry, "available", true);
        if (!jsonMember(&entry, "modes").isNull()) {
            for (const Json& mode : arrayMember(entry, "modes")) {
                if (!mode.isObject()) invalid();
                target.modes.push_back({static_cast<std::uint32_t>(wholeNumber(mode, "width", 1, 65536)),
                                        static_cast<std::uint32_t>(wholeNumber(mode, "height", 1, 65536)),
                                        static_cast<std::uint32_t>(optionalWholeNumber(mode, "refreshHz", 1, 1000, 60))});
            }
        }
        target.monitorPath = optionalString(entry, "monitorPath");
        target.scalePercent = static_cast<std::uint32_t>(optionalWholeNumber(entry, "scalePercent", 100, 500, 100));
        target.picture = parsePicture(entry);
        d.targets.push_back(std::move(target));
    }
    d.ccd = SimulatedCcd{recordsMember<DisplayConfigPath>(root, "paths"), recordsMember<DisplayConfigMode>(root, "modes")};
}

bool sameLuid(DisplayConfigLuid a, DisplayConfigLuid b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

void checkTables(const SimulatedDisplays& d) {
    if (d.schema != 1 && d.schema != 2) invalid();
    if (d.schema == 1) {
        if (!d.adapters.empty() || !d.sources.empty() || !d.targets.empty()) invalid();
        return;
    }
    if (!d.monitors.empty() || !d.ccd) invalid();
    if (d.adapters.size() > kMaxAdapters || d.sources.size() > kMaxMonitors || d.targets.size() > kMaxMonitors) invalid();
    const auto knownAdapter = [&](DisplayConfigLuid luid) {
        for (const SimulatedAdapter& a : d.adapters)
            if (sameLuid(a.luid, luid)) return true;
        return false;
    };
    for (std::size_t i = 0; i < d.adapters.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (sameLuid(d.adapters[i].luid, d.adapters[j].luid)) invalid();
    std::set<std::string> names;
    for (std::size_t i = 0; i < d.sources.size(); ++i) {
        const SimulatedSource& s = d.sources[i];
        if (!knownAdapter(s.adapter) || !names.insert(s.name).second) invalid();
        if (s.name.size() <= sizeof(kDisplayPrefix) - 1 || !s.name.starts_with(kDisplayPrefix)) invalid();
        if (s.dpi.minimum > s.dpi.current || s.dpi.current > s.dpi.maximum) invalid();
        for (std::size_t j = 0; j < i; ++j)
            if (sameLuid(d.sources[j].adapter, s.adapter) && d.sources[j].id == s.id) invalid();
    }
    for (std::size_t i = 0; i < d.targets.size(); ++i) {
        const SimulatedTarget& t = d.targets[i];
        if (!knownAdapter(t.adapter)) invalid();
        if (t.scalePercent < 100 || t.scalePercent > 500 || t.picture.rgb > 0xFFFFFF) invalid();
        if (t.picture.kind == SimulatedPictureKind::Png && t.picture.path.empty()) invalid();
        if (t.modes.size() > 64) invalid();
        for (std::size_t j = 0; j < i; ++j)
            if (sameLuid(d.targets[j].adapter, t.adapter) && d.targets[j].id == t.id) invalid();
    }
}

Json pictureJson(const SimulatedPicture& p) {
    JsonObject picture;
    picture.emplace("kind", Json(nameOf(kPictureKinds, p.kind)));
    if (p.kind == SimulatedPictureKind::Solid || p.squares) picture.emplace("color", Json(formatRgb(p.rgb)));
    if (p.kind == SimulatedPictureKind::Png) picture.emplace("path", Json(p.path));
    return Json(std::move(picture));
}

void tablesJson(const SimulatedDisplays& d, JsonObject& root) {
    root.emplace("schema", Json(2));
    JsonArray adapters, sources, targets;
    for (const SimulatedAdapter& a : d.adapters) {
        JsonObject entry;
        entry.emplace("luid", luidJson(a.luid));
        entry.emplace("kind", Json(nameOf(kAdapterKinds, a.kind)));
        entry.emplace("deviceId", Json(a.deviceId));
        entry.emplace("deviceKey", Json(a.deviceKey));
        entry.emplace("instanceId", Json(a.instanceId));
        entry.emplace("devicePath", Json(a.devicePath));
        adapters.emplace_back(std::move(entry));
    }
    for (const SimulatedSource& s : d.sources) {
        JsonObject entry, dpi;
        entry.emplace("adapter", luidJson(s.adapter));
        entry.emplace("id", Json(s.id));
        entry.emplace("name", Json(s.name));
        dpi.emplace("minimum", Json(s.dpi.minimum));
        dpi.emplace("current", Json(s.dpi.current));
        dpi.emplace("maximum", Json(s.dpi.maximum));
        entry.emplace("dpi", Json(std::move(dpi)));
        sources.emplace_back(std::move(entry));
    }
    for (const SimulatedTarget& t : d.targets) {
        JsonObject entry;
        entry.emplace("adapter", luidJson(t.adapter));
        entry.emplace("id", Json(t.id));
        entry.emplace("connector", Json(t.connector));
        entry.emplace("outputTechnology", Json(t.outputTechnology));
        entry.emplace("available", Json(t.available));
        JsonArray modes;
        for (const SimulatedTargetMode& m : t.modes) {
            JsonObject mode;
            mode.emplace("width", Json(m.width));
            mode.emplace("height", Json(m.height));
            mode.emplace("refreshHz", Json(m.refreshHz));
            modes.emplace_back(std::move(mode));
        }
        entry.emplace("modes", Json(std::move(modes)));
        if (!t.monitorPath.empty()) entry.emplace("monitorPath", Json(t.monitorPath));
        entry.emplace("scalePercent", Json(t.scalePercent));
        entry.emplace("picture", pictureJson(t.picture));
        targets.emplace_back(std::move(entry));
    }
    root.emplace("adapters", Json(std::move(adapters)));
    root.emplace("sources", Json(std::move(sources)));
    root.emplace("targets", Json(std::move(targets)));
    root.emplace("paths", recordsJson(d.ccd->paths));
    root.emplace("modes", recordsJson(d.ccd->modes));
}

}  // namespace

bool isSimulatedDisplayCallKind(std::string_view kind) {
    return kind == "sizes" || kind == "query" || kind == "validate" || kind == "apply" || kind == "deviceInfo";
}

std::optional<std::uint32_t> takeSimulatedDisplayError(SimulatedDisplays& displays, std::string_view kind) {
    const auto it = displays.faults.errors.find(std::string(kind));
    if (it == displays.faults.errors.end()) return std::nullopt;
    const std::uint32_t code = it->second;
    displays.faults.errors.erase(it);
    return code;
}

std::size_t simulatedCursorMaskBytes(SimulatedCursorKind kind, std::uint16_t width, std::uint16_t height) {
    const std::size_t rows = kind == SimulatedCursorKind::Mono ? 2u * height : height;
    return rows * ((static_cast<std::size_t>(width) + 31) / 32) * 4;
}

std::size_t simulatedCursorColorBytes(SimulatedCursorKind kind, std::uint16_t width, std::uint16_t height) {
    return kind == SimulatedCursorKind::Mono ? 0 : static_cast<std::size_t>(width) * height * 4;
}

std::filesystem::path simulatedDisplaysPath() { return linuxMachineFile(kFileName); }

SimulatedDisplays parseSimulatedDisplays(std::string_view text) {
    Json root;
    try {
        root = parseControlJson(text);
    } catch (const std::runtime_error&) {
        invalid();
    }
    if (!root.isObject()) invalid();
    SimulatedDisplays displays;
    const Json& schema = jsonMember(&root, "schema");
    const bool tables = !schema.isNull();
    if (tables) {
        if (wholeNumber(root, "schema", 2, 2) != 2 || !jsonMember(&root, "monitors").isNull() ||
            !jsonMember(&root, "ccd").isNull())
            invalid();
        parseTables(root, displays);
    }
    const Json& monitors = jsonMember(&root, "monitors");
    if (!tables && !monitors.isArray()) invalid();
    for (const Json& entry : tables ? JsonArray{} : std::get<JsonArray>(monitors)) {
        if (!entry.isObject()) invalid();
        SimulatedMonitor monitor;
        monitor.name = requiredString(entry, "name");
        monitor.deviceId = optionalString(entry, "deviceId");
        monitor.deviceKey = optionalString(entry, "deviceKey");
        monitor.left = static_cast<std::int32_t>(wholeNumber(entry, "left", INT32_MIN, INT32_MAX));
        monitor.top = static_cast<std::int32_t>(wholeNumber(entry, "top", INT32_MIN, INT32_MAX));
        monitor.width = static_cast<std::int32_t>(wholeNumber(entry, "width", 1, 65536));
        monitor.height = static_cast<std::int32_t>(wholeNumber(entry, "height", 1, 65536));
        monitor.refreshHz = static_cast<std::uint32_t>(optionalWholeNumber(entry, "refreshHz", 1, 1000, 60));
        monitor.primary = optionalBool(entry, "primary", false);
        monitor.detached = optionalBool(entry, "detached", false);
        monitor.scalePercent = static_cast<std::uint32_t>(optionalWholeNumber(entry, "scalePercent", 100, 500, 100));
        monitor.hostMonitor = optionalString(entry, "hostMonitor");
        monitor.picture = parsePicture(entry);
        if (!jsonMember(&entry, "adapterLow").isNull() || !jsonMember(&entry, "adapterHigh").isNull())
            monitor.adapter = DisplayConfigLuid{
                static_cast<std::uint32_t>(wholeNumber(entry, "adapterLow", 0, UINT32_MAX)),
                static_cast<std::int32_t>(optionalWholeNumber(entry, "adapterHigh", INT32_MIN, INT32_MAX, 0))};
        if (!jsonMember(&entry, "target").isNull())
            monitor.target = static_cast<std::uint32_t>(wholeNumber(entry, "target", 0, UINT32_MAX));
        monitor.adapterPath = optionalString(entry, "adapterPath");
        monitor.monitorPath = optionalString(entry, "monitorPath");
        monitor.connector = static_cast<std::uint32_t>(optionalWholeNumber(entry, "connector", 0, UINT32_MAX, 0));
        displays.monitors.push_back(std::move(monitor));
    }
    if (!tables) displays.ccd = parseCcd(root, "ccd");
    displays.pendingCcd = parseCcd(root, "pendingCcd");
    displays.departedCcd = parseCcd(root, "departedCcd");
    const Json& faults = jsonMember(&root, "faults");
    if (!faults.isNull()) {
        if (!faults.isObject()) invalid();
        SimulatedDisplayFaults& f = displays.faults;
        f.grow = static_cast<std::uint32_t>(optionalWholeNumber(faults, "grow", 0, 1000, 0));
        f.applyDelay = static_cast<std::uint32_t>(optionalWholeNumber(faults, "applyDelay", 0, 1000, 0));
        f.rejectValidate = static_cast<std::uint32_t>(optionalWholeNumber(faults, "rejectValidate", 0, UINT32_MAX, 0));
        f.refresh59 = static_cast<std::uint32_t>(optionalWholeNumber(faults, "refresh59", 0, 1000, 0));
        f.foreignMoveDx = static_cast<std::int32_t>(optionalWholeNumber(faults, "foreignMoveDx", -65536, 65536, 0));
        f.foreignMoveDy = static_cast<std::int32_t>(optionalWholeNumber(faults, "foreignMoveDy", -65536, 65536, 0));
        f.linger = static_cast<std::uint32_t>(optionalWholeNumber(faults, "linger", 0, 1000, 0));
        f.foreignOn = static_cast<std::uint32_t>(optionalWholeNumber(faults, "foreignOn", 0, 1000, 0));
        const Json& errors = jsonMember(&faults, "errors");
        if (!errors.isNull()) {
            if (!errors.isObject()) invalid();
            for (const auto& entry : std::get<JsonObject>(errors)) {
                if (!isSimulatedDisplayCallKind(entry.first)) invalid();
                f.errors[entry.first] = static_cast<std::uint32_t>(wholeNumber(errors, entry.first, 1, UINT32_MAX));
            }
        }
    }
    const Json& cursor = jsonMember(&root, "cursor");
    if (!cursor.isNull()) displays.cursor = parseCursor(cursor);
    checkRules(displays);
    return displays;
}

std::string formatSimulatedDisplays(const SimulatedDisplays& displays) {
    checkRules(displays);
    JsonArray monitors;
    for (const SimulatedMonitor& monitor : displays.monitors) {
        JsonObject entry;
        entry.emplace("name", Json(monitor.name));
        if (!monitor.deviceId.empty()) entry.emplace("deviceId", Json(monitor.deviceId));
        if (!monitor.deviceKey.empty()) entry.emplace("deviceKey", Json(monitor.deviceKey));
        entry.emplace("left", Json(monitor.left));
        entry.emplace("top", Json(monitor.top));
        entry.emplace("width", Json(monitor.width));
        entry.emplace("height", Json(monitor.height));
        entry.emplace("refreshHz", Json(monitor.refreshHz));
        entry.emplace("primary", Json(monitor.primary));
        if (monitor.detached) entry.emplace("detached", Json(true));
        entry.emplace("scalePercent", Json(monitor.scalePercent));
        if (!monitor.hostMonitor.empty()) entry.emplace("hostMonitor", Json(monitor.hostMonitor));
        JsonObject picture;
        picture.emplace("kind", Json(nameOf(kPictureKinds, monitor.picture.kind)));
        if (monitor.picture.kind == SimulatedPictureKind::Solid || monitor.picture.squares)
            picture.emplace("color", Json(formatRgb(monitor.picture.rgb)));
        if (monitor.picture.kind == SimulatedPictureKind::Png) picture.emplace("path", Json(monitor.picture.path));
        entry.emplace("picture", Json(std::move(picture)));
        if (monitor.adapter) {
            entry.emplace("adapterLow", Json(monitor.adapter->LowPart));
            entry.emplace("adapterHigh", Json(monitor.adapter->HighPart));
        }
        if (monitor.target) entry.emplace("target", Json(*monitor.target));
        if (!monitor.adapterPath.empty()) entry.emplace("adapterPath", Json(monitor.adapterPath));
        if (!monitor.monitorPath.empty()) entry.emplace("monitorPath", Json(monitor.monitorPath));
        if (monitor.connector != 0) entry.emplace("connector", Json(monitor.connector));
        monitors.emplace_back(std::move(entry));
    }
    JsonObject root;
    if (isSimulatedWorldTables(displays)) {
        tablesJson(displays, root);
    } else {
        root.emplace("monitors", Json(std::move(monitors)));
        if (displays.ccd) root.emplace("ccd", ccdJson(*displays.ccd));
    }
    if (displays.pendingCcd) root.emplace("pendingCcd", ccdJson(*displays.pendingCcd));
    if (displays.departedCcd) root.emplace("departedCcd", ccdJson(*displays.departedCcd));
    const SimulatedDisplayFaults& f = displays.faults;
    JsonObject faults;
    auto fault = [&](const char* name, std::int64_t value) {
        if (value != 0) faults.emplace(name, Json(value));
    };
    fault("grow", f.grow);
    fault("applyDelay", f.applyDelay);
    fault("rejectValidate", f.rejectValidate);
    fault("refresh59", f.refresh59);
    fault("foreignMoveDx", f.foreignMoveDx);
    fault("foreignMoveDy", f.foreignMoveDy);
    fault("linger", f.linger);
    fault("foreignOn", f.foreignOn);
    if (!f.errors.empty()) {
        JsonObject errors;
        for (const auto& [kind, code] : f.errors) {
            if (!isSimulatedDisplayCallKind(kind) || code == 0) invalid();
            errors.emplace(kind, Json(code));
        }
        faults.emplace("errors", Json(std::move(errors)));
    }
    if (!faults.empty()) root.emplace("faults", Json(std::move(faults)));
    if (displays.cursor) {
        const SimulatedCursor& cursor = *displays.cursor;
        JsonObject entry;
        entry.emplace("x", Json(cursor.x));
        entry.emplace("y", Json(cursor.y));
        entry.emplace("visible", Json(cursor.visible));
        entry.emplace("suppressed", Json(cursor.suppressed));
        entry.emplace("handle", Json(cursor.handle));
        if (cursor.shape) {
            const SimulatedCursorShape& s = *cursor.shape;
            JsonObject shape;
            shape.emplace("kind", Json(nameOf(kCursorKinds, s.kind)));
            shape.emplace("width", Json(s.width));
            shape.emplace("height", Json(s.height));
            shape.emplace("hotX", Json(s.hotX));
            shape.emplace("hotY", Json(s.hotY));
            shape.emplace("mask", Json(encodeBase64(s.mask)));
            if (!s.color.empty()) shape.emplace("color", Json(encodeBase64(s.color)));
            entry.emplace("shape", Json(std::move(shape)));
        }
        root.emplace("cursor", Json(std::move(entry)));
    }
    const Json value(std::move(root));
    std::string text = serializeJson(&value);
    // What the reader refuses must never be written.
    if (text.size() > kControlJsonMaxBytes) invalid();
    return text;
}

SimulatedDisplays readSimulatedDisplays() {
    // Read once per version of the file, as a desktop reads its configuration once per change
    // rather than per frame. A version stamped within the file system's time granularity of now
    // could still be rewritten in place unnoticed, so it is not kept.
    struct Cache {
        std::mutex mutex;
        std::filesystem::path path;
        std::optional<LinuxFileStamp> stamp;
        SimulatedDisplays displays;
    };
    static Cache cache;
    const std::filesystem::path path = simulatedDisplaysPath();
    const std::optional<LinuxFileStamp> stamp = linuxFileStamp(path);
    {
        std::lock_guard lock(cache.mutex);
        if (stamp && cache.stamp && *stamp == *cache.stamp && path == cache.path) return cache.displays;
    }
    SimulatedDisplays displays =
        parseSimulatedDisplays(readMachineFile(kFileName, kControlJsonMaxBytes, "Cannot read the simulated displays"));
    constexpr std::int64_t kRacyNs = 100'000'000;
    const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    std::lock_guard lock(cache.mutex);
    if (stamp && nowNs - (stamp->seconds * 1'000'000'000 + stamp->nanoseconds) > kRacyNs) {
        cache.path = path;
        cache.stamp = stamp;
        cache.displays = displays;
    } else {
        cache.stamp.reset();
    }
    return displays;
}

void writeSimulatedDisplays(const SimulatedDisplays& displays) {
    writeMachineFile(kFileName, formatSimulatedDisplays(displays), "Cannot write the simulated displays");
}

void changeSimulatedDisplays(const std::function<bool(SimulatedDisplays&)>& change) {
    const MachineFileLock lock("displays", "Cannot lock the simulated displays");
    SimulatedDisplays displays = readSimulatedDisplays();
    if (change(displays)) writeSimulatedDisplays(displays);
}

}  // namespace host
