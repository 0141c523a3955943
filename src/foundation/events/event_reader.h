// Reading the operational event log back. Whatever the two log files hold (a partial line, a
// hand-edited record, an unexpected key), a reader only ever sees records in one of the shapes
// the writer itself produces.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/events/event_log.h"
#include "foundation/text/json.h"

namespace host {

inline constexpr std::size_t kMaxReadEventRecords = 192;
inline constexpr std::size_t kMaxReadEventsTextBytes = 60000;

// The newest 192 canonical records of events.previous.jsonl and events.jsonl as a JSON array
// text, oldest first; "[]" when there is nothing or the data directory is not trusted. Files
// that are links, have extra hard links, are not trusted or are larger than the writer can
// produce contribute nothing. Throws "Administrator approval is required to change machine
// settings" for a process that is not an administrator, and a file-system error other than a
// missing file from the existence and size tests.
std::string readOperationalEvents();
std::string readOperationalEvents(const OperationalLogAccess& access);

// The canonical line of a parsed record, or an empty text when the record is refused.
std::string canonicalEventLine(const Json& record);

// Exactly the 24-character shape "dddd-dd-ddTdd:dd:dd.dddZ"; ranges are not checked.
bool isEventTimeText(std::string_view text);

// The members of a parsed record, read the way the writer's shapes are checked.
namespace event_record {
const Json& valuesOf(const Json& record);
bool isHostAction(const Json& record);
// A JSON number of exactly that value.
bool numberIs(const Json& values, std::string_view key, double expected);
// A finite whole number in [minimum, maximum]; `out` set when it is.
bool wholeIn(const Json& values, std::string_view key, double minimum, double maximum, double* out = nullptr);
bool present(const Json& values, std::string_view key);
}  // namespace event_record

// Kinds of "hostAction" records the diagnostics report picks.
bool isHostAction250Stage31Event(const Json& record);
bool isHostAction255Event(const Json& record);
bool isHostAction260Event(const Json& record);
bool isHostAction270Event(const Json& record);
bool isHostAction271Event(const Json& record);
bool isHostAction272Event(const Json& record);
bool isHostAction273Event(const Json& record);
bool isHostAction274Event(const Json& record);
bool isHostAction275Event(const Json& record);

// The state of the diagnostics report's event scan that collectStreamObservation works on.
struct StreamObservationScan {
    std::map<std::size_t, std::string> selection;  // record position -> canonical line
    const std::vector<Json>* records = nullptr;
    bool skipReported = false;
    const std::set<std::string>* reported = nullptr;
    std::size_t usedBytes = 0;
    std::size_t budget = 0;
};

inline constexpr std::size_t kMaxCollectedStreamObservations = 8;

// Adds the record at `position` to the selection when there is room (at most 8 lines, the
// byte budget counting a separating comma) and it was not reported already. True when added.
bool collectStreamObservation(StreamObservationScan& scan, std::size_t position);

}  // namespace host
