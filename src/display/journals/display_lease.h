// Which service process held the virtual display, at which generation, with which owned
// outputs: the nested object that launch receipts, profiles and viewport receipts compare.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/topology/ccd/ccd_records.h"
#include "foundation/text/json.h"

namespace host {

struct NativeDisplayRuntimeRecord;

struct NativeDisplayLease {
    std::uint32_t servicePid = 0;
    std::uint32_t generation = 0;
    std::vector<NativeDisplayTarget> targets;
    friend bool operator==(const NativeDisplayLease&, const NativeDisplayLease&) = default;
};

// One owned output's canonical object, as every journal record writes it; the record checks it.
std::string nativeDisplayTargetJson(const NativeDisplayTarget& target);
// The canonical text; an invalid lease throws "native_stream_journal_invalid".
std::string nativeDisplayLeaseJson(const NativeDisplayLease& lease);
// The lease of a record's nested object; throws "native_stream_journal_invalid". The embedding
// record compares its whole text, so member order and number form are judged there.
NativeDisplayLease parseNativeDisplayLease(const Json& value);
// Equal canonical texts; an invalid lease throws rather than comparing unequal.
bool sameDisplayLease(const NativeDisplayLease& a, const NativeDisplayLease& b);
// Same generation and the same output ids and sizes in order. Never throws.
bool leaseMatchesRuntime(const NativeDisplayRuntimeRecord& runtime, const NativeDisplayLease& lease);

}  // namespace host
