// The texts that hold a request's secrets: the stored plaintext and the body of a step's
// exchange. Each is written into a buffer reserved up front for the longest its members can
// quote to, so that it never grows: a grown string frees its old buffer, and with it a copy of
// the request code that nobody wipes. Written for any string type, so that tests can watch the
// buffers through their allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "broker/requests/connection_request.h"
#include "foundation/text/text.h"

namespace host {
namespace request_text {

// Member names, separators and numbers: the most either text needs besides its quoted values.
inline constexpr std::size_t kFixedRoom = 512;
// The most one byte becomes when quoted ("\u001f").
inline constexpr std::size_t kQuotedByteRoom = 6;

// jsonQuote written straight into `out`, so that a secret leaves no temporary copy behind.
template <class Text>
void appendQuoted(Text& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
}

template <class Text>
void appendMember(Text& out, const char* key, std::string_view value) {
    out += out.size() == 1 ? "\"" : ",\"";
    out += key;
    out += "\":";
    request_text::appendQuoted(out, value);
}

template <class Text>
void appendNumber(Text& out, const char* key, std::uint64_t value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value).c_str();
}

template <class Text>
void appendBool(Text& out, const char* key, bool value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += value ? "true" : "false";
}

inline std::size_t quotedRoom(std::initializer_list<std::string_view> values) {
    std::size_t room = kFixedRoom;
    for (std::string_view value : values) room += kQuotedByteRoom * value.size();
    return room;
}

}  // namespace request_text

// The stored plaintext: one compact JSON object with the members in the file's fixed order.
template <class Text>
void appendConnectionRequestState(Text& out, const ConnectionRequest& r) {
    const std::string origin = toUtf8(r.origin);
    const std::string consent = toUtf8(r.httpConsentOrigin);
    out.reserve(out.size() + request_text::quotedRoom({origin, consent, r.requestKey, r.requestId, r.hostname,
                                                       r.machineUuid, r.version, r.status, r.expiresAt, r.error,
                                                       r.baseHostId, r.approvedCredentials.hostId,
                                                       r.approvedCredentials.token,
                                                       r.approvedCredentials.desktopId}));
    out += '{';
    request_text::appendMember(out, "origin", origin);
    request_text::appendMember(out, "httpConsentOrigin", consent);
    request_text::appendMember(out, "requestKey", r.requestKey);
    request_text::appendMember(out, "requestId", r.requestId);
    request_text::appendMember(out, "hostname", r.hostname);
    request_text::appendMember(out, "machineUuid", r.machineUuid);
    request_text::appendMember(out, "version", r.version);
    request_text::appendMember(out, "status", r.status);
    request_text::appendMember(out, "expiresAt", r.expiresAt);
    request_text::appendMember(out, "error", r.error);
    request_text::appendMember(out, "baseHostId", r.baseHostId);
    request_text::appendNumber(out, "createdAt", r.createdAt);
    request_text::appendNumber(out, "expires", r.expires);
    request_text::appendNumber(out, "nextAttempt", r.nextAttempt);
    request_text::appendNumber(out, "failures", r.failures);
    request_text::appendBool(out, "committed", r.committed);
    request_text::appendBool(out, "cancelAcknowledged", r.cancelAcknowledged);
    request_text::appendMember(out, "approvedHostId", r.approvedCredentials.hostId);
    request_text::appendMember(out, "approvedToken", r.approvedCredentials.token);
    request_text::appendMember(out, "approvedDesktopId", r.approvedCredentials.desktopId);
    out += '}';
}

// The body of a step's exchange: the creation's members, or the request's id and code.
template <class Text>
void appendConnectionRequestBody(Text& out, const ConnectionRequest& r, bool creation) {
    out.reserve(out.size() +
                request_text::quotedRoom({r.requestKey, r.hostname, r.machineUuid, r.version, r.requestId}));
    out += '{';
    if (creation) {
        request_text::appendMember(out, "requestKey", r.requestKey);
        request_text::appendMember(out, "hostname", r.hostname);
        request_text::appendMember(out, "machineUuid", r.machineUuid);
        request_text::appendMember(out, "version", r.version);
    } else {
        request_text::appendMember(out, "requestId", r.requestId);
        request_text::appendMember(out, "requestKey", r.requestKey);
    }
    out += '}';
}

}  // namespace host
