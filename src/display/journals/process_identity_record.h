// Who a process is, beyond its reusable id: its id and its creation time. Stream-profile records
// and the service-worker bind compare both; records write it as {"pid","created"}.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct Json;

struct NativeStreamProcessIdentity {
    std::uint32_t processId = 0;
    std::uint64_t creationTime = 0;  // FILETIME count on Windows; process start ticks on Linux
    friend bool operator==(const NativeStreamProcessIdentity&, const NativeStreamProcessIdentity&) = default;
};

// {"pid":N,"created":"<16 hex>"}
std::string processIdentityJson(const NativeStreamProcessIdentity& identity);
// Exactly those two members, pid 1..4294967294; throws "native_stream_journal_invalid".
NativeStreamProcessIdentity readProcessIdentity(const Json& value);

}  // namespace host
