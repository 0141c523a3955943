#include "foundation/diagnostics/diagnostics_report.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "foundation/diagnostics/diagnostics_fragments.h"
#include "foundation/events/event_reader.h"
#include "foundation/platform/product_version.h"

namespace host {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

using namespace event_record;

bool okIsFalse(const Json& values) {
    const Json& value = jsonMember(&values, "ok");
    return value.isBool() && !std::get<bool>(value);
}

double numberOr0(const Json& values, std::string_view key) { return jsonNumber(&jsonMember(&values, key), 0); }

// One scan over the records, newest first in every pass. "Taken" means the record is in the
// selection, whether this offer or an earlier scan put it there, so a second scan does not
// take a second record for a key or category the first one already covered.
class EventScan {
public:
    EventScan(StreamObservationScan& scan, const std::vector<Json>& records) : scan_(scan), records_(records) {}

    void run() {
        clipboardFailures();
        channelClose();
        const bool stageFailureTaken = sessionStageFailure();
        sessionOutcomes(stageFailureTaken);
        kinds();
        others();
    }

private:
    bool offer(std::size_t position) {
        return scan_.selection.count(position) != 0 || collectStreamObservation(scan_, position);
    }

    bool full() const { return scan_.selection.size() >= kMaxCollectedStreamObservations; }

    template <typename Visit>
    void newestFirst(Visit visit) {
        for (std::size_t i = records_.size(); i-- > 0;) {
            if (!visit(i, records_[i])) return;
        }
    }

    void clipboardFailures() {
        std::set<std::tuple<double, double, double, double>> keys;
        newestFirst([&](std::size_t i, const Json& record) {
            const Json& v = valuesOf(record);
            if (!isHostAction(record) || !numberIs(v, "action", 253) || !okIsFalse(v)) return true;
            if (!numberIs(v, "stage", 5) && !numberIs(v, "stage", 6) && !numberIs(v, "stage", 7) &&
                !numberIs(v, "stage", 9)) {
                return true;
            }
            const auto key = std::make_tuple(numberOr0(v, "stage"), numberOr0(v, "error"), numberOr0(v, "cause"),
                                             numberOr0(v, "win32"));
            if (keys.count(key) == 0 && offer(i)) keys.insert(key);
            return keys.size() < 2;
        });
    }

    void channelClose() {
        newestFirst([&](std::size_t i, const Json& record) {
            const Json& v = valuesOf(record);
            if (!isHostAction(record) || !numberIs(v, "action", 241) || !okIsFalse(v) ||
                !wholeIn(v, "stage", 1, 6) || !wholeIn(v, "error", 0, 4294967295.0) ||
                (present(v, "cause") && !wholeIn(v, "cause", 1000, 4999))) {
                return true;
            }
            return !offer(i);
        });
    }

    bool sessionStageFailure() {
        bool taken = false;
        newestFirst([&](std::size_t i, const Json& record) {
            const Json& v = valuesOf(record);
            if (!isHostAction(record) || !numberIs(v, "action", 200) || !okIsFalse(v) ||
                !wholeIn(v, "stage", 201, 239) || !wholeIn(v, "error", 0, 4294967295.0)) {
                return true;
            }
            taken = offer(i);
            return !taken;
        });
        return taken;
    }

    static int outcomeCategory(const Json& record) {
        const Json& v = valuesOf(record);
        if (!isHostAction(record) || !okIsFalse(v)) return 0;
        if (numberIs(v, "action", 220)) {
            if (numberIs(v, "stage", 3)) return 1;
            if (numberIs(v, "stage", 4) || numberIs(v, "stage", 5)) return 2;
            return 0;
        }
        if (numberIs(v, "action", 200)) return 3;
        if (numberIs(v, "action", 210)) return 4;
        if (numberIs(v, "action", 214)) return 5;
        return 0;
    }

    void sessionOutcomes(bool stageFailureTaken) {
        std::array<bool, 6> taken{};
        taken[3] = stageFailureTaken;
        std::size_t count = stageFailureTaken ? 1 : 0;
        newestFirst([&](std::size_t i, const Json& record) {
            if (count >= 5) return false;
            const int category = outcomeCategory(record);
            if (category == 0 || taken[category]) return true;
            if (offer(i)) {
                taken[category] = true;
                ++count;
            }
            return count < 5;
        });
    }

