// libFuzzer target for the client's "drive.response" as the request table reads it: the JSON
// reader, then the reply check against each kind of pending request (the first byte picks the op,
// the cursor and whether a stat asked for the share root). What passes must hold only the codes,
// entries and cursors the table hands on.
// Fuzz sources: drive_requests.cpp drive_names.cpp json.cpp json_members.cpp text.cpp
// Fuzz sources: dpapi.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "drive/drive_names.h"
#include "drive/drive_requests.h"

namespace {

using namespace host;
using namespace host::drive;

void checkEntry(const Entry& e, bool root) {
    if (root ? !e.name.empty() : !isValidFileName(e.name, kFileNameUnits)) std::abort();
    if (static_cast<double>(e.size) > kMaxEntrySize || e.modified < 0 || e.created < 0) std::abort();
    if (static_cast<double>(e.modified) > kMaxEntryTime || static_cast<double>(e.created) > kMaxEntryTime) std::abort();
    if (e.dir && e.size != 0) std::abort();
    if (e.hasSpace && (!root || e.free > e.total)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t pick = data[0];
    Json message;
    try {
        message = parseControlJson(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    } catch (...) {
        return 0;
    }
    PendingShape shape;
    shape.op = static_cast<Op>(pick % 10);
    shape.cursor = (pick >> 4) * 1000u;
    shape.isRoot = (pick & 0x80) != 0;
    shape.length = kChunkBytes;
    Result result;
    if (!readDriveResponse(message, shape, result)) return 0;
    if (!result.error.empty()) {
        if (!isDriveErrorCode(result.error) || !result.entries.empty() || result.next) std::abort();
        return 0;
    }
    if (shape.op == Op::Read) std::abort();  // read data only ever comes as a binary frame
    if (shape.op == Op::Stat) checkEntry(result.entry, shape.isRoot);
    if (result.entries.size() > kMaxListEntries) std::abort();
    for (const Entry& e : result.entries) checkEntry(e, false);
    if (result.next && *result.next <= shape.cursor) std::abort();
    if (shape.op != Op::List && (!result.entries.empty() || result.next)) std::abort();
    return 0;
}
