#include "drive/fs/fs_wire.h"

#include <exception>
#include <string_view>

#include "drive/drive_names.h"

#include "foundation/text/json.h"

namespace host::drive::wire {

namespace {

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t getU32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

const char* word(bool value) { return value ? "true" : "false"; }

bool wholeAtMost(const Json& value, double maximum, double& out) { return jsonWholeNumberAtMost(&value, maximum, out); }

constexpr double kMaxOffset = 9007199254740991.0;  // 2^53 - 1
constexpr double kMaxModified = 253402300799999.0;

bool isShareIdText(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool whole(const Json& message, std::string_view key, double maximum, double& out) {
    return jsonWholeNumberAtMost(&jsonMember(&message, key), maximum, out);
}

bool flag(const Json& message, std::string_view key, bool& out) {
    const Json& value = jsonMember(&message, key);
    if (!value.isBool()) return false;
    out = std::get<Json::kBool>(value);
    return true;
}


}  // namespace

bool readExact(const ReadFn& read, std::uint8_t* buffer, std::size_t count) {
    while (count > 0) {
        const std::size_t got = read(buffer, count);
        if (got == 0 || got > count) return false;
        buffer += got;
        count -= got;
    }
    return true;
}

bool readFrame(const ReadFn& read, Frame& frame) {
    std::uint8_t head[13];
    if (!readExact(read, head, 4)) return false;
    const std::uint32_t length = getU32(head);
    if (length < kMinFrameLength || length > kMaxFrameLength) return false;
    if (!readExact(read, head + 4, 9)) return false;
    const std::uint8_t kind = head[4];
    const std::uint32_t textLength = getU32(head + 9);
    if (kind < kRequest || kind > kControl) return false;
    if (textLength > kMaxFrameText || textLength > length - kMinFrameLength) return false;
    frame.kind = kind;
    frame.id = getU32(head + 5);
    frame.text.resize(textLength);
    if (textLength > 0 && !readExact(read, reinterpret_cast<std::uint8_t*>(frame.text.data()), textLength))
        return false;
    frame.data.resize(length - kMinFrameLength - textLength);
    return frame.data.empty() || readExact(read, frame.data.data(), frame.data.size());
}

std::vector<std::uint8_t> encodeFrame(const Frame& frame) {
    std::vector<std::uint8_t> out;
    out.reserve(13 + frame.text.size() + frame.data.size());
    putU32(out, static_cast<std::uint32_t>(kMinFrameLength + frame.text.size() + frame.data.size()));
    out.push_back(frame.kind);
    putU32(out, frame.id);
    putU32(out, static_cast<std::uint32_t>(frame.text.size()));
    out.insert(out.end(), frame.text.begin(), frame.text.end());
    out.insert(out.end(), frame.data.begin(), frame.data.end());
    return out;
}

Frame encodeRequestFrame(std::uint32_t id, const Request& request) {
    Frame frame;
    frame.kind = kRequest;
    frame.id = id;
    std::string& t = frame.text;
    t = "{\"op\":\"";
    t += opName(request.op);
    t += "\",\"share\":" + jsonQuote(request.share) + ",\"path\":" + jsonQuote(request.path);
    switch (request.op) {
    case Op::List: t += ",\"cursor\":" + std::to_string(request.cursor); break;
    case Op::Read:
        t += ",\"offset\":" + std::to_string(request.offset) + ",\"length\":" + std::to_string(request.length);
        break;
    case Op::Write:
        t += ",\"offset\":" + std::to_string(request.offset) + ",\"truncate\":" + word(request.truncate);
        frame.data = request.data;
        break;
    case Op::Create: t += std::string(",\"dir\":") + word(request.dir) + ",\"truncate\":" + word(request.truncate); break;
    case Op::Rename: t += ",\"to\":" + jsonQuote(request.to) + ",\"replace\":" + word(request.replace); break;
    case Op::Touch: t += ",\"modified\":" + std::to_string(request.modified); break;
    case Op::SetSize: t += ",\"size\":" + std::to_string(request.size); break;
    case Op::Stat:
    case Op::Delete:
    case Op::Flush: break;
    }
    t += '}';
    return frame;
}

Frame controlFrame(std::string text) {
    Frame frame;
    frame.kind = kControl;
    frame.text = std::move(text);
    return frame;
}

std::string formatEntryArray(const Entry& e) {
    std::string out = "[" + jsonQuote(e.name) + "," + word(e.dir) + "," + std::to_string(e.size) + "," +
                      std::to_string(e.modified) + "," + std::to_string(e.created) + "," + word(e.readOnly);
    if (e.hasSpace) out += ",true," + std::to_string(e.free) + "," + std::to_string(e.total);
    out += ']';
    return out;
}

std::string formatResponseText(const Result& result) {
    if (!result.error.empty()) return "{\"error\":" + jsonQuote(result.error) + "}";
    std::string out = "{\"ok\":true";
    const Entry& e = result.entry;
    if (!e.name.empty() || e.dir || e.size != 0 || e.modified != 0 || e.created != 0 || e.hasSpace)
        out += ",\"entry\":" + formatEntryArray(e);
    if (!result.entries.empty()) {
        out += ",\"entries\":[";
        for (std::size_t i = 0; i < result.entries.size(); ++i) {
            if (i > 0) out += ',';
            out += formatEntryArray(result.entries[i]);
        }
        out += ']';
    }
    if (result.next) out += ",\"next\":" + std::to_string(*result.next);
    out += '}';
    return out;
}

bool parseEntryArray(const Json& value, Entry& entry) {
    const auto* items = std::get_if<Json::kArray>(&value);
    if (items == nullptr || (items->size() != 6 && items->size() != 9)) return false;
    const JsonArray& a = *items;
    double size = 0, modified = 0, created = 0;
    if (!a[0].isString() || !a[1].isBool() || !wholeAtMost(a[2], kMaxEntrySize, size) ||
        !wholeAtMost(a[3], kMaxEntryTime, modified) || !wholeAtMost(a[4], kMaxEntryTime, created) || !a[5].isBool())
        return false;
    Entry filled;
    filled.name = std::get<Json::kString>(a[0]);
    filled.dir = std::get<Json::kBool>(a[1]);
    filled.size = static_cast<std::uint64_t>(size);
    filled.modified = static_cast<std::int64_t>(modified);
    filled.created = static_cast<std::int64_t>(created);
    filled.readOnly = std::get<Json::kBool>(a[5]);
    if (a.size() == 9) {
        double free = 0, total = 0;
        if (!a[6].isBool() || !wholeAtMost(a[7], kMaxEntrySize, free) || !wholeAtMost(a[8], kMaxEntrySize, total))
            return false;
        filled.hasSpace = std::get<Json::kBool>(a[6]);
        filled.free = static_cast<std::uint64_t>(free);
        filled.total = static_cast<std::uint64_t>(total);
    }
    entry = std::move(filled);
    return true;
}

bool parseResponse(const Frame& frame, Result& result) {
    result = Result{};
    if (frame.kind != kResponse) return false;
    Json message;
    try {
        message = parseControlJson(frame.text);
    } catch (const std::exception&) {
        return false;
    }
    const Json& error = jsonMember(&message, "error");
    if (error.isString() && !std::get<Json::kString>(error).empty()) {
        result.error = std::get<Json::kString>(error);
        return true;
    }
    const Json& ok = jsonMember(&message, "ok");
    if (!ok.isBool() || !std::get<Json::kBool>(ok)) return false;
    const Json& entry = jsonMember(&message, "entry");
    if (entry.isArray() && !parseEntryArray(entry, result.entry)) return false;
    if (const auto* entries = std::get_if<Json::kArray>(&jsonMember(&message, "entries"))) {
        result.entries.reserve(entries->size());
        for (const Json& element : *entries) {
            Entry parsed;
            if (!parseEntryArray(element, parsed)) return false;
            result.entries.push_back(std::move(parsed));
        }
    }
    const Json& next = jsonMember(&message, "next");
    if (next.isNumber()) {
        double cursor = 0;
        if (!wholeAtMost(next, 4294967295.0, cursor)) return false;
        result.next = static_cast<std::uint32_t>(cursor);
    }
    result.data = frame.data;
    return true;
}

bool parseRequest(const wire::Frame& frame, Request& request) {
    if (frame.kind != wire::kRequest || frame.id == 0) return false;
    Json message;
    try {
        message = parseControlJson(frame.text);
    } catch (const std::exception&) {
        return false;
    }
    if (!message.isObject()) return false;
    static constexpr std::string_view kNames[] = {"stat",   "list",   "read",  "write",   "create",
                                                  "rename", "delete", "touch", "setsize", "flush"};
    const Json& opValue = jsonMember(&message, "op");
    if (!opValue.isString()) return false;
    const std::string& opText = std::get<Json::kString>(opValue);
    Request r;
    bool knownOp = false;
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        if (opText == kNames[i]) {
            r.op = static_cast<Op>(i);
            knownOp = true;
        }
    if (!knownOp) return false;
    const Json& share = jsonMember(&message, "share");
    if (!share.isString() || !isShareIdText(std::get<Json::kString>(share))) return false;
    r.share = std::get<Json::kString>(share);
    const Json& path = jsonMember(&message, "path");
    if (!path.isNull() && !path.isString()) return false;
    r.path = jsonString(&path);
    if (!isValidDrivePath(r.path)) return false;
    if (r.op != Op::Write && !frame.data.empty()) return false;
    if (r.op != Op::Stat && r.op != Op::List && r.op != Op::Read && r.op != Op::Flush && r.path.empty()) return false;
    double number = 0;
    switch (r.op) {
    case Op::Stat:
    case Op::Delete:
    case Op::Flush: break;
    case Op::List:
        if (!whole(message, "cursor", 4294967295.0, number)) return false;
        r.cursor = static_cast<std::uint32_t>(number);
        break;
    case Op::Read:
        if (!whole(message, "offset", kMaxOffset, number)) return false;
        r.offset = static_cast<std::uint64_t>(number);
        if (!whole(message, "length", kChunkBytes, number) || number < 1) return false;
        r.length = static_cast<std::uint32_t>(number);
        break;
    case Op::Write:
        if (frame.data.empty() || frame.data.size() > kChunkBytes) return false;
        if (!whole(message, "offset", kMaxOffset, number) || !flag(message, "truncate", r.truncate)) return false;
        r.offset = static_cast<std::uint64_t>(number);
        if (r.truncate && r.offset != 0) return false;
        if (r.offset + frame.data.size() > static_cast<std::uint64_t>(kMaxOffset)) return false;
        r.data = frame.data;
        break;
    case Op::Create:
        if (!flag(message, "dir", r.dir) || !flag(message, "truncate", r.truncate) || (r.dir && r.truncate))
            return false;
        break;
    case Op::Rename: {
        if (!flag(message, "replace", r.replace)) return false;
        const Json& to = jsonMember(&message, "to");
        if (!to.isString()) return false;
        r.to = std::get<Json::kString>(to);
        if (r.to.empty() || r.to == r.path || !isValidDrivePath(r.to)) return false;
        break;
    }
    case Op::Touch:
        if (!whole(message, "modified", kMaxModified, number)) return false;
        r.modified = static_cast<std::int64_t>(number);
        break;
    case Op::SetSize:
        if (!whole(message, "size", kMaxOffset, number)) return false;
        r.size = static_cast<std::uint64_t>(number);
        break;
    }
    request = std::move(r);
    return true;
}

}  // namespace host::drive::wire
