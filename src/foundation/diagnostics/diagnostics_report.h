// The host diagnostics report "host-diagnostics-v1": a compact health report of the host sent
// to the broker once it accepted the protocol. The report never exceeds 6144 bytes; its events
// are picked from the newest operational records so that the broker hears about new failures
// first, and the events it acknowledged make room for others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

inline constexpr std::string_view kDiagnosticsProtocol = "host-diagnostics-v1";
inline constexpr std::size_t kMaxDiagnosticsReportBytes = 6144;
inline constexpr std::size_t kMaxDiagnosticsEventBytes = 4000;
inline constexpr std::size_t kMaxAcknowledgedDiagnosticLines = 256;

// What the broker has acknowledged of the reports and what the last report carried.
// Thread rules: every operation takes the delivery's own mutex and nothing else.
class DiagnosticsDelivery {
public:
    // The broker's answer to the last report. When accepted, each sent line not yet
    // acknowledged joins the acknowledged list (oldest dropped past 256); in every case the
    // sent lines are forgotten. True when accepted and the last report left events out.
    bool recordDiagnosticStrings(bool accepted);
    std::set<std::string> acknowledgedLineSet();
    // Called by the report builder with the lines of the report it built.
    void recordSent(std::vector<std::string> lines, bool morePending);

    // Observers for tests.
    std::vector<std::string> acknowledged();
    bool morePending();

private:
    std::mutex mutex_;
    std::deque<std::string> acknowledged_;
    std::vector<std::string> sent_;
    bool morePending_ = false;
};

struct DiagnosticEventSelection {
    std::vector<std::string> lines;  // canonical lines, oldest first
    std::size_t bytes = 2;           // the array text's length: brackets, lines and commas
    bool morePending = false;        // only with a delivery
};

// Picks at most 8 canonical lines out of the last 192 records of `events` (an array; anything
// else gives none) whose array text stays within `budget` bytes. With a delivery, lines the
// broker acknowledged are offered only after every unacknowledged one had its chance.
DiagnosticEventSelection selectDiagnosticEvents(const Json& events, std::size_t budget,
                                                DiagnosticsDelivery* delivery);

// The values gathered for one report. Fragments hold their leading comma (or are empty).
struct DiagnosticsReportInput {
    std::string collectedAt;
    bool interactiveSession = false;
    bool consoleSession = false;
    bool captureAvailable = false;
    DisplayState display;
    bool observed = false;
    std::uint32_t observationAgeMs = 0;  // used only when observed
    std::string reason;                  // before viewportReasonOrDefault
    std::string native = "{\"available\":false}";
    std::string consoleRecovery;
    std::string devices;
    Json events;  // the parsed event array; null when it could not be read
    std::string encoder;
};

// The report text; with a delivery the selected lines are recorded as sent. A report over
// 6144 bytes is returned as is: the caller does not send it.
std::string buildDiagnosticsReport(const DiagnosticsReportInput& input, DiagnosticsDelivery* delivery);

// The report with ,"encoder":<encoder> before its closing brace when the result stays within
// 6144 bytes; otherwise (or for an empty encoder text) the report unchanged.
std::string appendEncoderDiagnostics(const std::string& report, const std::string& encoder);

// The "native" object from the native display service's diagnostics snapshot: {"available":false}
// unless the snapshot is an object with "schema" 1. `activationJson` writes the snapshot's
// "activation" member (throwing when it does not parse; may be empty: no activation).
// `recoveryFragment` is placed before the closing brace.
std::string nativeDiagnosticsObject(const Json& snapshot,
                                    const std::function<std::string(const Json&)>& activationJson,
                                    const std::string& recoveryFragment);

}  // namespace host