    using Kind = bool (*)(const Json&);
    static constexpr std::array<Kind, 9> kKinds{
        isHostAction275Event, isHostAction274Event, isHostAction250Stage31Event,
        isHostAction255Event, isHostAction260Event, isHostAction270Event,
        isHostAction272Event, isHostAction271Event, isHostAction273Event,
    };

    void kinds() {
        std::array<bool, kKinds.size()> taken{};
        std::size_t count = 0;
        newestFirst([&](std::size_t i, const Json& record) {
            if (full()) return false;
            for (std::size_t k = 0; k < kKinds.size(); ++k) {
                if (taken[k] || !kKinds[k](record)) continue;
                if (offer(i)) {
                    taken[k] = true;
                    ++count;
                }
                break;
            }
            return count < kKinds.size();
        });
    }

    void others() {
        newestFirst([&](std::size_t i, const Json& record) {
            if (full()) return false;
            if (isHostAction275Event(record) || isHostAction274Event(record)) return true;
            for (std::size_t k = 2; k < kKinds.size(); ++k) {
                if (kKinds[k](record)) return true;
            }
            offer(i);
            return true;
        });
    }

    StreamObservationScan& scan_;
    const std::vector<Json>& records_;
};

}  // namespace

// ---- delivery ----

bool DiagnosticsDelivery::recordDiagnosticStrings(bool accepted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (accepted) {
        for (std::string& line : sent_) {
            if (std::find(acknowledged_.begin(), acknowledged_.end(), line) != acknowledged_.end()) continue;
            acknowledged_.push_back(std::move(line));
            if (acknowledged_.size() > kMaxAcknowledgedDiagnosticLines) acknowledged_.pop_front();
        }
    }
    sent_.clear();
    return accepted && morePending_;
}

std::set<std::string> DiagnosticsDelivery::acknowledgedLineSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {acknowledged_.begin(), acknowledged_.end()};
}

void DiagnosticsDelivery::recordSent(std::vector<std::string> lines, bool morePending) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_ = std::move(lines);
    morePending_ = morePending;
}

std::vector<std::string> DiagnosticsDelivery::acknowledged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {acknowledged_.begin(), acknowledged_.end()};
}

bool DiagnosticsDelivery::morePending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return morePending_;
}

// ---- selection ----

DiagnosticEventSelection selectDiagnosticEvents(const Json& events, std::size_t budget,
                                                DiagnosticsDelivery* delivery) {
    DiagnosticEventSelection result;
    if (!events.isArray()) return result;
    const JsonArray& all = std::get<JsonArray>(events);
    const std::size_t first = all.size() > kMaxReadEventRecords ? all.size() - kMaxReadEventRecords : 0;
    const std::vector<Json> records(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());

    std::set<std::string> acknowledged;
    StreamObservationScan scan;
    scan.records = &records;
    scan.usedBytes = 2;
    scan.budget = budget;
    if (delivery != nullptr) {
        acknowledged = delivery->acknowledgedLineSet();
        scan.reported = &acknowledged;
        scan.skipReported = true;
        EventScan(scan, records).run();
        scan.skipReported = false;
    }
    EventScan(scan, records).run();

    for (auto& [position, line] : scan.selection) result.lines.push_back(std::move(line));
    result.bytes = scan.usedBytes;
    if (delivery != nullptr) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (scan.selection.count(i) != 0) continue;
            const std::string line = canonicalEventLine(records[i]);
            if (!line.empty() && acknowledged.count(line) == 0) {
                result.morePending = true;
                break;
            }
        }
    }
    return result;
}

// ---- report ----

