// Print redirection for one stream session at a time: a printer that exists only for the
// session, whose jobs reach the remote client as PDF files. A started redirection opens the
// print relay, waits for the client's "print.ready", then creates the job store, the loopback
// job listener and the session printer; each captured job is streamed to the client. When the
// channel closes or the redirection stops, the printer is removed, the listener stops and
// undelivered jobs are discarded. The service bridge owns one for its whole life.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "transport/credential_store.h"
#include "foundation/text/json.h"
#include "print/print_job_capture.h"
#include "print/print_relay.h"
#include "print/spooler_access.h"

namespace host {

inline constexpr std::size_t kPrintUrlMaxBytes = 512;
inline constexpr std::size_t kPrintInboundMax = 256;
inline constexpr std::size_t kPrintSkippedMax = 16;

// The print relay URL of a "session.start" that offers "print-v1" in stream mode, or empty.
std::string parsePrintOptions(const Json& sessionStart, const std::string& sessionId);

// hostDataDirectory()\private\print
std::filesystem::path printSpoolDirectory();

class PrintRedirection {
public:
    // Each function may be empty, which skips the step that uses it.
    struct Options {
        PrintSpoolerAccess spooler = nativePrintSpoolerAccess();
        std::function<std::optional<std::u16string>(std::uint32_t windowsSessionId)> sessionUserSid =
            lookUpSessionUserSid;
        std::filesystem::path spoolDirectory = printSpoolDirectory();
        bool protectSpoolDirectory = true;
        // (Windows session, "recover" | "claim" | "release") -> the helper's result code.
        std::function<std::uint32_t(std::uint32_t windowsSessionId, const char* operation)> defaultPrinterHelper;
        PrintPeerCheck peerAllowed = spoolerPeerCheck();
        // Where the job store's files and the relay's connection go (tests).
        PrintFileAccess files = platformPrintFileAccess();
        PrintRelayAccess relay;
    };

    // The host credentials are read at each session start; without a source the session-start
    // form of start throws.
    explicit PrintRedirection(std::function<Credentials()> credentials = nullptr);
    virtual ~PrintRedirection();
    PrintRedirection(const PrintRedirection&) = delete;
    PrintRedirection& operator=(const PrintRedirection&) = delete;

    // The service bridge's form: starts with the session start's print URL and the default
    // options when the session offers printing; does nothing otherwise. Throws when it cannot
    // start (the caller logs stage 25).
    virtual void start(const Json& sessionStart, const std::string& sessionId, std::uint32_t windowsSessionId);
    // Stops any earlier run and starts a new one; throws "Invalid print relay URL" or a thread
    // creation error.
    void start(const Credentials& credentials, const std::string& sessionId, const std::string& printUrl,
               std::uint32_t windowsSessionId, Options options);
    // Stops the run, if any, and waits for its teardown. Harmless when not started.
    virtual void stop();

private:
    void run();
    PrintSetup setUpPrinting(class PrintRunState& state);
    void tearDownPrinting(class PrintRunState& state);
    void relaySink(const std::string& text);
    void enqueueJob(PrintJob job);
    void reportSkipped(const char* reason);
    std::uint32_t runHelper(const char* operation);

    std::function<Credentials()> credentials_;
    std::recursive_mutex lifecycleLock_;
    Options options_;
    std::string sessionId_;
    std::uint32_t windowsSessionId_ = 0xFFFFFFFFu;
    std::unique_ptr<PrintRelay> relay_;
    PrintListener listener_;
    std::thread runThread_;
    std::mutex queueLock_;
    std::condition_variable queueChanged_;
    std::deque<Json> inbound_;
    std::deque<PrintJob> jobs_;
    std::deque<const char*> skipped_;
    bool channelClosed_ = false;
    bool relayRoom_ = false;  // the relay took a text or closed since the run last looked
    std::atomic<bool> stopRequested_{true};
};

}  // namespace host
