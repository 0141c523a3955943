#include "print/print_relay.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "transport/broker_http.h"
#include "transport/broker_origin.h"
#include "transport/close_ends_calls.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"
#include "foundation/platform/product_version.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

std::string relayPath(const std::string& sessionId) { return "/api/v1/hosts/sessions/" + sessionId + "/print"; }

}  // namespace

PrintRelay::PrintRelay(PrintRelayAccess access)
    : access_(withCloseEndingCalls(std::move(access))), connection_(access_.channel) {
    connection_.closed = true;  // until started
}

PrintRelay::~PrintRelay() {
    try {
        stop();
    } catch (...) {
    }
}

void PrintRelay::start(const Credentials& credentials, const std::string& sessionId, const std::string& printUrl,
                       std::function<void(const std::string&)> sink, std::function<void()> room) {
    std::lock_guard<std::recursive_mutex> lock(lifecycleLock_);
    stop();
    const BrokerEndpoint endpoint(credentials.origin, credentials.httpConsentOrigin);
    if (!isBrokerRelayUrl(endpoint, printUrl, relayPath(sessionId))) throw std::runtime_error("Invalid print relay URL");
    sink_ = std::move(sink);
    connection_.setRoomListener(std::move(room));
    connection_.closed = false;
    try {
        readerThread_ = startThread(ThreadRole::printRelay,
                                    [this, credentials, sessionId] { readerThread(credentials, sessionId); });
    } catch (...) {
        connection_.closed = true;
        sink_ = nullptr;
        throw;
    }
}

void PrintRelay::stop() {
    std::lock_guard<std::recursive_mutex> lock(lifecycleLock_);
    closeConnection();
    if (readerThread_.joinable()) {
        if (readerThread_.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        readerThread_.join();
    }
    sink_ = nullptr;
}

bool PrintRelay::queueText(const std::string& text) {
    return connection_.offer(relay::RelayMessage{false, std::vector<std::uint8_t>(text.begin(), text.end())},
                             kPrintRelayTextMaxBytes, kPrintRelayQueueMaxTexts,
                             kPrintRelayQueueMaxBytes) == relay::RelayAdmission::Queued;
}

void PrintRelay::closeConnection() { connection_.closeConnection(); }

void PrintRelay::connectAndRead(const Credentials& credentials, const std::string& sessionId) {
    const HostChannelAccess& channel = access_.channel;
    const BrokerEndpoint endpoint(credentials.origin, credentials.httpConsentOrigin);
    if (endpoint.scheme != "https") {
        if (access_.checkHealth) access_.checkHealth(credentials.origin, credentials.httpConsentOrigin);
        else fetchBrokerHealth(endpoint);
    }
    std::uint32_t error = 0;
    ChannelHandle session = channel.openSession(kProductUserAgent, ChannelTimeouts{}, error);
    if (!session) throw WindowsOperationError("Create HTTPS session", error);
    ChannelHandle connection = channel.connect(session, endpoint.hostW, endpoint.port, error);
    if (!connection) throw WindowsOperationError("Open HTTPS handle", error);
    const ChannelHandle socket = connection_.openWebSocket(connection, toWide(relayPath(sessionId)),
                                                           endpoint.scheme == "https", credentials.token, u"", "Print relay");
    std::thread writer =
        startThread(ThreadRole::printRelayWriter, [this] { relay::relayWriter(connection_, relay::RelayFraming::Whole); });
    struct JoinWriter {
        PrintRelay& relay;
        std::thread& writer;
        ~JoinWriter() {
            relay.closeConnection();
            writer.join();
        }
    } joinWriter{*this, writer};

    std::string message;
    std::string piece(kPrintRelayReceivePieceBytes, '\0');
    IncomingMessageBound bound(kPrintRelayReceiveMaxBytes);
    while (!connection_.closed.load()) {
        std::uint32_t read = 0;
        std::uint32_t type = 0;
        if (channel.receive(socket, reinterpret_cast<std::uint8_t*>(piece.data()), static_cast<std::uint32_t>(piece.size()),
                            read, type) != 0)
            return;
        if (type == kWebSocketClose) return;
        if (type == kWebSocketBinaryMessage || type == kWebSocketBinaryFragment)
            throw std::runtime_error("Non-JSON print relay payload");
        // A whole text past the bound, that is no control JSON, or no "print." message, is the
        // client's one odd message: dropped and counted, the channel goes on. Broken framing
        // above ends it.
        if (const auto verdict = bound.next(message.size(), read, type == kWebSocketUtf8Message);
            verdict != IncomingMessageBound::Keep) {
            message.clear();
            if (verdict == IncomingMessageBound::Dropped) droppedMessages_.fetch_add(1);
            continue;
        }
        message.append(piece.data(), read);
        if (type != kWebSocketUtf8Message) continue;
        bool readable = false;
        try {
            const Json parsed = parseControlJson(message);
            const Json& kind = jsonMember(&parsed, "type");
            readable = kind.isString() && std::get<std::string>(kind).rfind("print.", 0) == 0;
        } catch (const std::exception&) {
            readable = false;
        }
        if (!readable) {
            droppedMessages_.fetch_add(1);
        } else if (sink_) {
            sink_(message);
        }
        message.clear();
    }
}

void PrintRelay::readerThread(Credentials credentials, std::string sessionId) {
    try {
        connectAndRead(credentials, sessionId);
    } catch (...) {
    }
    wipeCredentials(credentials);
    closeConnection();
    if (sink_) {
        try {
            sink_(R"({"type":"print.channel.closed"})");
        } catch (...) {
        }
    }
}

}  // namespace host
