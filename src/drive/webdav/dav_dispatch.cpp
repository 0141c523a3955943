#include <cstdio>

#include "drive/case_rename.h"
#include "drive/webdav/dav_handlers.h"
#include "foundation/text/text.h"

namespace host::drive::webdav {
namespace {

constexpr std::string_view kAllow = "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, MOVE, LOCK, UNLOCK";
constexpr std::string_view kWin32Properties[] = {"Win32CreationTime", "Win32LastAccessTime",
                                                 "Win32LastModifiedTime", "Win32FileAttributes"};

bool refusedOnReadOnly(std::string_view method) {
    return method == "PUT" || method == "DELETE" || method == "MKCOL" || method == "MOVE" || method == "PROPPATCH" ||
           method == "LOCK";
}

// "opaquelocktoken:" and a new GUID in lower case, 8-4-4-4-12.
std::optional<std::string> newLockToken(const CryptoAccess& crypto) {
    SystemGuid guid;
    if (!crypto.createGuid || crypto.createGuid(guid) < 0) return std::nullopt;
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned>(guid.data1), static_cast<unsigned>(guid.data2),
                  static_cast<unsigned>(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3],
                  guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return "opaquelocktoken:" + std::string(text);
}

std::string targetHref(const DavTarget& target) { return davHref(target.shareToken, target.path, false); }

}  // namespace

bool respond(LoopbackDavServer& server, SocketValue socket, int status, bool keepAlive, Headers headers,
             std::string_view body, bool headOnly) {
    return sendHttpResponse(server.sockets(), socket, status, keepAlive, std::move(headers), body, headOnly);
}

std::string headerOf(const HttpRequestHead& request, std::string_view name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : found->second;
}

Request driveRequestFor(const DavShare& share, const DavTarget& target, Op op) {
    Request request;
    request.op = op;
    request.share = share.shareId;
    request.path = target.path;
    return request;
}

bool LoopbackDavServer::handleRequest(HttpConnection& connection, HttpRequestHead& request) {
    const SocketValue socket = connection.socket();
    const bool keepAlive = request.keepAlive;
    const std::string& method = request.method;
    RequestBody body(connection, request);
    std::string small;
    const auto readSmall = [&] { return body.readAll(kSmallBodyBytes, small); };
    const auto tooLarge = [&] { return respond(*this, socket, 413, false); };

    if (method == "OPTIONS") {
        if (!readSmall()) return tooLarge();
        return respond(*this, socket, 200, keepAlive,
                       {{"DAV", "1, 2"}, {"MS-Author-Via", "DAV"}, {"Allow", std::string(kAllow)}});
    }
    const DavTarget target = parseDavTarget(request.target);
    if (!target.valid) return respond(*this, socket, 400, false);
    if (target.root) {
        if (!readSmall()) return tooLarge();
        if (method == "PROPFIND") {
            Entry root;
            root.dir = true;
            return respond(*this, socket, 207, keepAlive, {{"Content-Type", std::string(kXmlContentType)}},
                           davMultistatus(davPropResponse("/", root, true)));
        }
        return respond(*this, socket, method == "GET" || method == "HEAD" ? 404 : 403, keepAlive);
    }

    DavShare share;
    bool known = false;
    {
        std::lock_guard lock(connectionLock_);
        const auto found = shares_.find(target.shareToken);
        if (found != shares_.end()) {
            share = found->second;
            known = true;
        }
    }
    if (!known || (share.readOnly && refusedOnReadOnly(method))) {
        // The body goes first so that a kept connection starts its next request in the right place.
        const bool read = method != "PUT" && readSmall();
        return respond(*this, socket, known ? 403 : 404, keepAlive && read);
    }

    if (method == "PROPFIND") return serveDavPropfind(*this, socket, request, body, target, share, keepAlive);
    if (method == "GET" || method == "HEAD") {
        if (!readSmall()) return tooLarge();
        return serveDavGet(*this, socket, request, target, share, keepAlive, method == "HEAD");
    }
    if (method == "PUT") return serveDavPut(*this, socket, request, body, target, share, keepAlive);

    const auto failed = [&](const Result& result) {
        return respond(*this, socket, driveErrorStatus(result.error), keepAlive);
    };

    if (method == "DELETE") {
        if (!readSmall()) return tooLarge();
        if (target.path.empty()) return respond(*this, socket, 403, keepAlive);
        const Result result = driveCall(driveRequestFor(share, target, Op::Delete));
        if (!result.error.empty()) return failed(result);
        return respond(*this, socket, 204, keepAlive);
    }
    if (method == "MKCOL") {
        if (!readSmall()) return tooLarge();
        if (!small.empty()) return respond(*this, socket, 415, keepAlive);
        if (target.path.empty()) return respond(*this, socket, 405, keepAlive);
        Request create = driveRequestFor(share, target, Op::Create);
        create.dir = true;
        const Result result = driveCall(std::move(create));
        if (result.error == "drive_exists") return respond(*this, socket, 405, keepAlive);
        if (result.error == "drive_not_found") return respond(*this, socket, 409, keepAlive);  // no parent
        if (!result.error.empty()) return failed(result);
        return respond(*this, socket, 201, keepAlive);
    }
    if (method == "MOVE") {
        if (!readSmall()) return tooLarge();
        const DavTarget destination = parseDavTarget(headerOf(request, "destination"));
        if (!destination.valid || destination.root) return respond(*this, socket, 400, keepAlive);
        if (destination.shareToken != target.shareToken) return respond(*this, socket, 502, keepAlive);
        if (target.path.empty() || destination.path.empty() || target.path == destination.path)
            return respond(*this, socket, 403, keepAlive);
        const std::string overwrite = headerOf(request, "overwrite");
        if (!overwrite.empty() && overwrite != "T" && overwrite != "F") return respond(*this, socket, 400, keepAlive);
        bool existed = false;
        const bool caseOnly = isCaseOnlyRename(target.path, destination.path, platform_.equalIgnoringCase);
        if (!caseOnly) {
            const Result stat = driveCall(driveRequestFor(share, destination, Op::Stat));
            if (stat.error.empty()) {
                if (overwrite == "F") return respond(*this, socket, 412, keepAlive);
                existed = true;
            } else if (stat.error != "drive_not_found") {
                return failed(stat);
            }
        }
        Request rename = driveRequestFor(share, target, Op::Rename);
        rename.to = destination.path;
        rename.replace = overwrite != "F";
        // The redirector sends a case-only rename with Overwrite T: on a client that tells case
        // apart, the other file of that name is refused as an existing target, never replaced.
        const Result result =
            caseOnly ? renameChangingCase([this](Request r) { return driveCall(std::move(r)); }, rename, rename.replace)
                     : driveCall(std::move(rename));
        if (result.error == "drive_exists") return respond(*this, socket, 412, keepAlive);
        if (!result.error.empty()) return failed(result);
        return respond(*this, socket, existed ? 204 : 201, keepAlive);
    }
    if (method == "COPY") {
        const bool read = readSmall();
        return respond(*this, socket, 501, keepAlive && read);
    }
    if (method == "LOCK") {
        if (!readSmall()) return tooLarge();
        const bool refresh = small.empty() && !headerOf(request, "if").empty();
        int status = 200;
        if (!refresh) {
            const Result stat = driveCall(driveRequestFor(share, target, Op::Stat));
            if (!stat.error.empty()) {
                if (stat.error != "drive_not_found" || target.path.empty()) return failed(stat);
                // A lock on a missing name creates the empty file, as WebClient expects.
                const Result created = driveCall(driveRequestFor(share, target, Op::Create));
                if (created.error.empty()) {
                    status = 201;
                } else if (created.error != "drive_exists") {
                    return failed(created);
                }
            }
        }
        const std::optional<std::string> token = newLockToken(crypto_);
        if (!token) return respond(*this, socket, 503, keepAlive);
        std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<D:prop xmlns:D=\"DAV:\">";
        xml += "<D:lockdiscovery><D:activelock><D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/>"
               "</D:lockscope><D:depth>0</D:depth><D:timeout>Second-3600</D:timeout><D:locktoken><D:href>";
        xml += *token + "</D:href></D:locktoken><D:lockroot><D:href>" + targetHref(target) +
               "</D:href></D:lockroot></D:activelock></D:lockdiscovery></D:prop>";
        return respond(*this, socket, status, keepAlive,
                       {{"Lock-Token", "<" + *token + ">"}, {"Content-Type", std::string(kXmlContentType)}}, xml);
    }
    if (method == "UNLOCK") {
        if (!readSmall()) return tooLarge();
        return respond(*this, socket, 204, keepAlive);
    }
    if (method == "PROPPATCH") {
        if (!readSmall()) return tooLarge();
        std::string answered;
        for (std::string_view name : kWin32Properties) {
            const std::string open = std::string(name) + ">";
            const std::string empty = std::string(name) + "/>";
            if (small.find(open) != std::string::npos || small.find(empty) != std::string::npos)
                answered += "<Z:" + std::string(name) + "/>";
        }
        const std::string marker = "Win32LastModifiedTime>";
        const std::size_t at = small.find(marker);
        if (at != std::string::npos && !target.path.empty()) {
            const std::size_t start = at + marker.size();
            const std::size_t end = small.find('<', start);
            const std::string text =
                trimSpacesAndTabs(std::string_view(small).substr(start, end == std::string::npos ? end : end - start));
            if (const std::optional<std::int64_t> modified = platform_.parseHttpDate(text)) {
                Request touch = driveRequestFor(share, target, Op::Touch);
                touch.modified = *modified;
                const Result result = driveCall(std::move(touch));
                if (!result.error.empty() && result.error != "drive_is_directory") return failed(result);
            }
        }
        const std::string response = "<D:response><D:href>" + targetHref(target) + "</D:href><D:propstat><D:prop>" +
                                     answered + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
        return respond(*this, socket, 207, keepAlive, {{"Content-Type", std::string(kXmlContentType)}},
                       davMultistatus(response));
    }
    const bool read = readSmall();
    return respond(*this, socket, 405, keepAlive && read, {{"Allow", std::string(kAllow)}});
}

}  // namespace host::drive::webdav
