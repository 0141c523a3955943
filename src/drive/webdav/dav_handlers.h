// The pieces the WebDAV method handlers share, and the transfer handlers (GET and HEAD,
// PROPFIND, PUT). Everything runs on the connection's thread and blocks it while drive requests
// are answered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "drive/webdav/dav_server.h"
#include "drive/webdav/dav_text.h"

namespace host::drive::webdav {

// The body of one request, plain or chunked, read from its connection's buffer.
class RequestBody {
public:
    RequestBody(HttpConnection& connection, const HttpRequestHead& request);
    // Exactly `limit` bytes, or fewer only where the body ends (none once it has ended). False for
    // a malformed body or a failed connection.
    bool readSome(std::size_t limit, std::string& out);
    // The rest of the body; false when it is longer than `limit`, malformed or the connection fails.
    bool readAll(std::size_t limit, std::string& out);
    bool done() const { return done_; }

private:
    bool want(std::size_t count);
    bool chunkSize();

    HttpConnection& connection_;
    bool chunked_ = false;
    std::uint64_t remaining_ = 0;
    bool done_ = false;
    std::uint64_t chunkRemaining_ = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kXmlContentType = "text/xml; charset=\"utf-8\"";

bool respond(LoopbackDavServer& server, SocketValue socket, int status, bool keepAlive, Headers headers = {},
             std::string_view body = {}, bool headOnly = false);
std::string headerOf(const HttpRequestHead& request, std::string_view name);
Request driveRequestFor(const DavShare& share, const DavTarget& target, Op op);

bool serveDavGet(LoopbackDavServer& server, SocketValue socket, const HttpRequestHead& request,
                 const DavTarget& target, const DavShare& share, bool keepAlive, bool headOnly);
bool serveDavPut(LoopbackDavServer& server, SocketValue socket, const HttpRequestHead& request, RequestBody& body,
                 const DavTarget& target, const DavShare& share, bool keepAlive);
bool serveDavPropfind(LoopbackDavServer& server, SocketValue socket, const HttpRequestHead& request,
                      RequestBody& body, const DavTarget& target, const DavShare& share, bool keepAlive);

std::string davPropResponse(const std::string& href, const Entry& entry, bool shareReadOnly);
std::string davMultistatus(std::string_view responses);

}  // namespace host::drive::webdav
