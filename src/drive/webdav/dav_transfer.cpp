#include <algorithm>
#include <cstdio>
#include <deque>

#include "drive/drive_names.h"
#include "drive/webdav/dav_handlers.h"
#include "foundation/text/text.h"

namespace host::drive::webdav {
namespace {

constexpr std::size_t kChunkLineBytes = 64;
constexpr std::size_t kTrailerLineBytes = 1024;
constexpr std::size_t kChunkDigitsMax = 12;
constexpr std::size_t kListEntriesMax = 20000;
constexpr std::size_t kListXmlBytesMax = 9500000;
constexpr std::string_view kDocumentHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<D:multistatus xmlns:D=\"DAV:\" "
    "xmlns:Z=\"urn:schemas-microsoft-com:\">";
constexpr std::string_view kDocumentTail = "</D:multistatus>";

bool sendText(LoopbackDavServer& server, SocketValue socket, std::string_view text) {
    return sendAll(server.sockets(), socket, text.data(), text.size());
}

// One chunk of a chunked body; an empty text sends nothing, as an empty chunk would end the body.
bool sendChunk(LoopbackDavServer& server, SocketValue socket, std::string_view text) {
    if (text.empty()) return true;
    std::string message = hexNumber(text.size()) + "\r\n";
    message.append(text);
    message += "\r\n";
    return sendText(server, socket, message);
}

struct Range {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    bool partial = false;
    bool unsatisfiable = false;
};

Range rangeFor(const std::string& header, std::uint64_t size) {
    Range whole{0, size, false, false};
    const std::string value = asciiLowercase(header);
    if (value.size() < 6 || value.compare(0, 6, "bytes=") != 0 || value.find(',') != std::string::npos) return whole;
    const std::string spec = value.substr(6);
    const std::size_t dash = spec.find('-');
    if (dash == std::string::npos) return whole;
    const std::string firstText = spec.substr(0, dash);
    const std::string lastText = spec.substr(dash + 1);
    Range none;
    none.unsatisfiable = true;
    if (isDecimalText(firstText) && (lastText.empty() || isDecimalText(lastText))) {
        const std::uint64_t start = std::stoull(firstText);
        if (lastText.empty()) {
            if (size == 0 || start >= size) return none;
            return Range{start, size - start, true, false};
        }
        const std::uint64_t last = std::stoull(lastText);
        if (start >= size || last < start) return none;
        return Range{start, std::min(last, size - 1) - start + 1, true, false};
    }
    if (!firstText.empty() || !isDecimalText(lastText)) return whole;
    const std::uint64_t n = std::min<std::uint64_t>(size, std::stoull(lastText));
    if (n == 0) return none;
    return Range{size - n, n, true, false};
}

// The path of the entry named `name` in the folder of `path`.
std::string siblingPath(const std::string& path, const std::string& name) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

// The body of one PUT, written under a temporary name beside its target and moved over it only
// when whole, so that a cut or failed upload never touches the file it would replace. Until the
// move, leaving the scope takes the temporary file away again, after the writes still in flight
// (a late write would bring the name back). A name a crash leaves behind is swept by a listing of
// the folder once listings have seen it unchanged long enough not to be another host's upload.
class Upload {
public:
    Upload(LoopbackDavServer& server, const DavShare& share, std::string path)
        : server_(server), shareId_(share.shareId), path_(std::move(path)) {
        server_.beginUpload(shareId_, path_);
    }
    ~Upload() {
        try {
            while (!pending.empty()) awaitOldest();
            if (!moved_) server_.driveCall(request(Op::Delete));
        } catch (...) {
            // What stays behind is swept with the leftovers of a crash.
        }
        server_.endUpload(shareId_, path_);
    }
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    Request request(Op op) const {
        Request r;
        r.op = op;
        r.share = shareId_;
        r.path = path_;
        return r;
    }
    Result awaitOldest() {
        std::future<Result> oldest = std::move(pending.front());
        pending.pop_front();
        return server_.awaitResult(oldest);
    }
    void moved() { moved_ = true; }