std::string nativeDiagnosticsObject(const Json& snapshot,
                                    const std::function<std::string(const Json&)>& activationJson,
                                    const std::string& recoveryFragment) {
    const Json& schema = jsonMember(&snapshot, "schema");
    if (!snapshot.isObject() || !schema.isNumber() || std::get<double>(schema) != 1) {
        return "{\"available\":false}";
    }
    std::string text = "{\"available\":true";
    for (const char* key : {"installed", "started", "leaseActive", "activationVerified", "configurationPending",
                            "recoveryRequired", "countControlAvailable"}) {
        text += std::string(",\"") + key + "\":" + flag(jsonBool(&jsonMember(&snapshot, key), false));
    }
    static const std::set<std::string, std::less<>> kPhases = {"empty",   "starting", "stable",
                                                               "changing", "stopped", "recovery"};
    static const std::set<std::string, std::less<>> kFailures = {
        "",
        "runtime_recovery_required",
        "transport_open_failed",
        "controller_start_failed",
        "heartbeat_failed",
        "native_stream_profile_recovery_required",
        "internal_failure"};
    const Json& phase = jsonMember(&snapshot, "phase");
    const Json& failure = jsonMember(&snapshot, "failureReason");
    text += ",\"phase\":" +
            jsonQuote(phase.isString() && kPhases.count(std::get<std::string>(phase)) ? std::get<std::string>(phase)
                                                                                      : "unknown");
    text += ",\"failureReason\":" +
            jsonQuote(failure.isString() && kFailures.count(std::get<std::string>(failure))
                          ? std::get<std::string>(failure)
                          : "internal_failure");
    const Json& current = jsonMember(&snapshot, "activationCurrent");
    if (current.isBool() && activationJson) {
        try {
            const std::string activation = activationJson(jsonMember(&snapshot, "activation"));
            text += ",\"activation\":" + activation + ",\"activationCurrent\":" + flag(std::get<bool>(current));
        } catch (...) {
            // An activation record that does not parse is left out with its flag.
        }
    }
    text += recoveryFragment;
    text += '}';
    return text;
}

std::string buildDiagnosticsReport(const DiagnosticsReportInput& input, DiagnosticsDelivery* delivery) {
    const DisplayState& d = input.display;
    std::string text = "{\"protocol\":\"host-diagnostics-v1\",\"source\":\"host-service\",\"version\":\"" + std::string(kProductVersion) + "\"";
    text += ",\"collectedAt\":" + jsonQuote(input.collectedAt);
    text += std::string(",\"interactiveSession\":") + flag(input.interactiveSession);
    text += std::string(",\"consoleSession\":") + flag(input.consoleSession);
    text += std::string(",\"captureAvailable\":") + flag(input.captureAvailable);
    text += std::string(",\"display\":{\"observed\":") + flag(input.observed);
    text += ",\"observationAgeMs\":" + (input.observed ? std::to_string(input.observationAgeMs) : "null");
    text += std::string(",\"installed\":") + flag(d.installed);
    text += std::string(",\"deviceReady\":") + flag(d.deviceReady);
    text += std::string(",\"owned\":") + flag(d.owned);
    text += std::string(",\"activeDisplay\":") + flag(d.activeDisplay);
    text += std::string(",\"configurationPending\":") + flag(d.configurationPending);
    text += std::string(",\"recoveryRequired\":") + flag(d.recoveryRequired);
    text += std::string(",\"rebootRequired\":") + flag(d.rebootRequired);
    text += std::string(",\"remoteSession\":") + flag(d.remoteSession);
    text += ",\"monitorCount\":" + std::to_string(d.monitors.size());
    text += ",\"width\":" + std::to_string(d.width);
    text += ",\"height\":" + std::to_string(d.height);
    text += ",\"reason\":" + jsonQuote(viewportReasonOrDefault(input.reason));
    text += monitorsFragment(d, input.observed);
    text += "},\"native\":" + input.native;
    text += input.consoleRecovery;
    text += input.devices;
    text += ",\"events\":";

    const std::size_t prefix = text.size();
    const std::size_t budget = prefix + 2 < kMaxDiagnosticsReportBytes
                                   ? std::min(kMaxDiagnosticsEventBytes, kMaxDiagnosticsReportBytes - 2 - prefix)
                                   : 0;
    DiagnosticEventSelection selection = selectDiagnosticEvents(input.events, budget, delivery);
    text += '[';
    for (std::size_t i = 0; i < selection.lines.size(); ++i) {
        if (i != 0) text += ',';
        text += selection.lines[i];
    }
    text += "]}";
    if (delivery != nullptr) delivery->recordSent(std::move(selection.lines), selection.morePending);
    return appendEncoderDiagnostics(text, input.encoder);
}

std::string appendEncoderDiagnostics(const std::string& report, const std::string& encoder) {
    if (report.empty() || report.back() != '}' || encoder.empty() ||
        report.size() + encoder.size() + 11 > kMaxDiagnosticsReportBytes) {
        return report;
    }
    return report.substr(0, report.size() - 1) + ",\"encoder\":" + encoder + "}";
}

}  // namespace host
