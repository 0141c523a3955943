// The host channel's WebSocket client on Windows: WinHTTP's own WebSocket API. WinHTTP keeps its
// socket to itself: no option reaches the socket's send buffer or its unsent bytes (its WebSocket
// send buffer option sizes WinHTTP's own framing buffer), so what the kernel holds is Windows'
// own send buffering; the agent's pace budget bounds only the host's queue above it.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "transport/host_channel_socket.h"
#include "foundation/platform/thread_start.h"

#ifndef WINHTTP_OPTION_RESOLUTION_HOSTNAME
#define WINHTTP_OPTION_RESOLUTION_HOSTNAME 190
#endif

namespace host {

namespace {

using DrainClock = std::chrono::steady_clock;

// One WinHTTP handle; closed once, early by closeHandle or when the last copy goes. On a
// WebSocket, the drain's state: WinHTTP takes one receive at a time, so a drain started while the
// channel thread's receive waits is read by that thread.
struct WinHttpHandle {
    HINTERNET handle = nullptr;
    std::atomic<bool> closed{false};
    std::mutex drainMutex;
    std::condition_variable drainChanged;
    bool receiving = false;
    bool draining = false;
    bool drained = false;
    bool cancelled = false;  // closed by closeEndingReceive: the pending receive fails as cancelled
    std::mutex sendMutex;    // held by each send, and by closeEndingReceive's close frame
    DrainClock::time_point drainUntil;
    explicit WinHttpHandle(HINTERNET h) : handle(h) {}
    void close() {
        if (!closed.exchange(true) && handle) WinHttpCloseHandle(handle);
    }
    ~WinHttpHandle() { close(); }

    // Closing a WebSocket handle cancels a receive that waits on it on Windows, but not under
    // Wine, where the receive waits for the socket's next frame: the thread that reads would
    // never see the close. A receive waiting on another thread is first ended by the peer's
    // answer to a close frame (read and dropped as a drain reads), within the drain's bounds.
    void closeEndingReceive() {
        bool endReceive = false;
        {
            std::lock_guard<std::mutex> lock(drainMutex);
            // A drain under way (drainAndClose) ends the receive itself.
            if (!closed.load() && receiving && !draining) {
                draining = true;
                cancelled = true;
                drainUntil = DrainClock::now() + std::chrono::milliseconds(kChannelDrainMs);
                endReceive = true;
            }
        }
        // Never beside a send: two writers would interleave their frames, and a send that waits on a
        // stalled link would hold the close. Such a receive is left to the handle's close.
        std::unique_lock<std::mutex> writer(sendMutex, std::try_to_lock);
        if (endReceive && writer.owns_lock() &&
            WinHttpWebSocketShutdown(handle, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0) == 0) {
            writer.unlock();
            std::unique_lock<std::mutex> lock(drainMutex);
            drainChanged.wait_until(lock, drainUntil, [this] { return drained; });
        }
        close();
    }

