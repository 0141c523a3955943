#include "drive/fs/fs_testing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "foundation/text/json.h"

namespace host::drive::fs::testing {

bool BytePipe::write(const std::vector<std::uint8_t>& bytes) {
    {
        std::lock_guard guard(lock_);
        if (closed_) return false;
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    changed_.notify_all();
    return true;
}

std::size_t BytePipe::read(std::uint8_t* buffer, std::size_t capacity) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return closed_ || !bytes_.empty(); });
    const std::size_t n = std::min(capacity, bytes_.size());
    std::copy_n(bytes_.begin(), n, buffer);
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void BytePipe::close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool BytePipe::closed() {
    std::lock_guard guard(lock_);
    return closed_;
}

std::string entryObjectText(const Entry& e) {
    std::string out = "{\"name\":" + jsonQuote(e.name) + ",\"dir\":" + (e.dir ? "true" : "false") +
                      ",\"size\":" + std::to_string(e.size) + ",\"modified\":" + std::to_string(e.modified) +
                      ",\"created\":" + std::to_string(e.created) + ",\"readOnly\":" + (e.readOnly ? "true" : "false");
    if (e.hasSpace)
        out += ",\"space\":{\"free\":" + std::to_string(e.free) + ",\"total\":" + std::to_string(e.total) + "}";
    return out + "}";
}

TableClient::TableClient(Backend& drive, std::int64_t timeoutMs, WaitClock clock) : drive_(drive) {
    auto push = [this](std::string text, std::vector<std::uint8_t> bytes) {
        {
            std::lock_guard guard(lock_);
            queue_.emplace_back(std::move(text), std::move(bytes));
        }
        changed_.notify_all();
        return true;
    };
    table_ = std::make_unique<Requests>([push](std::string text) { return push(std::move(text), {}); },
                                        [push](std::vector<std::uint8_t> bytes) { return push({}, std::move(bytes)); },
                                        timeoutMs, std::move(clock));
    thread_ = std::thread([this] { run(); });
}

TableClient::~TableClient() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    for (std::thread& t : responders_) t.join();
    table_->failAll();
}

std::size_t TableClient::requestsSeen() {
    std::lock_guard guard(lock_);
    return seen_;
}

void TableClient::run() {
    for (;;) {
        std::pair<std::string, std::vector<std::uint8_t>> message;
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            message = std::move(queue_.front());
            queue_.pop_front();
            ++seen_;
        }
        answer(message.first, message.second);
    }
}

void TableClient::answer(const std::string& text, const std::vector<std::uint8_t>& write) {
    Request request;
    std::uint32_t id = 0;
    Json message;
    if (!write.empty()) {
        // 2, id, header length (2 bytes), header, data.
        if (write.size() < 7) return;
        id = write[1] | write[2] << 8 | write[3] << 16 | static_cast<std::uint32_t>(write[4]) << 24;
        const std::size_t headerLength = write[5] | write[6] << 8;
        message = parseControlJson(std::string(write.begin() + 7, write.begin() + 7 + static_cast<std::ptrdiff_t>(headerLength)));
        request.data.assign(write.begin() + 7 + static_cast<std::ptrdiff_t>(headerLength), write.end());
    } else {
        message = parseControlJson(text);
        id = jsonMemberUint32(message, "id");
    }
    static constexpr std::string_view kNames[] = {"stat",   "list",   "read",  "write",   "create",
                                                  "rename", "delete", "touch", "setsize", "flush"};
    const std::string op = jsonString(&jsonMember(&message, "op"));
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        if (op == kNames[i]) request.op = static_cast<Op>(i);
    request.share = jsonString(&jsonMember(&message, "share"));
    request.path = jsonString(&jsonMember(&message, "path"));
    request.to = jsonString(&jsonMember(&message, "to"));
    request.offset = static_cast<std::uint64_t>(jsonNumber(&jsonMember(&message, "offset"), 0));
    request.size = static_cast<std::uint64_t>(jsonNumber(&jsonMember(&message, "size"), 0));
    request.length = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&message, "length"), 0));
    request.cursor = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&message, "cursor"), 0));
    request.modified = static_cast<std::int64_t>(jsonNumber(&jsonMember(&message, "modified"), 0));
    request.dir = jsonBool(&jsonMember(&message, "dir"), false);
    request.truncate = jsonBool(&jsonMember(&message, "truncate"), false);
    request.replace = jsonBool(&jsonMember(&message, "replace"), false);
    const Op requestOp = request.op;
    std::future<Result> future = drive_.call(std::move(request));
    responders_.emplace_back([this, id, requestOp, future = std::move(future)]() mutable {
        respond(id, requestOp, future.get());
    });
}

namespace {

// The reply as a client writes a name that is no Unicode (Python's json.dumps of a name read with
// surrogate escapes): each three-byte form of a lone surrogate in an entry's name becomes a
// "\\uXXXX" escape.
std::string escapeLoneSurrogates(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
        if (byte(i) == 0xED && i + 2 < text.size() && byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF) {
            const unsigned unit = 0xD000 | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unit);
            out += escape;
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace

void TableClient::respond(std::uint32_t id, Op requestOp, Result result) {
    // Every reply here names its pending request, so the table ties it to that one, failing it
    // alone when it does not fit. One it cannot tie to a request (a text that does not parse)
    // would be dropped by the session's channel, its request left waiting: here it fails the
    // table, so that a test sees it at once. The table reads it as the session's channel does.
    const auto refused = [this](bool matched) {
        if (!matched) table_->failAll();
    };
    const auto deliver = [this](const std::string& text) {
        bool loneSurrogates = false;
        try {
            const Json message = parseDriveChannelText(escapeLoneSurrogates(text), loneSurrogates);
            return table_->deliverResponse(message, loneSurrogates);
        } catch (const std::exception&) {
            return false;
        }
    };
    const std::string head = "{\"type\":\"drive.response\",\"id\":" + std::to_string(id);
    if (!result.error.empty()) {
        refused(table_->deliverResponse(parseControlJson(head + ",\"ok\":false,\"error\":" + jsonQuote(result.error) + "}")));
        return;
    }
    if (requestOp == Op::Read) {
        std::vector<std::uint8_t> data = {kReadDataKind, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                                          static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
        data.insert(data.end(), result.data.begin(), result.data.end());
        refused(table_->deliverData(data));
        return;
    }
    std::string reply = head + ",\"ok\":true";
    if (requestOp == Op::Stat) reply += ",\"entry\":" + entryObjectText(result.entry);
    if (requestOp == Op::List) {
        reply += ",\"entries\":[";
        for (std::size_t i = 0; i < result.entries.size(); ++i)
            reply += (i ? "," : "") + entryObjectText(result.entries[i]);
        reply += "]";
        if (result.next) reply += ",\"next\":" + std::to_string(*result.next);
    }
    refused(deliver(reply + "}"));
}

Result awaitResult(std::future<Result> f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        Result timedOut;
        timedOut.error = "test: no answer";
        return timedOut;
    }
    return f.get();
}

}  // namespace host::drive::fs::testing
