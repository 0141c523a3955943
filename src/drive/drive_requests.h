// One file operation on a client share and its outcome, as records, and their wire forms on the
// drive channel: the "drive.request" text and the binary write frame the host sends, the
// "drive.response" and read-data frame the client answers with. Pure; any thread.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/json.h"

namespace host::drive {

inline constexpr std::uint32_t kChunkBytes = 262144;    // the largest read or write of one request
inline constexpr std::uint32_t kMaxInFlight = 8;
inline constexpr std::size_t kMaxListEntries = 256;
inline constexpr double kMaxEntrySize = 9007199254740991.0;  // 2^53 - 1
inline constexpr double kMaxEntryTime = 253402300799999.0;   // the last millisecond of 9999
inline constexpr std::uint8_t kReadDataKind = 1;
inline constexpr std::uint8_t kWriteKind = 2;

enum class Op : std::uint32_t { Stat, List, Read, Write, Create, Rename, Delete, Touch, SetSize, Flush };

// The wire name of an operation ("stat" ... "flush").
std::string_view opName(Op op);

struct Request {
    Op op = Op::Stat;
    std::string share;  // the client's share identifier
    std::string path;   // empty: the share root
    std::string to;     // rename's target
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t length = 0;
    std::uint32_t cursor = 0;
    bool dir = false;
    bool truncate = false;
    bool replace = false;
    std::int64_t modified = 0;
    std::vector<std::uint8_t> data;
};

struct Entry {
    std::string name;  // empty for the share root
    bool dir = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t created = 0;
    bool readOnly = false;
    bool hasSpace = false;
    std::uint64_t free = 0;
    std::uint64_t total = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Result {
    std::string error;  // empty on success, else a client error code, "drive_timeout" or "drive_unavailable"
    Entry entry;
    std::vector<Entry> entries;
    std::optional<std::uint32_t> next;
    std::vector<std::uint8_t> data;
    // "list": entries of the page left out of `entries` because Windows cannot take their names.
    std::uint32_t skipped = 0;
};

// One file operation on a client share; drive failures come back inside the Result.
class Backend {
public:
    virtual ~Backend() = default;
    virtual std::future<Result> call(Request request) = 0;
};

// The "drive.request" text for every op but "write".
std::string formatDriveRequest(std::uint32_t id, const Request& request);
// The binary write frame: 2, the id (4 bytes little-endian), the header length (2 bytes
// little-endian), the header {"op":"write","share","path","offset","truncate"}, the data.
std::vector<std::uint8_t> formatWriteFrame(std::uint32_t id, const Request& request);
// Fills `entry` when `value` is an entry object (the root's name empty, "space" only for the
// root); false for any broken rule.
bool parseEntry(const Json& value, bool root, Entry& entry);
// parseEntry without the name rule, which `nameValid` reports instead: a well-formed entry
// whose name Windows cannot take is one a listing can leave out.
bool parseEntryFields(const Json& value, bool root, Entry& entry, bool& nameValid);
// The thirteen codes a client may give in a failed reply.
bool isDriveErrorCode(std::string_view code);

// What a pending request needs to check its reply.
struct PendingShape {
    Op op = Op::Stat;
    std::uint32_t length = 0;
    std::uint32_t cursor = 0;
    bool isRoot = false;
};
// Checks a parsed "drive.response" against its request and fills `result`; false when the reply
// does not fit (nothing is then to be completed). A listed entry whose name Windows cannot take
// (a colon, a reserved device name, a trailing dot, ...) is left out and counted in `skipped`:
// one such file on the client must not cost the rest of the folder, nor the session.
bool readDriveResponse(const Json& message, const PendingShape& shape, Result& result);

}  // namespace host::drive
