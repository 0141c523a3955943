// The broker-status pipe: the service serves one JSON snapshot of its broker status per
// connection (4-byte little-endian length, the text, then the client's 1-byte acknowledgement),
// and the settings side reads it after making sure the process at the other end is the genuine
// service. Every step is bounded; a client that stalls is cut off and the next one served.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "broker/status/broker_status.h"
#include "pipe/local_pipe_server.h"
#include "pipe/pipe_frame.h"

namespace host {

inline constexpr std::int64_t kStatusPipeTransferMs = 750;
inline constexpr std::uint32_t kStatusPipeBusyWaitMs = 300;
inline constexpr std::uint32_t kStatusSnapshotMaxBytes = 2048;
inline constexpr char16_t kDefaultBrokerStatusSecurity[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// "\\.\pipe\ZorvaneHost.BrokerStatus.<pid>"
std::u16string brokerStatusPipeName(std::uint32_t processId);
// 4096-byte buffers; on Linux its sockets live in $ROOT/run itself.
LocalPipeShape brokerStatusPipeShape();

// The platform calls of the pipe and of the process checks.
struct BrokerStatusPipeAccess {
    LocalPipeAccess pipe;
    using Process = std::shared_ptr<void>;
    std::function<Process(std::uint32_t processId)> openProcess;
    // FILETIME of the process's creation as a 64-bit value; 0 on failure.
    std::function<std::uint64_t(const Process&)> processCreationTime;
    std::function<bool(const Process&)> processIsRunning;
    // The process's image path (QueryFullProcessImageNameW, Win32 form); empty on failure.
    std::function<std::u16string(const Process&)> processImagePath;
    std::function<bool(const Process&)> processRunsAsLocalSystem;
    // The system tick in milliseconds (GetTickCount64).
    std::function<std::uint64_t()> tickMs;
};

BrokerStatusPipeAccess windowsBrokerStatusPipeAccess();
BrokerStatusPipeAccess linuxBrokerStatusPipeAccess();
BrokerStatusPipeAccess platformBrokerStatusPipeAccess();

// Moves exactly `count` bytes; gives up when `stop` is set or 750 ms after the transfer began
// (transferLocalPipeBytes).
bool transferPipeBytes(const PipeIoAccess& io, const PipeHandle& pipe, bool write, void* buffer, std::uint32_t count,
                       const std::atomic<bool>* stop);

// The server thread: serves until stopped. Needs only the tracker's lock to copy the record.
class BrokerStatusServer {
public:
    // An empty name means brokerStatusPipeName(current process); an empty descriptor the
    // default (SYSTEM and Administrators only). Throws std::system_error when the thread fails.
    BrokerStatusServer(BrokerStatusTracker& tracker, std::u16string pipeName, std::u16string securityDescriptor);
    BrokerStatusServer(BrokerStatusTracker& tracker, std::u16string pipeName, std::u16string securityDescriptor,
                       BrokerStatusPipeAccess access);
    ~BrokerStatusServer() = default;
    BrokerStatusServer(const BrokerStatusServer&) = delete;
    BrokerStatusServer& operator=(const BrokerStatusServer&) = delete;

    const std::u16string& pipeName() const { return server_.pipeName(); }
    // True once the pipe exists; false when the time ran out first. For tests.
    bool waitUntilListening(std::int64_t timeoutMs) { return server_.waitUntilListening(timeoutMs); }
    // How often the pipe could not be created (it is made again after a pause). For tests.
    std::uint32_t failedCreates() const { return server_.failedCreates(); }

private:
    void exchange(const PipeHandle& client, const std::atomic<bool>& stop);

    BrokerStatusTracker& tracker_;
    BrokerStatusPipeAccess access_;
    LocalPipeServer server_;  // last: its thread ends before the members it calls
};

// Reads, checks and ages the service's snapshot. Throws the texts of the failure table:
// "Local broker status peer is unavailable", "Local broker status is unavailable", "Local broker
// status peer changed", "Local broker status process exited", then the snapshot's own checks.
BrokerStatus readBrokerStatus(const std::u16string& pipeName, std::uint32_t processId, std::uint64_t creationTime,
                              bool requireLocalSystem, const BrokerStatusPipeAccess& access);
BrokerStatus readBrokerStatus(const std::u16string& pipeName, std::uint32_t processId, std::uint64_t creationTime,
                              bool requireLocalSystem);

}  // namespace host
