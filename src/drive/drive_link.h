// The drive channel's connection: the per-session drive relay WebSocket to the broker. It checks
// that the relay URL is the broker's own, connects with the host's credential and the drive open
// announcement, hands every whole message to the drive session's handlers on its reader thread
// and queues outgoing messages for the side relays' writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/broker_origin.h"
#include "transport/credential_store.h"
#include "transport/host_channel_socket.h"
#include "transport/relay_writers.h"

namespace host::drive {

inline constexpr std::size_t kRelayReceiveBytes = 65536;
inline constexpr std::size_t kRelayMaxText = 65536;
inline constexpr std::size_t kRelayMaxBinary = 294912;

// "/api/v1/hosts/sessions/<id>/drive".
std::string driveRelayPath(const std::string& sessionId);
// The URL is a ws(s) URL of the credentials' broker with exactly the session's drive path.
// Never throws.
bool isValidDriveRelayUrl(const Credentials& credentials, const std::string& sessionId, const std::string& url);

using TextHandler = std::function<void(std::string text)>;
using BinaryHandler = std::function<void(std::vector<std::uint8_t> bytes)>;
using ClosedHandler = std::function<void()>;

class Link {
public:
    virtual ~Link() = default;
    // Closes the previous connection, checks the URL (std::runtime_error "Invalid drive relay
    // URL", nothing installed) and starts the reader thread. onClosed runs once per successful
    // open, on the reader thread, after the connection and its writer are gone.
    virtual void open(const Credentials& credentials, const std::string& sessionId, const std::string& url,
                      TextHandler onText, BinaryHandler onBinary, ClosedHandler onClosed) = 0;
    // Queued when true. Over a bound the whole connection closes; on a closed link, dropped.
    virtual bool sendText(std::string text) = 0;
    virtual bool sendBinary(std::vector<std::uint8_t> bytes) = 0;
    // Any thread, the reader thread included; never waits.
    virtual void closeConnection() = 0;
    // Closes and joins the reader thread (its closed handler has then run); not from the reader.
    virtual void close() = 0;
};

struct DriveRelayPlatform {
    HostChannelAccess channel;
    // The broker health request that must pass before a plain-HTTP connection; throws.
    std::function<void(const BrokerEndpoint& endpoint)> healthCheck;
};
DriveRelayPlatform nativeDriveRelayPlatform();

class ChannelLink : public Link {
public:
    explicit ChannelLink(DriveRelayPlatform platform = nativeDriveRelayPlatform());
    ~ChannelLink() override;
    ChannelLink(const ChannelLink&) = delete;
    ChannelLink& operator=(const ChannelLink&) = delete;

    void open(const Credentials& credentials, const std::string& sessionId, const std::string& url, TextHandler onText,
              BinaryHandler onBinary, ClosedHandler onClosed) override;
    bool sendText(std::string text) override;
    bool sendBinary(std::vector<std::uint8_t> bytes) override;
    void closeConnection() override;
    void close() override;

    // For tests: the reader thread's last failure text, and its copy of the host token (wiped
    // when the thread ends).
    std::string lastFailure();
    std::string readerTokenCopy();
    // Messages of the client past the relay's bounds, read to their ends and dropped.
    std::uint64_t droppedMessages() const { return droppedMessages_.load(); }

private:
    struct ReaderCopies {
        std::u16string origin;
        std::u16string consent;
        std::string token;
        std::string sessionId;
    };
    void run();
    void connectAndReceive(std::thread& writer);

    const DriveRelayPlatform platform_;
    relay::DriveRelay relay_;
    std::thread reader_;
    TextHandler onText_;
    BinaryHandler onBinary_;
    ClosedHandler onClosed_;
    std::recursive_mutex control_;
    // Guards what the observers read while the reader runs: the wipe of its token copy and its
    // failure text. Never held across a call out; the reader cannot take control_, which close
    // holds while it joins the reader.
    std::mutex reportLock_;
    ReaderCopies copies_;  // the reader thread's own; written before it starts and by it alone
    std::string failure_;
    std::atomic<std::uint64_t> droppedMessages_{0};
};

}  // namespace host::drive
