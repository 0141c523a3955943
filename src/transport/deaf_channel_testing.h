// A broker WebSocket for tests whose receive and send go on after its close, as Wine's WinHTTP
// receive did: every step of the connection succeeds; a receive waits for a pushed text and a
// send (while sends are held) for the test's release, whatever closeHandle said. What it shares
// with the calls it serves lives as long as the last of them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "transport/host_channel_socket.h"

namespace host::testing {

class DeafChannel {
public:
    DeafChannel();
    // Releases every waiting call and waits (bounded) until none is left in the table.
    ~DeafChannel();
    DeafChannel(const DeafChannel&) = delete;
    DeafChannel& operator=(const DeafChannel&) = delete;

    HostChannelAccess access();

    // The latest upgraded socket's next receive gets this text.
    void pushText(const std::string& text);
    // While held (the default), sends wait for release().
    void holdSends(bool hold);
    // Every waiting and later call ends at once with 12030 (a connection error).
    void release();

    // Waits (bounded) until `count` calls (receives and sends) wait in the table at once.
    bool waitWaiting(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits (bounded) until no call is in the table.
    bool waitNoCalls(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int upgrades();
    int closes();
    std::string sent();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace host::testing
