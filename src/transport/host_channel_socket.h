// The WebSocket client of the host channel as a platform table. Its functions mirror WinHTTP's
// session, connection and request handles, the upgrade and the WebSocket send, receive and close
// calls (Windows: WinHTTP itself; Linux: Boost.Beast over OpenSSL), so the channel's policy
// (headers, handshake checks, bounds, fragmenting, close codes) is portable. Also the fragmenting
// send every WebSocket writer of the host uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/text/text.h"

namespace host {

// WinHTTP's WebSocket buffer types; the Linux binding reports the same numbers.
enum WebSocketBufferType : std::uint32_t {
    kWebSocketBinaryMessage = 0,
    kWebSocketBinaryFragment = 1,
    kWebSocketUtf8Message = 2,
    kWebSocketUtf8Fragment = 3,
    kWebSocketClose = 4,
};

inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;  // also a thread the system would not start
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kWinHttpTimeout = 12002;
inline constexpr std::uint32_t kWinHttpNameNotResolved = 12007;
inline constexpr std::uint32_t kWinHttpCannotConnect = 12029;
inline constexpr std::uint32_t kWinHttpConnectionError = 12030;
inline constexpr std::uint32_t kWinHttpClientAuthCertNeeded = 12044;
inline constexpr std::uint32_t kWinHttpSecureFailure = 12175;

inline constexpr std::size_t kWebSocketFragmentBytes = 8192;
// What a close after the channel's last message reads and drops at most before it closes.
inline constexpr int kChannelDrainMs = 1000;
inline constexpr std::size_t kChannelDrainBytes = 1u << 20;

// An open handle; the last copy releases it. closeHandle closes it early (pending calls fail).
using ChannelHandle = std::shared_ptr<void>;

struct ChannelTimeouts {
    int resolveMs = 8000;
    int connectMs = 8000;
    int sendMs = 8000;
    int receiveMs = 15000;
    // Not a time-out: at most this many bytes not yet sent wait in the kernel below the socket
    // (0: the kernel's autotuning decides). Where the binding cannot reach its socket (WinHTTP)
    // it is not applied.
    int unsentBytesLimit = 0;
};

// The host channel's limit of unsent bytes in the kernel. Left to autotuning, a link slower than
// the stream keeps megabytes there, behind which every frame and answer waits for seconds while
// the agent's own queue, which drops video to keep up, looks empty. A small limit leaves the
// backlog in that queue; bytes in flight are not bounded by it, so a fast link keeps its pace.
inline constexpr int kHostChannelUnsentBytes = 16384;

// Each call returns 0 (or a handle with `error` 0) on success, else a Win32/WinHTTP error.
struct HostChannelAccess {
    // WinHttpOpen (automatic proxy, synchronous) and WinHttpSetTimeouts.
    std::function<ChannelHandle(std::u16string_view userAgent, const ChannelTimeouts& timeouts,
                                std::uint32_t& error)>
        openSession;
    std::function<ChannelHandle(const ChannelHandle& session, std::u16string_view host, std::uint16_t port,
                                std::uint32_t& error)>
        connect;
    std::function<ChannelHandle(const ChannelHandle& connection, std::u16string_view path, bool secure,
                                std::uint32_t& error)>
        openRequest;
    // WINHTTP_OPTION_REDIRECT_POLICY never.
    std::function<std::uint32_t(const ChannelHandle& request)> disableRedirects;
    // WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET.
    std::function<std::uint32_t(const ChannelHandle& request)> requestWebSocket;
    // WINHTTP_OPTION_RESOLUTION_HOSTNAME; true when the option was accepted.
    std::function<bool(const ChannelHandle& request, std::u16string_view address)> setResolution;
    // WinHttpSendRequest with CRLF-terminated header lines and no body.
    std::function<std::uint32_t(const ChannelHandle& request, std::u16string_view headers)> sendRequest;
    std::function<std::uint32_t(const ChannelHandle& request)> receiveResponse;
    std::function<std::uint32_t(const ChannelHandle& request, std::uint32_t& status)> queryStatus;
    // WinHttpWebSocketCompleteUpgrade: the WebSocket handle, or null with `error`.
    std::function<ChannelHandle(const ChannelHandle& request, std::uint32_t& error)> completeUpgrade;
    std::function<std::uint32_t(const ChannelHandle& socket, std::uint32_t bufferType, const std::uint8_t* data,
                                std::uint32_t length)>
        send;
    std::function<std::uint32_t(const ChannelHandle& socket, std::uint8_t* buffer, std::uint32_t size,
                                std::uint32_t& read, std::uint32_t& bufferType)>
        receive;
    // Optional: the fragments of one message (each with its buffer type, as `send` takes them)
    // in one operation, where the binding can spare a call per fragment. The time-out applies
    // per fragment, as it does for `send`. Unset: one `send` per fragment.
    struct Fragment {
        std::uint32_t bufferType = 0;
        const std::uint8_t* data = nullptr;
        std::uint32_t length = 0;
    };
    std::function<std::uint32_t(const ChannelHandle& socket, const Fragment* fragments, std::size_t count)>
        sendFragments;
    // WinHttpWebSocketQueryCloseStatus: the close code the peer sent.
    std::function<std::uint32_t(const ChannelHandle& socket, std::uint16_t& code)> queryCloseStatus;
    // The same with the reason text the peer sent (at most 123 bytes in a 128-byte buffer).
    std::function<std::uint32_t(const ChannelHandle& socket, std::uint16_t& code, std::string& reason)>
        queryCloseReason;
    // WinHttpCloseHandle on the WebSocket: a receive or send in progress on another thread fails.
    // Where closing alone leaves a waiting receive waiting (Wine's WinHTTP), the receive is ended
    // first by the peer's answer to a close frame, waited for at most kChannelDrainMs.
    std::function<void(const ChannelHandle& socket)> closeHandle;
    // Optional, for a connection whose last message has been sent: the send side shut, what the
    // peer still sends read and dropped until it ends, for at most kChannelDrainMs or
    // kChannelDrainBytes, then closed as closeHandle closes. A close with unread bytes would be
    // a reset, and a peer's stack may drop what it had received on a reset. A receive or send in
    // progress on another thread fails. Unset: closeHandle.
    std::function<void(const ChannelHandle& socket)> drainAndClose;
    // Set by closeEndsPendingCalls (transport/close_ends_calls.h): a close of an upgraded socket
    // ends its pending receive and send whatever the binding does.
    bool closeEndsPendingCalls = false;
};

HostChannelAccess windowsHostChannelAccess();
HostChannelAccess linuxHostChannelAccess();
HostChannelAccess platformHostChannelAccess();

// The upgrade request sent with "Authorization: Host <token>\r\n" and then `moreHeaders`. The
// headers are written into one block reserved for them and zeroed after the send, so the host
// token leaves no copy in freed memory. Throws "Invalid UTF8 text" for a token that is not
// UTF-8; otherwise the send's result.
std::uint32_t sendHostAuthorizedRequest(const HostChannelAccess& access, const ChannelHandle& request,
                                        std::string_view token, std::u16string_view moreHeaders);

// One message in fragments of at most 8192 bytes (text never split inside a UTF-8 sequence),
// the last one as the message type. 6 without a socket, 87 above 4 GiB, else the send's result.
std::uint32_t sendWebSocketMessage(const HostChannelAccess& access, const ChannelHandle& socket, bool text,
                                   const std::uint8_t* data, std::size_t length);

// Time-out, name not resolved, cannot connect, connection error.
bool isTransientWinHttpError(std::uint32_t error);

// The bound of one incoming WebSocket message, read by read. A message that grows past it is
// read to its end and dropped whole, so a peer's one over-size message costs only itself and
// the connection goes on with the next message; only what the WebSocket layer cannot step over
// (a frame of a kind the reader refuses, a broken frame) ends a connection.
class IncomingMessageBound {
public:
    enum Verdict {
        Keep,     // append the bytes to the message
        Skip,     // part of a message past the bound: drop the bytes and what is held of it
        Dropped,  // the last part of such a message: drop it, and count the message once
    };
    explicit IncomingMessageBound(std::size_t maxBytes) : maxBytes_(maxBytes) {}
    // One read of `bytes` after `held` bytes of the message were kept; `last` when the read
    // ends its message.
    Verdict next(std::size_t held, std::size_t bytes, bool last);
    // A message past the bound is being read to its end.
    bool skipping() const { return skipping_; }

private:
    std::size_t maxBytes_;
    bool skipping_ = false;
};

// The messages of a relay that takes both texts and binaries, assembled from its reads, each kind
// within its own bound. A read that goes on with a message of the other kind is a broken stream:
// `mixedError` is thrown.
class MixedMessageAssembly {
public:
    enum Outcome {
        More,      // the message goes on (or is being skipped past its bound)
        Complete,  // take() it
        Dropped,   // a message past its bound has ended: count it once
    };
    MixedMessageAssembly(std::size_t maxText, std::size_t maxBinary, const char* mixedError)
        : textBound_(maxText), binaryBound_(maxBinary), mixedError_(mixedError) {}
    Outcome add(bool text, bool last, const std::uint8_t* data, std::size_t bytes);
    std::vector<std::uint8_t> take() { return std::exchange(message_, {}); }

private:
    IncomingMessageBound textBound_, binaryBound_;
    const char* mixedError_;
    std::vector<std::uint8_t> message_;
    bool assembling_ = false;
    bool text_ = false;
};


}  // namespace host
