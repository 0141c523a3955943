#include "display/journals/display_lease.h"

#include <stdexcept>

#include "display/journals/journal_values.h"
#include "display/journals/runtime_record.h"
#include "display/topology/readiness/display_readiness.h"

namespace host {
namespace {

void require(bool valid) {
    if (!valid) throw std::runtime_error("native_stream_journal_invalid");
}

std::uint32_t readUint32(const Json& object, const char* name) {
    const Json& value = jsonMember(&object, name);
    require(value.isNumber() && isWholeNumberInRange(std::get<double>(value), 0, 4294967295.0));
    return static_cast<std::uint32_t>(std::get<double>(value));
}

}  // namespace

std::string nativeDisplayTargetJson(const NativeDisplayTarget& t) {
    return "{\"id\":" + jsonQuote(t.id) + ",\"adapterHigh\":" + journalDecimal(std::int64_t{t.adapterHigh}) +
           ",\"adapterLow\":" + journalDecimal(std::uint64_t{t.adapterLow}) +
           ",\"target\":" + journalDecimal(std::uint64_t{t.target}) +
           ",\"width\":" + journalDecimal(std::uint64_t{t.width}) +
           ",\"height\":" + journalDecimal(std::uint64_t{t.height}) + '}';
}

std::string nativeDisplayLeaseJson(const NativeDisplayLease& lease) {
    require(lease.servicePid != 0 && lease.generation != 0);
    require(!lease.targets.empty() && lease.targets.size() <= 2);
    for (std::size_t i = 0; i < lease.targets.size(); ++i) {
        const NativeDisplayTarget& t = lease.targets[i];
        require(t.id == std::to_string(i));
        require(validDisplaySize(t.width, t.height));
        for (std::size_t j = 0; j < i; ++j) {
            const NativeDisplayTarget& u = lease.targets[j];
            require(!(u.adapterLow == t.adapterLow && u.adapterHigh == t.adapterHigh && u.target == t.target));
        }
    }
    std::string text = "{\"servicePid\":" + journalDecimal(std::uint64_t{lease.servicePid}) +
                       ",\"generation\":" + journalDecimal(std::uint64_t{lease.generation}) + ",\"targets\":[";
    for (std::size_t i = 0; i < lease.targets.size(); ++i) {
        const NativeDisplayTarget& t = lease.targets[i];
        if (i != 0) text += ',';
        text += nativeDisplayTargetJson(t);
    }
    return text + "]}";
}

NativeDisplayLease parseNativeDisplayLease(const Json& value) {
    requireJournalObjectSize(value, 3);
    NativeDisplayLease lease;
    lease.servicePid = readJournalInteger(jsonMember(&value, "servicePid"), 1, 4294967295u);
    lease.generation = readJournalInteger(jsonMember(&value, "generation"), 1, 4294967295u);
    const auto* targets = std::get_if<JsonArray>(&jsonMember(&value, "targets"));
    require(targets != nullptr && !targets->empty() && targets->size() <= 2);
    for (const Json& element : *targets) {
        requireJournalObjectSize(element, 6);
        NativeDisplayTarget target;
        target.id = readJournalString(jsonMember(&element, "id"));
        target.adapterLow = readUint32(element, "adapterLow");
        target.adapterHigh = readJournalInt32(jsonMember(&element, "adapterHigh"));
        target.target = readUint32(element, "target");
        target.width = readUint32(element, "width");
        target.height = readUint32(element, "height");
        lease.targets.push_back(std::move(target));
    }
    nativeDisplayLeaseJson(lease);
    return lease;
}

bool sameDisplayLease(const NativeDisplayLease& a, const NativeDisplayLease& b) {
    const std::string second = nativeDisplayLeaseJson(b);
    return nativeDisplayLeaseJson(a) == second;
}

bool leaseMatchesRuntime(const NativeDisplayRuntimeRecord& runtime, const NativeDisplayLease& lease) {
    if (lease.generation != runtime.generation || lease.targets.size() != runtime.outputs.size()) return false;
    for (std::size_t i = 0; i < lease.targets.size(); ++i) {
        const NativeDisplayTarget& t = lease.targets[i];
        const NativeRuntimeOutput& o = runtime.outputs[i];
        if (t.id != o.id || t.width != o.width || t.height != o.height) return false;
    }
    return true;
}

}  // namespace host
