#include "foundation/events/event_log.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <map>

#include "foundation/text/json.h"

namespace host {

namespace fs = std::filesystem;

std::atomic<bool> operationalLogEnabled{false};

namespace {

template <std::size_t N>
bool sortedContains(const std::array<std::string_view, N>& sorted, std::string_view text) {
    return std::binary_search(sorted.begin(), sorted.end(), text);
}

template <std::size_t N>
std::array<std::string_view, N> sortedCopy(std::array<std::string_view, N> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

const std::array<std::string_view, 11>& eventNames() {
    static const auto names = sortedCopy<11>({
        "hostAction", "serviceState", "displayConfigure", "displayObserved", "installerStart",
        "installerStage", "installerResult", "driverPreserved", "driverInstall", "modeCatalog",
        "brokerState"});
    return names;
}

const std::array<std::string_view, 30>& numericKeys() {
    static const auto keys = sortedCopy<30>({
        "action", "stage", "monitors", "width", "height", "error", "expected", "missing",
        "missingOwned", "fallback", "stale", "dropped", "format", "items", "kib", "cause",
        "win32", "admitMs", "workerMs", "displayMs", "mediaMs", "frameMs", "uptimeMs",
        "configMs", "brokerMs", "virtualDisplayMs", "logonMs", "sessionWorkerMs", "readyMs",
        "runSeconds"});
    return keys;
}

const std::array<std::string_view, 47>& allKeys() {
    static const auto keys = sortedCopy<47>({
        "action", "stage", "monitors", "width", "height", "error", "expected", "missing",
        "missingOwned", "fallback", "stale", "dropped", "format", "items", "kib", "cause",
        "win32", "admitMs", "workerMs", "displayMs", "mediaMs", "frameMs", "uptimeMs",
        "configMs", "brokerMs", "virtualDisplayMs", "logonMs", "sessionWorkerMs", "readyMs",
        "runSeconds", "ok", "installed", "started", "active", "owned", "pending", "recovery",
        "reboot", "remote", "running", "registered", "online", "changed", "restartAttempted",
        "consoleExpected", "consoleActive", "remapped"});
    return keys;
}

// The values text of the last record of each name that reached the file.
std::map<std::string, std::string, std::less<>>& rememberedValues() {
    static std::map<std::string, std::string, std::less<>> remembered;
    return remembered;
}

// One record held back from a source: how many of its repeats have not been written.
struct Repeat {
    std::string source;
    std::string event;
    std::string values;
    std::chrono::system_clock::time_point windowEnd;
    std::chrono::seconds window{0};
    std::uint64_t repeats = 0;
};

struct SourceBudget {
    std::chrono::system_clock::time_point hourEnd;
    std::uint32_t used = 0;
};

struct Repeats {
    std::map<std::string, Repeat, std::less<>> held;  // by source, event and values
    std::map<std::string, SourceBudget, std::less<>> budgets;
};

// Guarded by operationalLogLock().
Repeats& repeats() {
    static Repeats state;
    return state;
}

std::string valuesText(const OperationalEventValue* begin, const OperationalEventValue* end) {
    std::string values = "{";
    for (const OperationalEventValue* pair = begin; pair != end; ++pair) {
        if (pair->key == nullptr || !eventValueKeyAllowed(pair->key) || pair->value > 0xFFFFFFFFull) {
            continue;
        }
        if (values.size() > 1) values += ',';
        values += jsonQuote(pair->key);
        values += ':';
        if (isBooleanEventKey(pair->key)) {
            values += pair->value != 0 ? "true" : "false";
        } else {
            values += std::to_string(pair->value);
        }
    }
    values += '}';
    return values;
}

// The caller holds operationalLogLock().
bool writeRecord(const OperationalLogAccess& access, std::string_view event, const std::string& values) {
    const std::string line = "{\"time\":" + jsonQuote(formatOperationalEventTime(access.now())) +
                             ",\"event\":" + jsonQuote(event) + ",\"values\":" + values + "}";
    if (!writeOperationalLogLine(access, line)) return false;
    rememberedValues()[std::string(event)] = values;
    return true;
}

bool writeCounted(const OperationalLogAccess& access, const Repeat& repeat) {
    std::string values = repeat.values;
    values.pop_back();
    if (values.size() > 1) values += ',';
    values += "\"dropped\":" + std::to_string(std::min<std::uint64_t>(repeat.repeats, 0xFFFFFFFFull)) + "}";
    return writeRecord(access, repeat.event, values);
}

SourceBudget& budgetOf(std::string_view source, std::chrono::system_clock::time_point now) {
    auto& budgets = repeats().budgets;
    auto found = budgets.find(source);
    if (found == budgets.end()) found = budgets.emplace(std::string(source), SourceBudget{}).first;
    SourceBudget& budget = found->second;
    // A clock set back counts as a new hour too.
    if (now >= budget.hourEnd || budget.hourEnd - now > std::chrono::hours(1)) {
        budget.hourEnd = now + std::chrono::hours(1);
        budget.used = 0;
    }
    return budget;
}

// Writes the counts of the windows that have ended (as far as their sources' budgets allow) and
// forgets the records that were not repeated in theirs. The caller holds operationalLogLock().
void writeEndedRepeats(const OperationalLogAccess& access, std::chrono::system_clock::time_point now) {
    auto& held = repeats().held;
    for (auto it = held.begin(); it != held.end();) {
        Repeat& repeat = it->second;
        const bool ended = now >= repeat.windowEnd || repeat.windowEnd - now > repeat.window;
        if (!ended) {
            ++it;
            continue;
        }
        if (repeat.repeats == 0) {
            it = held.erase(it);
            continue;
        }
        SourceBudget& budget = budgetOf(repeat.source, now);
        if (budget.used < kSourceRecordsPerHour && writeCounted(access, repeat)) {
            ++budget.used;
            repeat.repeats = 0;
            repeat.window = std::min<std::chrono::seconds>(repeat.window * 2, kRepeatWindowLongest);
            repeat.windowEnd = now + repeat.window;
        }
        ++it;
    }
    for (auto it = repeats().budgets.begin(); it != repeats().budgets.end();) {
        it = now >= it->second.hourEnd ? repeats().budgets.erase(it) : std::next(it);
    }
}

}  // namespace

std::mutex& operationalLogLock() {
    static std::mutex lock;
    return lock;
}

bool eventNameAllowed(std::string_view name) { return sortedContains(eventNames(), name); }

bool eventValueKeyAllowed(std::string_view key) { return sortedContains(allKeys(), key); }

bool isBooleanEventKey(std::string_view key) { return !sortedContains(numericKeys(), key); }

std::string formatOperationalEventTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto milliseconds = floor<std::chrono::milliseconds>(time);
    const auto day = floor<days>(milliseconds);
    const year_month_day date{day};
    const hh_mm_ss clock{milliseconds - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ",
                  static_cast<unsigned>(static_cast<int>(date.year())),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<unsigned>(clock.hours().count()),
                  static_cast<unsigned>(clock.minutes().count()),
                  static_cast<unsigned>(clock.seconds().count()),
                  static_cast<unsigned>(clock.subseconds().count()));
    return text;
}

std::string operationalEventTime() {
    return formatOperationalEventTime(std::chrono::system_clock::now());
}

const OperationalLogAccess& sharedOperationalLogAccess() {
    static const OperationalLogAccess access = platformOperationalLogAccess();
    return access;
}

bool writeOperationalLogLine(const OperationalLogAccess& access, std::string_view line) {
    if (!operationalLogEnabled.load() || line.empty() || line.size() > kMaxEventLineBytes) {
        return false;
    }
    const fs::path directory = access.directory();
    if (!access.trusted(directory)) return false;
    const NamedMutexTake mutex = access.lockNamedMutex(kOperationalLogMutexWait);
    const bool refused = mutex.outcome == NamedMutexOutcome::refused;
    if (mutex.outcome != NamedMutexOutcome::held && !refused) return false;
    // The caller holds operationalLogLock(), which guards this too.
    static bool refusalWritten = false;
    if (!refused) refusalWritten = false;

    const fs::path current = directory / kEventsFileName;
    const fs::path previous = directory / kPreviousEventsFileName;
    const std::optional<FileFacts> existing = access.files.pathFacts(current);
    if (existing && !access.trusted(current)) return false;
    if (existing && existing->size > kEventsRotateAboveBytes) {
        if (access.files.pathFacts(previous) && !access.trusted(previous)) return false;
        if (access.files.moveReplace(current, previous) != 0) return false;
    }

    const OpenAnswer opened = access.files.openFile(nullptr, current, FileOpenKind::AppendLog);
    if (opened.outcome != OpenOutcome::Opened) return false;
    if (!access.trusted(current)) return false;
    const std::optional<FileFacts> facts = access.files.fileFacts(opened.file);
    // A second name would let whoever made it read or keep the log elsewhere.
    if (!facts || facts->reparsePoint || facts->directory || !facts->plainFile ||
        facts->links != 1) {
        return false;
    }
    std::string bytes;
    bytes.reserve(line.size() + 2);
    // A writer that died mid-line left it open; closing it keeps this record from being glued
    // to the broken one and lost with it.
    char last = '\n';
    if (facts->size > 0 && access.files.readByteAt &&
        access.files.readByteAt(opened.file, facts->size - 1, last) && last != '\n') {
        bytes.push_back('\n');
    }
    if (refused && !refusalWritten) {
        bytes += "{\"time\":" + jsonQuote(formatOperationalEventTime(access.now())) +
                 ",\"event\":\"hostAction\",\"values\":{\"action\":" + std::to_string(kNamedObjectRefusedAction) +
                 ",\"stage\":1,\"ok\":false}}\n";
    }
    bytes.append(line);
    bytes.push_back('\n');
    // One write per line, so that lines of several processes never interleave.
    const bool written = access.files.write(opened.file, bytes) && access.files.flush(opened.file);
    if (written && refused) refusalWritten = true;
    return written;
}

bool writeOperationalLogLine(std::string_view line) {
    return writeOperationalLogLine(sharedOperationalLogAccess(), line);
}

void appendOperationalEvent(const OperationalLogAccess& access, const char* event,
                            const OperationalEventValue* begin, const OperationalEventValue* end,
                            bool skipUnchanged) noexcept {
    if (!operationalLogEnabled.load() || event == nullptr) return;
    try {
        const std::string_view name(event);
        if (!eventNameAllowed(name)) return;
        const std::string values = valuesText(begin, end);

        std::lock_guard<std::mutex> lock(operationalLogLock());
        if (!repeats().held.empty()) writeEndedRepeats(access, access.now());
        auto& remembered = rememberedValues();
        const auto last = remembered.find(name);
        if (skipUnchanged && last != remembered.end() && last->second == values) return;
        writeRecord(access, name, values);
    } catch (...) {
        // The log never fails its caller; the record is lost.
    }
}

void appendSourcedOperationalEvent(const OperationalLogAccess& access, std::string_view source, const char* event,
                                   const OperationalEventValue* begin, const OperationalEventValue* end) noexcept {
    if (!operationalLogEnabled.load() || event == nullptr) return;
    try {
        const std::string_view name(event);
        if (!eventNameAllowed(name)) return;
        const std::string values = valuesText(begin, end);
        std::string key(source);
        key += '\0';
        key += name;
        key += '\0';
        key += values;

        std::lock_guard<std::mutex> lock(operationalLogLock());
        const auto now = access.now();
        writeEndedRepeats(access, now);
        auto& held = repeats().held;
        const auto found = held.find(key);
        if (found != held.end()) {
            ++found->second.repeats;
            return;
        }
        if (held.size() >= kRepeatEntriesMost) return;
        Repeat repeat{std::string(source), std::string(name), values, now + kRepeatWindowFirst, kRepeatWindowFirst, 0};
        SourceBudget& budget = budgetOf(source, now);
        if (budget.used < kSourceRecordsPerHour && writeRecord(access, name, values)) {
            ++budget.used;
        } else {
            repeat.repeats = 1;
        }
        held.emplace(std::move(key), std::move(repeat));
    } catch (...) {
    }
}

void appendSourcedOperationalEvent(std::string_view source, const char* event, const OperationalEventValue* begin,
                                   const OperationalEventValue* end) noexcept {
    try {
        appendSourcedOperationalEvent(sharedOperationalLogAccess(), source, event, begin, end);
    } catch (...) {
    }
}

void endOperationalEventSource(const OperationalLogAccess& access, std::string_view source) noexcept {
    try {
        std::lock_guard<std::mutex> lock(operationalLogLock());
        auto& held = repeats().held;
        for (auto it = held.begin(); it != held.end();) {
            if (it->second.source != source) {
                ++it;
                continue;
            }
            if (it->second.repeats != 0 && operationalLogEnabled.load()) writeCounted(access, it->second);
            it = held.erase(it);
        }
        const auto budget = repeats().budgets.find(source);
        if (budget != repeats().budgets.end()) repeats().budgets.erase(budget);
    } catch (...) {
    }
}

void endOperationalEventSource(std::string_view source) noexcept {
    try {
        endOperationalEventSource(sharedOperationalLogAccess(), source);
    } catch (...) {
    }
}

void appendOperationalEvent(const char* event, const OperationalEventValue* begin,
                            const OperationalEventValue* end, bool skipUnchanged) noexcept {
    try {
        appendOperationalEvent(sharedOperationalLogAccess(), event, begin, end, skipUnchanged);
    } catch (...) {
    }
}

void appendOperationalEvent(const char* event, std::initializer_list<OperationalEventValue> values,
                            bool skipUnchanged) noexcept {
    appendOperationalEvent(event, values.begin(), values.end(), skipUnchanged);
}

}  // namespace host
