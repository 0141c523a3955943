#include "foundation/events/event_reader.h"

#include <cmath>
#include <deque>
#include <stdexcept>

#include "foundation/platform/process_facts.h"
#include "foundation/events/stream_observation.h"

namespace host {

namespace fs = std::filesystem;

namespace event_record {

const Json& valuesOf(const Json& record) { return jsonMember(&record, "values"); }

bool isHostAction(const Json& record) {
    return jsonString(&jsonMember(&record, "event")) == "hostAction";
}

bool numberIs(const Json& values, std::string_view key, double expected) {
    const Json& value = jsonMember(&values, key);
    return value.isNumber() && std::get<double>(value) == expected;
}

bool wholeIn(const Json& values, std::string_view key, double minimum, double maximum, double* out) {
    const Json& value = jsonMember(&values, key);
    if (!value.isNumber() || !isWholeNumberInRange(std::get<double>(value), minimum, maximum)) {
        return false;
    }
    if (out != nullptr) *out = std::get<double>(value);
    return true;
}

bool present(const Json& values, std::string_view key) {
    if (!values.isObject()) return false;
    const JsonObject& object = std::get<JsonObject>(values);
    return object.find(key) != object.end();
}

}  // namespace event_record

using namespace event_record;

namespace {

bool isNumber(const Json& values, std::string_view key) {
    return jsonMember(&values, key).isNumber();
}

bool isBool(const Json& values, std::string_view key) { return jsonMember(&values, key).isBool(); }

bool boolIs(const Json& values, std::string_view key, bool expected) {
    const Json& value = jsonMember(&values, key);
    return value.isBool() && std::get<bool>(value) == expected;
}

bool wholeUint32(const Json& values, std::string_view key, double* out = nullptr) {
    return wholeIn(values, key, 0, 4294967295.0, out);
}

bool onlyWhitespaceFrom(std::string_view text, std::size_t position) {
    for (std::size_t i = position; i < text.size(); ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\r' && c != '\n' && c != '\t') return false;
    }
    return true;
}

// The whole file through a no-follow open, refused unless it is a plain file with one name
// and no larger than the writer can make it.
bool readEventsFile(const ProtectedFileAccess& files, const fs::path& path, std::string& content) {
    const OpenAnswer opened = files.openFile(nullptr, path, FileOpenKind::ReadShared);
    if (opened.outcome != OpenOutcome::Opened) return false;
    const std::optional<FileFacts> facts = files.fileFacts(opened.file);
    if (!facts || !facts->plainFile || facts->reparsePoint || facts->directory ||
        facts->links != 1 || facts->size > kMaxEventsFileBytes) {
        return false;
    }
    return files.read(opened.file, static_cast<std::size_t>(facts->size), content);
}

void keepCanonicalLines(std::string_view content, std::deque<std::string>& kept) {
    std::size_t start = 0;
    while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        const std::string_view line = content.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.size() > kMaxEventLineBytes) continue;
        try {
            JsonCursor cursor{line, 0};
            Json record;
            parseJsonValue(cursor, record, 0);
            if (!onlyWhitespaceFrom(line, cursor.position)) continue;
            std::string canonical = canonicalEventLine(record);
            if (canonical.empty()) continue;
            kept.push_back(std::move(canonical));
            if (kept.size() > kMaxReadEventRecords) kept.pop_front();
        } catch (...) {
            // A line that does not parse (a partial last line among them) is skipped alone.
        }
    }
}

}  // namespace

bool isEventTimeText(std::string_view text) {
    if (text.size() != 24) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (i) {
            case 4:
            case 7:
                if (c != '-') return false;
                break;
            case 10:
                if (c != 'T') return false;
                break;
            case 13:
            case 16:
                if (c != ':') return false;
                break;
            case 19:
                if (c != '.') return false;
                break;
            case 23:
                if (c != 'Z') return false;
                break;
            default:
                if (c < '0' || c > '9') return false;
        }
    }
    return true;
}

std::string canonicalEventLine(const Json& record) {
    const std::string event = jsonString(&jsonMember(&record, "event"));
    const std::string time = jsonString(&jsonMember(&record, "time"));
    if (event == "streamObservation") return canonicalStreamObservation(record);
    const Json& values = valuesOf(record);
    if (!values.isObject() || !eventNameAllowed(event) || !isEventTimeText(time)) return {};
    std::string text = "{";
    for (const auto& [key, value] : std::get<JsonObject>(values)) {
        if (!eventValueKeyAllowed(key)) continue;
        std::string rendered;
        if (value.isBool()) {
            rendered = std::get<bool>(value) ? "true" : "false";
        } else if (value.isNumber()) {
            const double number = std::get<double>(value);
            if (!isWholeNumberInRange(number, -4294967295.0, 4294967295.0)) continue;
            rendered = std::to_string(static_cast<long long>(number));
        } else {
            continue;
        }
        if (text.size() > 1) text += ',';
        text += jsonQuote(key) + ":" + rendered;
    }
    text += '}';
    return "{\"time\":" + jsonQuote(time) + ",\"event\":" + jsonQuote(event) +
           ",\"values\":" + text + "}";
}