    std::deque<std::future<Result>> pending;  // writes sent and not yet awaited, oldest first

private:
    LoopbackDavServer& server_;
    const std::string shareId_;
    const std::string path_;
    bool moved_ = false;
};

}  // namespace

RequestBody::RequestBody(HttpConnection& connection, const HttpRequestHead& request)
    : connection_(connection), chunked_(request.chunked) {
    if (!chunked_) {
        remaining_ = request.contentLength.value_or(0);
        done_ = remaining_ == 0;
    }
}

bool RequestBody::want(std::size_t count) {
    while (connection_.buffered().size() < count) {
        if (!connection_.fill()) return false;
    }
    return true;
}

bool RequestBody::chunkSize() {
    std::size_t end;
    while ((end = connection_.buffered().find("\r\n")) == std::string_view::npos) {
        if (connection_.buffered().size() > kChunkLineBytes || !connection_.fill()) return false;
    }
    if (end > kChunkLineBytes) return false;
    std::string line(connection_.buffered().substr(0, end));
    connection_.consume(end + 2);
    line = trimSpacesAndTabs(std::string_view(line).substr(0, line.find(';')));
    if (line.empty() || line.size() > kChunkDigitsMax ||
        line.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    chunkRemaining_ = std::stoull(line, nullptr, 16);
    if (chunkRemaining_ != 0) return true;
    for (;;) {
        const std::optional<std::string> trailer = connection_.readLine(kTrailerLineBytes);
        if (!trailer) return false;
        if (trailer->empty()) break;
    }
    done_ = true;
    return true;
}

bool RequestBody::readSome(std::size_t limit, std::string& out) {
    out.clear();
    while (!done_ && out.size() < limit) {
        if (!chunked_) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - out.size(), remaining_));
            if (!want(n)) return false;
            out.append(connection_.buffered().substr(0, n));
            connection_.consume(n);
            remaining_ -= n;
            if (remaining_ == 0) done_ = true;
            continue;
        }
        if (chunkRemaining_ == 0) {
            if (!chunkSize()) return false;
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - out.size(), chunkRemaining_));
        if (!want(n)) return false;
        out.append(connection_.buffered().substr(0, n));
        connection_.consume(n);
        chunkRemaining_ -= n;
        if (chunkRemaining_ == 0) {
            if (!want(2) || connection_.buffered().substr(0, 2) != "\r\n") return false;
            connection_.consume(2);
        }
    }
    return true;
}

bool RequestBody::readAll(std::size_t limit, std::string& out) {
    out.clear();
    std::string piece;
    while (!done_) {
        if (!readSome(kSmallBodyBytes, piece)) return false;
        out += piece;
        if (out.size() > limit) return false;
    }
    return true;
}

bool serveDavGet(LoopbackDavServer& server, SocketValue socket, const HttpRequestHead& request,
                 const DavTarget& target, const DavShare& share, bool keepAlive, bool headOnly) {
    const Result stat = server.driveCall(driveRequestFor(share, target, Op::Stat));
    if (!stat.error.empty()) return respond(server, socket, driveErrorStatus(stat.error), keepAlive);
    if (stat.entry.dir) return respond(server, socket, 403, keepAlive);
    const std::uint64_t size = stat.entry.size;
    if (size > kLargeFileBytes) server.reportLargeFile(share.shareId);
    const Range range = rangeFor(headerOf(request, "range"), size);
    if (range.unsatisfiable)
        return respond(server, socket, 416, keepAlive, {{"Content-Range", "bytes */" + std::to_string(size)}});

    Headers headers = {{"Content-Type", "application/octet-stream"},
                       {"Last-Modified", httpDate(stat.entry.modified)},
                       {"ETag", davEtag(stat.entry)},
                       {"Accept-Ranges", "bytes"},
                       {"Content-Length", std::to_string(range.length)}};
    if (range.partial) {
        headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.first + range.length - 1) + "/" +
                                                  std::to_string(size));
    }
    if (!sendText(server, socket, httpResponseHead(range.partial ? 206 : 200, headers, keepAlive))) return false;
    if (headOnly) return keepAlive;

    struct Read {
        std::uint32_t length;
        std::future<Result> pending;
    };
    std::deque<Read> reads;
    const std::uint64_t end = range.first + range.length;
    std::uint64_t next = range.first;
    std::uint64_t sent = range.first;
    while (sent < end) {
        // Keep four reads in flight so the client's latency overlaps the sending.
        while (reads.size() < kReadsInFlight && next < end) {
            Request read = driveRequestFor(share, target, Op::Read);
            read.offset = next;
            read.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - next, kChunkBytes));
            const std::uint32_t length = read.length;
            reads.push_back(Read{length, server.send(std::move(read))});
            next += length;
        }
        Read oldest = std::move(reads.front());
        reads.pop_front();
        const Result data = server.awaitResult(oldest.pending);
        // A failed or short read leaves the body shorter than announced: only closing tells the client.
        if (!data.error.empty() || data.data.size() != oldest.length) return false;
        if (!sendAll(server.sockets(), socket, data.data.data(), data.data.size())) return false;
        sent += oldest.length;
    }
    return keepAlive;
}

