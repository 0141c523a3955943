// A local pipe served by one thread to one client at a time: a single overlapped named-pipe
// instance that admits local clients only, reused for every client, and the bounded transfers
// both ends use. Each user brings its own name, security descriptor, shape and exchange.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/time/stoppable_pause.h"
#include "pipe/pipe_frame.h"

namespace host {

inline constexpr std::int64_t kLocalPipePollMs = 25;

// What differs between two kinds of local pipe; each binding reads the fields that apply to it.
struct LocalPipeShape {
    // Windows: the in and out buffer sizes of the one instance.
    std::uint32_t bufferBytes = 4096;
    // Linux: the stand-in socket of "\\.\pipe\NAME" is $ROOT/run/NAME when this is empty, else
    // $ROOT/run/<folder>/NAME in a folder only its owner may enter (0700).
    std::string linuxFolder;
    // Linux: a server killed without its clean stop leaves "<prefix><pid>" behind; the next
    // server start removes those whose process is gone.
    std::string staleSocketPrefix;
};

enum class LocalPipeOpen { opened, busy, unavailable };
enum class LocalPipeConnect { connected, failed, stopped, waitFailed };

// The platform calls of both ends of a local pipe.
struct LocalPipeAccess {
    PipeIoAccess io;
    using Server = std::shared_ptr<void>;
    // The security descriptor from its SDDL text (revision 1) and the first and only instance of
    // the name: duplex, overlapped, byte mode, blocking, remote clients rejected, the shape's
    // buffers, not inheritable. Null on any failure (also when another process owns the name, or
    // for an empty descriptor).
    std::function<Server(const std::u16string& name, const std::u16string& securityDescriptor)> createServer;
    // One overlapped connect, waiting until a client comes or the server is stopped. The connected
    // end with `connected`; otherwise null and why: the stop event or the stop flag (`stopped`,
    // the connect cancelled and drained), a failed wait (`waitFailed`, likewise) or a connect that
    // failed (`failed`, the instance disconnected again).
    std::function<PipeHandle(const Server& server, const std::atomic<bool>& stop, LocalPipeConnect& outcome)> connect;
    std::function<void(const Server& server)> signalStop;
    // Flushes (when asked) and disconnects the client so the next one can connect.
    std::function<void(const Server& server, const PipeHandle& client, bool flush)> disconnect;
    // GetNamedPipeClientProcessId and GetNamedPipeServerProcessId.
    std::function<std::optional<std::uint32_t>(const PipeHandle& pipe)> clientProcessId;
    std::function<std::optional<std::uint32_t>(const PipeHandle& pipe)> serverProcessId;
    // WaitNamedPipeW for at most waitMs (its failure: busy), then the pipe opened for reading and
    // writing, overlapped, with identification-level quality of service (ERROR_PIPE_BUSY: busy,
    // anything else: unavailable).
    std::function<PipeHandle(const std::u16string& name, std::uint32_t waitMs, LocalPipeOpen& outcome)> openClient;
    std::function<std::uint32_t()> currentProcessId;
};

LocalPipeAccess windowsLocalPipeAccess(const LocalPipeShape& shape);
LocalPipeAccess linuxLocalPipeAccess(const LocalPipeShape& shape);
LocalPipeAccess platformLocalPipeAccess(const LocalPipeShape& shape);

// Moves exactly `count` bytes within timeoutMs for the whole call, one overlapped transfer at a
// time, waiting in steps of 25 ms; gives up as well once `stop` (when given) is set while a
// transfer is pending. A pending transfer that gives up is cancelled and drained; a completion of
// 0 bytes or more than asked fails.
bool transferLocalPipeBytes(const PipeIoAccess& io, const PipeHandle& pipe, bool write, std::uint8_t* buffer,
                            std::size_t count, std::int64_t timeoutMs, const std::atomic<bool>* stop);

// The server thread: creates the pipe, then connects and serves one client after another until it
// is destroyed. A pipe that cannot be created (another process may hold the name for a while) is
// created again after a pause that doubles from retryCreateFirstMs up to retryCreateLimitMs; a
// server whose waits for clients fail starts over the same way. The destructor ends a pause at
// once.
class LocalPipeServer {
public:
    // Serves one connected client on the server's thread; `stop` is set once the server is being
    // destroyed. What it throws ends only this exchange. The client is disconnected afterwards.
    using Exchange = std::function<void(const PipeHandle& client, const std::atomic<bool>& stop)>;

    struct Options {
        // Flush the client's unread bytes before the disconnect that follows an exchange.
        bool flushAfterExchange = false;
        // A failed wait for a client is a failed connect, tried again after a short pause on the
        // same pipe, rather than the end of that pipe and a fresh start after the back-off.
        bool retryFailedWait = false;
        std::int64_t retryCreateFirstMs = 1000;
        std::int64_t retryCreateLimitMs = 60000;
    };

    // Throws std::system_error when the thread fails.
    LocalPipeServer(std::u16string pipeName, std::u16string securityDescriptor, LocalPipeAccess access,
                    Options options, Exchange exchange);
    // Ends a pending connect and a pause before the next create at once; an exchange under way
    // runs to its end first.
    ~LocalPipeServer();
    LocalPipeServer(const LocalPipeServer&) = delete;
    LocalPipeServer& operator=(const LocalPipeServer&) = delete;

    const std::u16string& pipeName() const { return pipeName_; }
    const LocalPipeAccess& access() const { return access_; }
    // True once the pipe exists; false when the time ran out first. For tests.
    bool waitUntilListening(std::int64_t timeoutMs);
    // How often the pipe could not be created so far. For tests.
    std::uint32_t failedCreates() const { return failedCreates_.load(); }
    // True once the thread has ended, which only a stop does. For tests.
    bool ended() const { return state_.load() == 2; }

private:
    void serve();
    // Connects and serves clients on the pipe until the stop (true) or a failure that needs a
    // fresh pipe (false); served tells whether a client was connected.
    bool serveClients(const LocalPipeAccess::Server& server, bool& served);

    std::u16string pipeName_;
    std::u16string securityDescriptor_;
    LocalPipeAccess access_;
    Options options_;
    Exchange exchange_;
    std::atomic<bool> stop_{false};
    std::atomic<int> state_{0};  // 0 starting (or waiting to create again), 1 listening, 2 ended
    std::atomic<std::uint32_t> failedCreates_{0};
    std::mutex serverMutex_;
    StoppablePause pause_;  // between creates; the stop ends it
    LocalPipeAccess::Server server_;
    std::thread thread_;
};

}  // namespace host
