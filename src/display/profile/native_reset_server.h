// The native reset pipe: the service serves one reset at a time to the host's console tool in
// the active console session. One connection carries one reset: the request, optionally the
// console re-enable round trip, then the result; every transfer has its own deadline, so a
// stalled client never holds the server for long.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/profile/native_reset_messages.h"
#include "foundation/text/json.h"
#include "pipe/local_pipe_server.h"
#include "pipe/pipe_frame.h"

namespace host {

inline constexpr char16_t kNativeResetSecurity[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr std::uint32_t kNativeResetRequestMs = 2000;
inline constexpr std::uint32_t kNativeResetReplyMs = 3000;

// "\\.\pipe\ZorvaneHost.NativeReset." followed by the decimal process id.
std::u16string nativeResetPipeName(std::uint32_t processId);

// Both ends of the reset pipe: 8192-byte buffers; on Linux its sockets live in
// $ROOT/run/native-reset, a folder only the service's account may enter.
LocalPipeAccess platformNativeResetPipeAccess();

// Moves exactly `count` bytes within timeoutMs for the whole call (transferLocalPipeBytes).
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
                          std::u16string securityDescriptor, LocalPipeAccess access);
    // Ends a pending connect at once; an exchange under way runs to its end first.
    ~NativeResetPipeServer() = default;
    NativeResetPipeServer(const NativeResetPipeServer&) = delete;
    NativeResetPipeServer& operator=(const NativeResetPipeServer&) = delete;

    const std::u16string& pipeName() const { return server_.pipeName(); }
    // True once the pipe exists; false when the time ran out first. For tests.
    bool waitUntilListening(std::int64_t timeoutMs) { return server_.waitUntilListening(timeoutMs); }
    // How often the pipe could not be created (it is made again after a pause). For tests.
    std::uint32_t failedCreates() const { return server_.failedCreates(); }

private:
    void exchange(const PipeHandle& client);

    Handler handler_;
    ClientCheck clientCheck_;
    PipeIoAccess io_;
    LocalPipeServer server_;  // last: its thread ends before the members it calls
};

}  // namespace host
