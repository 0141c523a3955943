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
#include <thread>

#include "broker/status/broker_status.h"
#include "pipe/pipe_frame.h"

namespace host {

inline constexpr std::int64_t kStatusPipePollMs = 25;
inline constexpr std::int64_t kStatusPipeTransferMs = 750;
inline constexpr std::uint32_t kStatusPipeBusyWaitMs = 300;
inline constexpr std::uint32_t kStatusSnapshotMaxBytes = 2048;
inline constexpr char16_t kDefaultBrokerStatusSecurity[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// "\\.\pipe\ZorvaneHost.BrokerStatus.<pid>"
std::u16string brokerStatusPipeName(std::uint32_t processId);

// The platform calls of the pipe and of the process checks.
struct BrokerStatusPipeAccess {
    PipeIoAccess io;
    using Server = std::shared_ptr<void>;
    using Process = std::shared_ptr<void>;
    // One instance, first of its name, byte mode, no remote clients, from the security
    // descriptor text. Null on any failure (also when another process owns the name).
    std::function<Server(const std::u16string& name, const std::u16string& securityDescriptor)> createServer;
    // Waits for a client; the connected end, or null when stopped (stop flag or signalStop) or
    // failed. Polls the flag every 25 ms.
    std::function<PipeHandle(const Server& server, const std::atomic<bool>& stop)> acceptClient;
    std::function<void(const Server& server)> signalStop;
    // Ends the connection so the next client can be served.
    std::function<void(const Server& server, const PipeHandle& client)> disconnect;

    // WaitNamedPipe for at most waitMs, then open for read and write, identification only.
    std::function<PipeHandle(const std::u16string& name, std::uint32_t waitMs)> openClient;
    std::function<std::optional<std::uint32_t>(const PipeHandle& pipe)> serverProcessId;
    std::function<Process(std::uint32_t processId)> openProcess;
    // FILETIME of the process's creation as a 64-bit value; 0 on failure.
    std::function<std::uint64_t(const Process&)> processCreationTime;
    std::function<bool(const Process&)> processIsRunning;
    // The process's image path (QueryFullProcessImageNameW, Win32 form); empty on failure.
    std::function<std::u16string(const Process&)> processImagePath;
    std::function<bool(const Process&)> processRunsAsLocalSystem;
    // The system tick in milliseconds (GetTickCount64).
    std::function<std::uint64_t()> tickMs;
    std::function<std::uint32_t()> currentProcessId;
};

BrokerStatusPipeAccess windowsBrokerStatusPipeAccess();
BrokerStatusPipeAccess linuxBrokerStatusPipeAccess();
BrokerStatusPipeAccess platformBrokerStatusPipeAccess();

// Moves exactly `count` bytes, polling every 25 ms; gives up when `stop` is set or 750 ms after
// the transfer began. A zero-byte completion or an error fails.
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
    ~BrokerStatusServer();
    BrokerStatusServer(const BrokerStatusServer&) = delete;
    BrokerStatusServer& operator=(const BrokerStatusServer&) = delete;

    const std::u16string& pipeName() const { return pipeName_; }
    // True once the pipe exists (or the thread gave up). For tests.
    bool waitUntilListening(std::int64_t timeoutMs);

private:
    void serve();

    BrokerStatusTracker& tracker_;
    std::u16string pipeName_;
    std::u16string securityDescriptor_;
    BrokerStatusPipeAccess access_;
    std::atomic<bool> stop_{false};
    std::atomic<int> state_{0};  // 0 starting, 1 listening, 2 ended
    BrokerStatusPipeAccess::Server server_;
    std::mutex serverMutex_;
    std::thread thread_;
};

// Reads, checks and ages the service's snapshot. Throws the texts of the failure table:
// "Local broker status peer is unavailable", "Local broker status is unavailable", "Local broker
// status peer changed", "Local broker status process exited", then the snapshot's own checks.
BrokerStatus readBrokerStatus(const std::u16string& pipeName, std::uint32_t processId, std::uint64_t creationTime,
                              bool requireLocalSystem, const BrokerStatusPipeAccess& access);
BrokerStatus readBrokerStatus(const std::u16string& pipeName, std::uint32_t processId, std::uint64_t creationTime,
                              bool requireLocalSystem);

}  // namespace host