std::string readOperationalEvents(const OperationalLogAccess& access) {
    const fs::path directory = access.directory();
    if (!access.trusted(directory)) return "[]";
    std::deque<std::string> kept;
    for (const std::string_view name : {kPreviousEventsFileName, kEventsFileName}) {
        const fs::path path = directory / name;
        const std::optional<FileFacts> facts = access.files.pathFacts(path);
        if (!facts || facts->reparsePoint || !access.trusted(path)) continue;
        if (facts->size > kMaxEventsFileBytes) continue;
        std::string content;
        if (!readEventsFile(access.files, path, content)) continue;
        keepCanonicalLines(content, kept);
    }
    std::string result = "[";
    bool first = true;
    for (const std::string& line : kept) {
        // The newest lines are the ones left out when the budget runs short.
        if (result.size() + line.size() > kMaxReadEventsTextBytes) break;
        if (!first) result += ',';
        result += line;
        first = false;
    }
    result += ']';
    return result;
}

std::string readOperationalEvents() {
    if (!isProcessAdministrator()) {
        throw std::runtime_error("Administrator approval is required to change machine settings");
    }
    return readOperationalEvents(sharedOperationalLogAccess());
}

bool isHostAction274Event(const Json& record) {
    return isHostAction(record) && numberIs(valuesOf(record), "action", 274);
}

bool isHostAction275Event(const Json& record) {
    return isHostAction(record) && numberIs(valuesOf(record), "action", 275);
}

bool isHostAction250Stage31Event(const Json& record) {
    const Json& values = valuesOf(record);
    return isHostAction(record) && numberIs(values, "action", 250) && numberIs(values, "stage", 31);
}

bool isHostAction271Event(const Json& record) {
    const Json& values = valuesOf(record);
    return isHostAction(record) && numberIs(values, "action", 271) &&
           (numberIs(values, "stage", 2) || numberIs(values, "stage", 3));
}

bool isHostAction273Event(const Json& record) {
    const Json& values = valuesOf(record);
    return isHostAction(record) && numberIs(values, "action", 273) &&
           (numberIs(values, "stage", 0) || numberIs(values, "stage", 1) ||
            numberIs(values, "stage", 5));
}

bool isHostAction272Event(const Json& record) {
    const Json& values = valuesOf(record);
    if (!isHostAction(record) || !isBool(values, "ok") || !numberIs(values, "action", 272)) {
        return false;
    }
    return (numberIs(values, "stage", 1) && boolIs(values, "ok", true)) ||
           (numberIs(values, "stage", 2) && boolIs(values, "ok", false));
}

bool isHostAction270Event(const Json& record) {
    const Json& values = valuesOf(record);
    if (!isHostAction(record) || !isBool(values, "ok") || !isNumber(values, "action") ||
        !isNumber(values, "stage") || !isNumber(values, "error")) {
        return false;
    }
    double stage = 0;
    return numberIs(values, "action", 270) && wholeIn(values, "stage", 1, 4, &stage) &&
           wholeIn(values, "error", 0, 7) && boolIs(values, "ok", stage == 1);
}

bool isHostAction255Event(const Json& record) {
    const Json& values = valuesOf(record);
    if (!isHostAction(record) || !boolIs(values, "ok", false) || !boolIs(values, "active", true)) {
        return false;
    }
    double stage = 0;
    double format = 0;
    if (!wholeUint32(values, "action") || !numberIs(values, "action", 255) ||
        !wholeUint32(values, "stage", &stage) || !wholeUint32(values, "win32") ||
        !wholeUint32(values, "format", &format) || !wholeUint32(values, "cause") ||
        !wholeIn(values, "error", 32, 44) || !wholeIn(values, "fallback", 1, 2) ||
        !wholeIn(values, "items", 0, 1) || !wholeIn(values, "expected", 0, 65535)) {
        return false;
    }
    constexpr double kNvidia = 4318;
    constexpr double kAmd = 4098;
    constexpr double kIntel = 32902;
    if (format != kNvidia && format != kAmd && format != kIntel) return false;
    if (stage <= 15) return true;
    if (stage >= 100 && stage <= 119) return format == kNvidia;
    if (stage >= 200 && stage <= 219) return format == kAmd;
    if (stage >= 300 && stage <= 319) return format == kIntel;
    return false;
}

bool isHostAction260Event(const Json& record) {
    const Json& values = valuesOf(record);
    double stage = 0;
    if (!isHostAction(record) || !values.isObject() || !boolIs(values, "ok", false) ||
        !wholeUint32(values, "action") || !numberIs(values, "action", 260) ||
        !wholeIn(values, "stage", 0, 5, &stage) || !wholeIn(values, "cause", 0, 13)) {
        return false;
    }
    const bool running = present(values, "running");
    const bool error = present(values, "error");
    const bool win32 = present(values, "win32");
    switch (static_cast<int>(stage)) {
        case 0:
        case 5:
            return !running && !error && !win32;
        case 1:
            return boolIs(values, "running", true) && !error && !win32;
        case 2:
            return boolIs(values, "running", false) && wholeUint32(values, "error") && !win32;
        case 3:
            return !running && !error && (!win32 || wholeUint32(values, "win32"));
        case 4:
            return boolIs(values, "running", false) && !error && wholeUint32(values, "win32");
        default:
            return false;
    }
}

bool collectStreamObservation(StreamObservationScan& scan, std::size_t position) {
    if (scan.selection.size() >= kMaxCollectedStreamObservations ||
        scan.selection.count(position) != 0 || scan.records == nullptr ||
        position >= scan.records->size()) {
        return false;
    }
    std::string line = canonicalEventLine((*scan.records)[position]);
    if (line.empty()) return false;
    if (scan.skipReported && scan.reported != nullptr && scan.reported->count(line) != 0) {
        return false;
    }
    const std::size_t total = scan.usedBytes + line.size() + (scan.selection.empty() ? 0 : 1);
    if (total > scan.budget) return false;
    scan.usedBytes = total;
    scan.selection.emplace(position, std::move(line));
    return true;
}

}  // namespace host