bool serveDavPut(LoopbackDavServer& server, SocketValue socket, const HttpRequestHead& request, RequestBody& body,
                 const DavTarget& target, const DavShare& share, bool keepAlive) {
    const auto closeWith = [&](int status) { return respond(server, socket, status, false); };
    if (target.path.empty()) return closeWith(405);
    if (!request.chunked && !request.contentLength) return closeWith(411);
    if (request.contentLength && *request.contentLength > kMaxPutBytes) return closeWith(413);
    if (request.contentLength && *request.contentLength > kLargeFileBytes) server.reportLargeFile(share.shareId);

    const Result stat = server.driveCall(driveRequestFor(share, target, Op::Stat));
    if (!stat.error.empty() && stat.error != "drive_not_found") return closeWith(driveErrorStatus(stat.error));
    if (stat.error.empty() && stat.entry.dir) return closeWith(405);
    const bool existed = stat.error.empty();
    // A read-only file refuses a write but not a move over it: refused here, as its write was.
    if (existed && stat.entry.readOnly) return closeWith(driveErrorStatus("drive_read_only"));
    const int success = existed ? 204 : 201;

    if (asciiLowercase(headerOf(request, "expect")) == "100-continue" &&
        !sendText(server, socket, "HTTP/1.1 100 Continue\r\n\r\n"))
        return false;

    std::string piece;
    if (!body.readSome(kChunkBytes, piece)) return false;
    if (piece.empty()) {
        Request create = driveRequestFor(share, target, Op::Create);
        create.truncate = true;
        const Result created = server.driveCall(std::move(create));
        if (!created.error.empty()) return closeWith(driveErrorStatus(created.error));
        return respond(server, socket, success, keepAlive);
    }
    std::uint8_t random[16];
    if (!server.crypto().genRandom || server.crypto().genRandom(random) < 0) return closeWith(503);
    // A short name near the path limit leaves no room for the temporary one beside it: refused as a
    // path the drive cannot take, before anything is written, rather than saved in place.
    std::string temporary = siblingPath(target.path, uploadName(random));
    if (!isValidDrivePath(temporary)) return closeWith(driveErrorStatus("drive_invalid_path"));
    Upload upload(server, share, std::move(temporary));
    const auto writeOf = [&](std::uint64_t offset, bool truncate) {
        Request write = upload.request(Op::Write);
        write.offset = offset;
        write.truncate = truncate;
        write.data.assign(piece.begin(), piece.end());
        return write;
    };
    const Result first = server.driveCall(writeOf(0, true));
    if (!first.error.empty()) return closeWith(driveErrorStatus(first.error));
    std::uint64_t offset = piece.size();
    for (;;) {
        if (!body.readSome(kChunkBytes, piece)) return false;
        if (piece.empty()) break;
        if (offset <= kLargeFileBytes && offset + piece.size() > kLargeFileBytes) server.reportLargeFile(share.shareId);
        upload.pending.push_back(server.send(writeOf(offset, false)));
        offset += piece.size();
        if (upload.pending.size() >= kWritesInFlight) {
            const Result written = upload.awaitOldest();
            if (!written.error.empty()) return closeWith(driveErrorStatus(written.error));
        }
    }
    while (!upload.pending.empty()) {
        const Result written = upload.awaitOldest();
        if (!written.error.empty()) return closeWith(driveErrorStatus(written.error));
    }
    // The whole body is on the client: made lasting there, then moved over the target in one step.
    const Result flushed = server.driveCall(upload.request(Op::Flush));
    if (!flushed.error.empty()) return closeWith(driveErrorStatus(flushed.error));
    Request move = upload.request(Op::Rename);
    move.to = target.path;
    move.replace = true;
    const Result moved = server.driveCall(std::move(move));
    if (!moved.error.empty()) return closeWith(driveErrorStatus(moved.error));
    upload.moved();
    return respond(server, socket, success, keepAlive);
}

std::string davPropResponse(const std::string& href, const Entry& entry, bool shareReadOnly) {
    std::string xml = "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:resourcetype>";
    if (entry.dir) xml += "<D:collection/>";
    xml += "</D:resourcetype>";
    if (!entry.dir) {
        xml += "<D:getcontentlength>" + std::to_string(entry.size) + "</D:getcontentlength><D:getetag>" +
               davEtag(entry) + "</D:getetag><D:getcontenttype>application/octet-stream</D:getcontenttype>";
    }
    unsigned long attributes = entry.dir ? 0x10 : (0x20 | (entry.readOnly || shareReadOnly ? 0x01 : 0));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lX", attributes);
    xml += "<D:getlastmodified>" + httpDate(entry.modified) + "</D:getlastmodified><D:creationdate>" +
           isoDate(entry.created) + "</D:creationdate><Z:Win32FileAttributes>" + hex + "</Z:Win32FileAttributes>";
    if (entry.hasSpace) {
        xml += "<D:quota-available-bytes>" + std::to_string(entry.free) + "</D:quota-available-bytes><D:quota-used-bytes>" +
               std::to_string(entry.total - std::min(entry.total, entry.free)) + "</D:quota-used-bytes>";
    }
    xml += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    return xml;
}

