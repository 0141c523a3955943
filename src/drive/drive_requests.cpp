#include "drive/drive_requests.h"

#include <array>

#include "drive/drive_names.h"
#include "foundation/text/json_members.h"

namespace host::drive {

namespace {

constexpr std::array<std::string_view, 10> kOpNames = {"stat",   "list",   "read",  "write",   "create",
                                                       "rename", "delete", "touch", "setsize", "flush"};

const char* boolText(bool value) { return value ? "true" : "false"; }

void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool entryMemberAllowed(std::string_view name, bool root) {
    for (std::string_view known : {"name", "dir", "size", "modified", "created", "readOnly"})
        if (name == known) return true;
    return root && name == "space";
}

}  // namespace

std::string_view opName(Op op) {
    const auto index = static_cast<std::size_t>(op);
    return index < kOpNames.size() ? kOpNames[index] : std::string_view();
}

std::string formatDriveRequest(std::uint32_t id, const Request& request) {
    std::string text = "{\"type\":\"drive.request\",\"id\":" + std::to_string(id) + ",\"op\":\"" +
                       std::string(opName(request.op)) + "\",\"share\":" + jsonQuote(request.share) +
                       ",\"path\":" + jsonQuote(request.path);
    switch (request.op) {
        case Op::List:
            text += ",\"cursor\":" + std::to_string(request.cursor);
            break;
        case Op::Read:
            text += ",\"offset\":" + std::to_string(request.offset) + ",\"length\":" + std::to_string(request.length);
            break;
        case Op::Create:
            text += std::string(",\"dir\":") + boolText(request.dir) + ",\"truncate\":" + boolText(request.truncate);
            break;
        case Op::Rename:
            text += ",\"to\":" + jsonQuote(request.to) + ",\"replace\":" + boolText(request.replace);
            break;
        case Op::Touch:
            text += ",\"modified\":" + std::to_string(request.modified);
            break;
        case Op::SetSize:
            text += ",\"size\":" + std::to_string(request.size);
            break;
        default:
            break;
    }
    text += '}';
    return text;
}

std::vector<std::uint8_t> formatWriteFrame(std::uint32_t id, const Request& request) {
    const std::string header = "{\"op\":\"write\",\"share\":" + jsonQuote(request.share) +
                               ",\"path\":" + jsonQuote(request.path) +
                               ",\"offset\":" + std::to_string(request.offset) +
                               ",\"truncate\":" + boolText(request.truncate) + "}";
    std::vector<std::uint8_t> frame;
    frame.reserve(7 + header.size() + request.data.size());
    frame.push_back(kWriteKind);
    appendLittleEndian(frame, id, 4);
    appendLittleEndian(frame, header.size(), 2);
    frame.insert(frame.end(), header.begin(), header.end());
    frame.insert(frame.end(), request.data.begin(), request.data.end());
    return frame;
}

bool parseEntry(const Json& value, bool root, Entry& entry) {
    bool nameValid = false;
    Entry filled;
    if (!parseEntryFields(value, root, filled, nameValid) || !nameValid) return false;
    entry = std::move(filled);
    return true;
}

bool parseEntryFields(const Json& value, bool root, Entry& entry, bool& nameValid) {
    const auto* object = std::get_if<Json::kObject>(&value);
    if (object == nullptr) return false;
    for (const auto& [name, member] : *object)
        if (!entryMemberAllowed(name, root)) return false;
    const Json& name = jsonMember(&value, "name");
    const Json& dir = jsonMember(&value, "dir");
    const Json& readOnly = jsonMember(&value, "readOnly");
    if (!name.isString() || !dir.isBool() || !readOnly.isBool()) return false;
    const Json& size = jsonMember(&value, "size");
    const Json& modified = jsonMember(&value, "modified");
    const Json& created = jsonMember(&value, "created");
    if (!isJsonIntegerInRange(size, 0, kMaxEntrySize) || !isJsonIntegerInRange(modified, 0, kMaxEntryTime) ||
        !isJsonIntegerInRange(created, 0, kMaxEntryTime))
        return false;
    const std::string& nameText = std::get<Json::kString>(name);
    Entry filled;
    filled.name = nameText;
    filled.dir = std::get<Json::kBool>(dir);
    filled.readOnly = std::get<Json::kBool>(readOnly);
    filled.size = static_cast<std::uint64_t>(std::get<Json::kNumber>(size));
    filled.modified = static_cast<std::int64_t>(std::get<Json::kNumber>(modified));
    filled.created = static_cast<std::int64_t>(std::get<Json::kNumber>(created));
    if (filled.dir && filled.size != 0) return false;
    if (jsonHasMember(value, "space")) {
        const Json& space = jsonMember(&value, "space");
        const auto* members = std::get_if<Json::kObject>(&space);
        if (members == nullptr || members->size() != 2) return false;
        const Json& free = jsonMember(&space, "free");
        const Json& total = jsonMember(&space, "total");
        if (!isJsonIntegerInRange(free, 0, kMaxEntrySize) || !isJsonIntegerInRange(total, 0, kMaxEntrySize))
            return false;
        filled.free = static_cast<std::uint64_t>(std::get<Json::kNumber>(free));
        filled.total = static_cast<std::uint64_t>(std::get<Json::kNumber>(total));
        if (filled.free > filled.total) return false;
        filled.hasSpace = true;
    }
    nameValid = root ? nameText.empty() : isValidFileName(nameText, kFileNameUnits);
    entry = std::move(filled);
    return true;
}

bool isDriveErrorCode(std::string_view code) {
    for (std::string_view known :
         {"drive_not_found", "drive_exists", "drive_not_empty", "drive_read_only", "drive_denied",
          "drive_link_refused", "drive_invalid_path", "drive_share_unknown", "drive_busy", "drive_no_space",
          "drive_is_directory", "drive_not_directory", "drive_io_failed"})
        if (code == known) return true;
    return false;
}

bool readDriveResponse(const Json& message, const PendingShape& shape, Result& result) {
    if (!isJsonIntegerInRange(jsonMember(&message, "id"), 1, 4294967295.0) ||
        jsonString(&jsonMember(&message, "type")) != "drive.response")
        return false;
    const Json& ok = jsonMember(&message, "ok");
    if (!ok.isBool()) return false;
    Result filled;
    if (!std::get<Json::kBool>(ok)) {
        filled.error = jsonString(&jsonMember(&message, "error"));
        if (!isDriveErrorCode(filled.error)) return false;
    } else if (shape.op == Op::Read) {
        return false;
    } else if (shape.op == Op::Stat) {
        if (!parseEntry(jsonMember(&message, "entry"), shape.isRoot, filled.entry)) return false;
    } else if (shape.op == Op::List) {
        const auto* entries = std::get_if<Json::kArray>(&jsonMember(&message, "entries"));
        if (entries == nullptr || entries->size() > kMaxListEntries) return false;
        for (const Json& element : *entries) {
            Entry entry;
            bool nameValid = false;
            if (!parseEntryFields(element, false, entry, nameValid)) return false;
            if (nameValid)
                filled.entries.push_back(std::move(entry));
            else
                ++filled.skipped;
        }
        const Json& next = jsonMember(&message, "next");
        if (next.isNumber()) {
            if (!isJsonIntegerInRange(next, static_cast<double>(shape.cursor) + 1, 4294967295.0)) return false;
            filled.next = static_cast<std::uint32_t>(std::get<Json::kNumber>(next));
        }
    }
    result = std::move(filled);
    return true;
}

}  // namespace host::drive
