// The native reset pipe: the service serves one reset at a time to the host's console tool in
// the active console session. One connection carries one reset: the request, optionally the
// console re-enable round trip, then the result; every transfer has its own deadline, so a
// stalled client never holds the server for long.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "display/profile/native_reset_messages.h"
#include "foundation/text/json.h"
#include "pipe/pipe_frame.h"

namespace host {

inline constexpr char16_t kNativeResetSecurity[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr std::uint32_t kNativeResetPollMs = 25;
inline constexpr std::uint32_t kNativeResetRequestMs = 2000;
inline constexpr std::uint32_t kNativeResetReplyMs = 3000;

// "\\.\pipe\ZorvaneHost.NativeReset." followed by the decimal process id.
std::u16string nativeResetPipeName(std::uint32_t processId);

enum class NativeResetOpen { opened, busy, unavailable };

// The platform calls of both ends of the pipe.
struct NativeResetPipeAccess {
    PipeIoAccess io;
    using Server = std::shared_ptr<void>;
    // The security descriptor from its SDDL text (revision 1) and the first and only instance of
    // the name: duplex, overlapped, byte mode, blocking, remote clients rejected, 8192-byte
    // buffers, not inheritable. Null on any failure (also when another process owns the name).
    std::function<Server(const std::u16string& name, const std::u16string& securityDescriptor)> createServer;
    // One overlapped connect. The connected end; null with `stopped` set when the stop event, the
    // stop flag or a failed wait ended it (the connect is cancelled and drained); null otherwise
    // for a connect that failed (the instance is disconnected again).
    std::function<PipeHandle(const Server& server, const std::atomic<bool>& stop, bool& stopped)> connect;
    std::function<void(const Server& server)> signalStop;
    // Flushes (when asked) and disconnects the client so the next one can connect.
    std::function<void(const Server& server, const PipeHandle& client, bool flush)> disconnect;
    // GetNamedPipeClientProcessId and GetNamedPipeServerProcessId.
    std::function<std::optional<std::uint32_t>(const PipeHandle& pipe)> clientProcessId;
    std::function<std::optional<std::uint32_t>(const PipeHandle& pipe)> serverProcessId;
    // WaitNamedPipeW for at most waitMs (its failure: busy), then the pipe opened for reading and
    // writing, overlapped, with identification-level quality of service (ERROR_PIPE_BUSY: busy,
    // anything else: unavailable).
    std::function<PipeHandle(const std::u16string& name, std::uint32_t waitMs, NativeResetOpen& outcome)> openClient;
    std::function<std::uint32_t()> currentProcessId;
};

NativeResetPipeAccess windowsNativeResetPipeAccess();
NativeResetPipeAccess linuxNativeResetPipeAccess();
NativeResetPipeAccess platformNativeResetPipeAccess();

// Moves exactly `count` bytes within timeoutMs for the whole call, one overlapped transfer at a
// time, waiting in steps of 25 ms. A pending transfer that misses the deadline is cancelled and
// drained; a completion of 0 bytes or more than asked fails.
bool nativeResetPipeTransfer(const PipeIoAccess& io, const PipeHandle& pipe, bool write, std::uint8_t* buffer,
                             std::size_t count, std::uint32_t timeoutMs);
// The frame reader's and writer's transfer over one end.
NativeResetTransfer nativeResetTransferOf(const PipeIoAccess& io, const PipeHandle& pipe);

class NativeResetPipeServer {
public:
    // The reply text for one admitted request; the transfer reaches the connected client.
    using Handler = std::function<std::string(const NativeResetTransfer& client, const Json& request)>;
    // True admits the connected client.
    using ClientCheck = std::function<bool(const PipeHandle& client)>;

    // An empty name means nativeResetPipeName of the own process id; an empty descriptor the
    // default (SYSTEM and Administrators only). Throws std::system_error when the thread fails.
    NativeResetPipeServer(Handler handler, ClientCheck clientCheck, std::u16string pipeName,
                          std::u16string securityDescriptor);
    NativeResetPipeServer(Handler handler, ClientCheck clientCheck, std::u16string pipeName,
                          std::u16string securityDescriptor, NativeResetPipeAccess access);
    // Ends a pending connect at once; an exchange under way runs to its end first.
    ~NativeResetPipeServer();
    NativeResetPipeServer(const NativeResetPipeServer&) = delete;
    NativeResetPipeServer& operator=(const NativeResetPipeServer&) = delete;

    const std::u16string& pipeName() const { return pipeName_; }
    // True once the pipe exists; false when the thread gave up or the time ran out. For tests.
    bool waitUntilListening(std::int64_t timeoutMs);

private:
    void serve();
    void exchange(const NativeResetPipeAccess::Server& server, const PipeHandle& client);

    Handler handler_;
    ClientCheck clientCheck_;
    std::u16string pipeName_;
    std::u16string securityDescriptor_;
    NativeResetPipeAccess access_;
    std::atomic<bool> stop_{false};
    std::atomic<int> state_{0};  // 0 starting, 1 listening, 2 ended
    std::mutex serverMutex_;
    NativeResetPipeAccess::Server server_;
    std::thread thread_;
};

}  // namespace host