    // Reads and drops after the close frame went out, from the read that just ended (`error`,
    // `got`, `type`) until the peer's close frame, a failure, kChannelDrainBytes or the drain's
    // end; what the buffer held is wiped.
    DWORD dropUntilEnd(std::uint8_t* buffer, DWORD size, DWORD error, DWORD got,
                       WINHTTP_WEB_SOCKET_BUFFER_TYPE& type) {
        std::size_t dropped = 0;
        while (error == 0 && type != WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
            SecureZeroMemory(buffer, got);
            dropped += got;
            if (dropped >= kChannelDrainBytes || closed.load() || DrainClock::now() >= drainUntil) {
                error = ERROR_WINHTTP_OPERATION_CANCELLED;
                break;
            }
            got = 0;
            error = WinHttpWebSocketReceive(handle, buffer, size, &got, &type);
        }
        std::lock_guard<std::mutex> lock(drainMutex);
        receiving = false;
        drained = true;
        drainChanged.notify_all();
        return error;
    }
};

ChannelHandle wrap(HINTERNET handle, std::uint32_t& error) {
    if (!handle) {
        error = GetLastError();
        return nullptr;
    }
    error = 0;
    return std::make_shared<WinHttpHandle>(handle);
}

HINTERNET raw(const ChannelHandle& handle) {
    return handle ? static_cast<WinHttpHandle*>(handle.get())->handle : nullptr;
}

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

std::uint32_t lastErrorUnless(BOOL ok) { return ok ? 0 : GetLastError(); }

}  // namespace

HostChannelAccess windowsHostChannelAccess() {
    HostChannelAccess a;
    a.openSession = [](std::u16string_view userAgent, const ChannelTimeouts& t, std::uint32_t& error) -> ChannelHandle {
        const std::u16string agent(userAgent);
        HINTERNET session = WinHttpOpen(wide(agent), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, 0);
        ChannelHandle handle = wrap(session, error);
        if (handle) WinHttpSetTimeouts(session, t.resolveMs, t.connectMs, t.sendMs, t.receiveMs);
        return handle;
    };
    a.connect = [](const ChannelHandle& session, std::u16string_view host, std::uint16_t port,
                   std::uint32_t& error) -> ChannelHandle {
        const std::u16string name(host);
        return wrap(WinHttpConnect(raw(session), wide(name), port, 0), error);
    };
    a.openRequest = [](const ChannelHandle& connection, std::u16string_view path, bool secure,
                       std::uint32_t& error) -> ChannelHandle {
        const std::u16string target(path);
        return wrap(WinHttpOpenRequest(raw(connection), L"GET", wide(target), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0),
                    error);
    };
    a.disableRedirects = [](const ChannelHandle& request) -> std::uint32_t {
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        return lastErrorUnless(WinHttpSetOption(raw(request), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy));
    };
    a.requestWebSocket = [](const ChannelHandle& request) -> std::uint32_t {
        return lastErrorUnless(WinHttpSetOption(raw(request), WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0));
    };
    a.setResolution = [](const ChannelHandle& request, std::u16string_view address) {
        std::u16string text(address);
        return WinHttpSetOption(raw(request), WINHTTP_OPTION_RESOLUTION_HOSTNAME, text.data(),
                                static_cast<DWORD>(text.size() * sizeof(char16_t))) != FALSE;
    };
    a.sendRequest = [](const ChannelHandle& request, std::u16string_view headers) -> std::uint32_t {
        std::u16string text(headers);
        const std::uint32_t error =
            lastErrorUnless(WinHttpSendRequest(raw(request), wide(text), static_cast<DWORD>(-1L),
                                               WINHTTP_NO_REQUEST_DATA, 0, 0, 0));
        SecureZeroMemory(text.data(), text.size() * sizeof(char16_t));
        return error;
    };
    a.receiveResponse = [](const ChannelHandle& request) -> std::uint32_t {
        return lastErrorUnless(WinHttpReceiveResponse(raw(request), nullptr));
    };
    a.queryStatus = [](const ChannelHandle& request, std::uint32_t& status) -> std::uint32_t {
        DWORD value = 0;
        DWORD size = sizeof value;
        const BOOL ok = WinHttpQueryHeaders(raw(request), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                            WINHTTP_HEADER_NAME_BY_INDEX, &value, &size, WINHTTP_NO_HEADER_INDEX);
        status = value;
        return lastErrorUnless(ok);
    };
    a.completeUpgrade = [](const ChannelHandle& request, std::uint32_t& error) -> ChannelHandle {
        return wrap(WinHttpWebSocketCompleteUpgrade(raw(request), 0), error);
    };
    a.send = [](const ChannelHandle& socket, std::uint32_t bufferType, const std::uint8_t* data,
                std::uint32_t length) -> std::uint32_t {
        if (!socket) return kErrorInvalidHandle;
        auto* h = static_cast<WinHttpHandle*>(socket.get());
        std::lock_guard<std::mutex> writer(h->sendMutex);
        return WinHttpWebSocketSend(h->handle, static_cast<WINHTTP_WEB_SOCKET_BUFFER_TYPE>(bufferType),
                                    const_cast<std::uint8_t*>(data), length);
    };
    a.receive = [](const ChannelHandle& socket, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read,
                   std::uint32_t& bufferType) -> std::uint32_t {
        if (!socket) return kErrorInvalidHandle;
        auto* h = static_cast<WinHttpHandle*>(socket.get());
        {
            std::lock_guard<std::mutex> lock(h->drainMutex);
            if (h->draining) return ERROR_WINHTTP_OPERATION_CANCELLED;
            h->receiving = true;
        }
        DWORD got = 0;
        WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
        DWORD error = WinHttpWebSocketReceive(h->handle, buffer, size, &got, &type);
        bool drain = false;
        bool cancelled = false;
        {
            std::lock_guard<std::mutex> lock(h->drainMutex);
            drain = h->draining;
            cancelled = h->cancelled;
            if (!drain) h->receiving = false;
        }
        if (drain) {
            error = h->dropUntilEnd(buffer, size, error, got, type);
            got = 0;
            // As Windows fails a receive whose handle was closed.
            if (cancelled) error = ERROR_WINHTTP_OPERATION_CANCELLED;
        }
        read = got;
        bufferType = static_cast<std::uint32_t>(type);
        return error;
    };
    a.queryCloseStatus = [](const ChannelHandle& socket, std::uint16_t& code) -> std::uint32_t {
        USHORT status = 0;
        BYTE reason[128];
        DWORD reasonLength = 0;
        const DWORD error = WinHttpWebSocketQueryCloseStatus(raw(socket), &status, reason, sizeof reason, &reasonLength);
        code = status;
        return error;
    };
    a.queryCloseReason = [](const ChannelHandle& socket, std::uint16_t& code, std::string& text) -> std::uint32_t {
        USHORT status = 0;
        BYTE reason[128];
        DWORD reasonLength = 0;
        const DWORD error = WinHttpWebSocketQueryCloseStatus(raw(socket), &status, reason, sizeof reason, &reasonLength);
        code = status;
        text.assign(reinterpret_cast<const char*>(reason), error == 0 ? std::min<DWORD>(reasonLength, sizeof reason) : 0);
        return error;
    };
    a.closeHandle = [](const ChannelHandle& socket) {
        if (socket) static_cast<WinHttpHandle*>(socket.get())->closeEndingReceive();
    };
    // WinHTTP has no TCP half-close: the close frame ends the send side, and the broker's reply
    // to it ends what it sends, so that the handle closes with nothing unread.
    a.drainAndClose = [](const ChannelHandle& socket) {
        if (!socket) return;
        auto* h = static_cast<WinHttpHandle*>(socket.get());
        bool readHere = false;
        {
            std::lock_guard<std::mutex> lock(h->drainMutex);
            if (h->draining || h->closed.load()) {
                h->close();
                return;
            }
            h->draining = true;
            h->drainUntil = DrainClock::now() + std::chrono::milliseconds(kChannelDrainMs);
            readHere = !h->receiving;
            if (readHere) h->receiving = true;
        }
        std::thread reader;
        if (WinHttpWebSocketShutdown(h->handle, WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0) == 0) {
            // No receive waits on the channel thread: one of its own, ended by the close below
            // when the bounds pass.
            if (readHere) {
                try {
                    reader = startThread(ThreadRole::channelDrain, [h] {
                        std::uint8_t buffer[8192];
                        WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
                        h->dropUntilEnd(buffer, sizeof buffer, 0, 0, type);
                    });
                } catch (const std::exception&) {
                    // Nothing would read what is left: the handle closes at once.
                }
            }
            if (!readHere || reader.joinable()) {
                std::unique_lock<std::mutex> lock(h->drainMutex);
                h->drainChanged.wait_until(lock, h->drainUntil, [h] { return h->drained; });
            }
        }
        h->close();
        if (reader.joinable()) reader.join();
    };
    return a;
}

HostChannelAccess platformHostChannelAccess() { return windowsHostChannelAccess(); }

}  // namespace host