std::string davMultistatus(std::string_view responses) {
    std::string document(kDocumentHead);
    document.append(responses);
    document.append(kDocumentTail);
    return document;
}

bool serveDavPropfind(LoopbackDavServer& server, SocketValue socket, const HttpRequestHead& request,
                      RequestBody& body, const DavTarget& target, const DavShare& share, bool keepAlive) {
    std::string ignored;
    if (!body.readAll(kSmallBodyBytes, ignored)) return respond(server, socket, 413, false);
    const std::string depth = asciiLowercase(headerOf(request, "depth"));
    if (!depth.empty() && depth != "0" && depth != "1" && depth != "infinity")
        return respond(server, socket, 400, keepAlive);
    Result stat = server.driveCall(driveRequestFor(share, target, Op::Stat));
    if (!stat.error.empty()) return respond(server, socket, driveErrorStatus(stat.error), keepAlive);
    if (!target.path.empty()) stat.entry.hasSpace = false;  // quota belongs to the share root

    if (!sendText(server, socket,
                  httpResponseHead(207, {{"Content-Type", std::string(kXmlContentType)}, {"Transfer-Encoding", "chunked"}},
                                   keepAlive)))
        return false;
    std::string first(kDocumentHead);
    first += davPropResponse(davHref(target.shareToken, target.path, stat.entry.dir), stat.entry, share.readOnly);
    std::size_t bytes = first.size();
    if (!sendChunk(server, socket, first)) return false;

    std::vector<std::string> leftovers;
    // After the answer, so that the listing waits for none of them; deleting while paging would
    // move the client's later pages under their cursors.
    const auto sweep = [&] {
        for (const std::string& leftover : leftovers) {
            server.sweptUpload(share.shareId, leftover);
            Request remove = driveRequestFor(share, target, Op::Delete);
            remove.path = leftover;
            server.driveCall(std::move(remove));
        }
    };
    bool whole = true;
    if (stat.entry.dir && depth != "0") {
        std::uint32_t cursor = 0;
        std::uint32_t previous = 0;
        std::size_t count = 0;
        std::uint64_t listed = 0;
        std::uint64_t skipped = 0;
        for (;;) {
            Request list = driveRequestFor(share, target, Op::List);
            list.cursor = cursor;
            const Result page = server.driveCall(std::move(list));
            if (!page.error.empty()) {
                whole = false;
                break;
            }
            listed += page.entries.size() + page.skipped;
            skipped += page.skipped;
            std::string xml;
            for (const Entry& entry : page.entries) {
                const std::string child = target.path.empty() ? entry.name : target.path + "/" + entry.name;
                // Uploads in progress and those a crash left are never shown; only those seen
                // unchanged long enough are swept, as another host sharing the folder may be
                // writing one.
                if (isUploadName(entry.name)) {
                    if (server.leftoverUpload(share.shareId, child, entry)) leftovers.push_back(child);
                    continue;
                }
                if (count >= kListEntriesMax || bytes + xml.size() > kListXmlBytesMax) {
                    whole = false;
                    break;
                }
                if (entry.size > kLargeFileBytes) server.reportLargeFile(share.shareId);
                xml += davPropResponse(davHref(target.shareToken, child, entry.dir), entry, share.readOnly);
                ++count;
            }
            bytes += xml.size();
            if (!sendChunk(server, socket, xml)) return false;
            // At a limit the next page is still asked for: only an entry beyond it makes the
            // listing incomplete.
            if (!whole || !page.next || *page.next <= previous) break;
            previous = *page.next;
            cursor = *page.next;
        }
        if (skipped != 0) server.reportOddNames(listed, skipped);
    }
    // A listing cut at a limit or by a failed page ends without the document's tail and the body's
    // last chunk: every client then sees a broken transfer, where a closed document would pass for
    // the whole folder and a sync tool would take the entries left out for deleted ones.
    if (!whole) {
        sweep();
        return false;
    }
    if (!sendChunk(server, socket, kDocumentTail)) return false;
    const bool kept = sendText(server, socket, "0\r\n\r\n") && keepAlive;
    sweep();
    return kept;
}

}  // namespace host::drive::webdav
