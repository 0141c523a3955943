// A WebSocket whose close ends the receive and the send waiting on it, whatever the binding does.
// WinHTTP documents that closing the handle cancels a pending call, but not every WinHTTP keeps
// that promise (Wine's receive waits on), and a relay's stop or the service's stop that joins a
// thread still inside such a call would never end. Each upgraded socket of the decorated table
// makes its receives and its sends on a thread of its own, one of each at a time; the caller
// waits for the call or for the socket's close, whichever comes first. A call the binding lets
// outlive its close is left to its thread, which owns what the call touches (the binding's
// handle, its own buffer) and ends whenever the call does.
#pragma once

#include <cstdint>
#include <utility>

#include "transport/host_channel_socket.h"

namespace host {

// ERROR_WINHTTP_OPERATION_CANCELLED: what a call left by the socket's close returns.
inline constexpr std::uint32_t kWinHttpOperationCancelled = 12017;
// ERROR_INVALID_OPERATION: a second receive (or send) while one is under way.
inline constexpr std::uint32_t kErrorInvalidOperation = 4317;
// How long a close waits for the socket's calls to leave the binding before it returns; past it
// they are left to their threads.
inline constexpr int kCallsAfterCloseWaitMs = 1000;

// The binding's table with the sockets of completeUpgrade so decorated: after closeHandle or
// drainAndClose (whose drain keeps its own bound of kChannelDrainMs) returns, every receive and
// send of that socket has ended or returns kWinHttpOperationCancelled at once, and a received
// message's bytes lie nowhere but in the caller's buffer. Other handles pass through unchanged.
// A table already decorated is returned as it is. Where no thread can be started a call is made
// on the caller's thread, as the binding makes it.
HostChannelAccess closeEndsPendingCalls(HostChannelAccess binding);

// A relay's platform record with its `channel` table decorated.
template <typename Platform>
Platform withCloseEndingCalls(Platform platform) {
    platform.channel = closeEndsPendingCalls(std::move(platform.channel));
    return platform;
}

}  // namespace host
