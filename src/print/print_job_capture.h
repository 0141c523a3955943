// Print job capture: the loopback listener that the session printer's RAW TCP/IP port sends
// each finished PDF to, one connection per job; only the spooler's own processes are admitted.
// Each job is written to a delete-on-close file in a trusted spool folder while its SHA-256 is
// computed, then handed to the print redirection run. A shared budget caps the live job files
// (8) and their bytes (512 MiB); a single job is capped at 256 MiB.
#pragma once

#include <atomic>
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
#include <vector>

#include "foundation/crypto/crypto.h"
#include "foundation/loopback/loopback_socket.h"
#include "foundation/loopback/peer_check_workers.h"
#include "foundation/time/stoppable_pause.h"

namespace host {

inline constexpr std::uint64_t kPrintJobMaxBytes = 268435456;       // 256 MiB
inline constexpr std::uint64_t kPrintSpoolMaxBytes = 536870912;     // 512 MiB
inline constexpr std::int32_t kPrintOpenFilesMax = 8;
inline constexpr std::size_t kPrintReceiveBytes = 65536;
inline constexpr std::uint32_t kPrintReceiveTimeoutMs = 120000;
// The peer checks run on threads of their own; the connections they let in wait here for the one
// thread that receives jobs, past the bound they are closed (the spooler retries).
inline constexpr std::size_t kPrintPeerCheckers = 2;
inline constexpr std::size_t kPrintPeerChecksQueued = 256;
inline constexpr std::size_t kPrintAdmittedMax = 4;
// The accept thread's wait for connections, and its pause after a wait that failed.
inline constexpr std::uint32_t kPrintAcceptPollMs = 200;
// How long the spooler's process id is kept before it is asked again.
inline constexpr std::uint64_t kSpoolerKeepMs = 1000;

struct PrintBudget {
    std::atomic<std::int32_t> openFiles{0};
    std::atomic<std::uint64_t> spooledBytes{0};
};

// An open file or folder of the binding (HANDLE or descriptor).
using PrintFileHandle = std::intptr_t;

// The file system as the job store uses it. Paths are the platform's own.
struct PrintFileAccess {
    // Opens an existing folder for synchronize, read-control and read-attributes access,
    // sharing read and write but not delete, without following a reparse point; none unless it
    // opened and is a folder and no reparse point.
    std::function<std::optional<PrintFileHandle>(const std::filesystem::path& path)> pinDirectory;
    std::function<void(PrintFileHandle handle)> closeDirectory;
    // The normalised final path of an open handle; empty on failure.
    std::function<std::filesystem::path(PrintFileHandle handle)> finalPath;
    // Two final paths name the same file (Windows: ordinal, case ignored).
    std::function<bool(const std::filesystem::path& a, const std::filesystem::path& b)> samePath;
    // Creates a folder when missing; false when it cannot be created.
    std::function<bool(const std::filesystem::path& path)> createDirectory;
    // Creates a new file (failing when it exists) for read, write and delete, no sharing, no
    // reparse point followed, temporary and deleted when closed; none on failure.
    std::function<std::optional<PrintFileHandle>(const std::filesystem::path& path)> createJobFile;
    // Writes all bytes at the end of the file in one write; false otherwise.
    std::function<bool(PrintFileHandle file, const std::uint8_t* data, std::size_t size)> write;
    // A positioned read: the number of bytes read, negative on failure.
    std::function<std::int64_t(PrintFileHandle file, std::uint64_t offset, std::uint8_t* buffer, std::size_t size)>
        readAt;
    // Closes a job file, which deletes it.
    std::function<void(PrintFileHandle file)> closeJobFile;
    // Whether the path is a folder that is no reparse point (false when it does not exist).
    std::function<bool(const std::filesystem::path& path)> isPlainDirectory;
    // The names in a folder; a failed enumeration throws std::filesystem::filesystem_error.
    std::function<std::vector<std::string>(const std::filesystem::path& folder, std::size_t max)> listNames;
    // Opens the entry for delete without following a reparse point, sharing everything, and
    // marks it for deletion when it is neither a folder nor a reparse point.
    std::function<bool(const std::filesystem::path& path)> deletePlainFile;
    std::function<void()> ensureHostDataDirectories;
    // Creates or re-secures the folder for SYSTEM and Administrators only.
    std::function<void(const std::filesystem::path& path)> ensureProtectedDirectory;
    std::function<bool(const std::filesystem::path& path)> isTrustedSystemPath;
};

// Fills the members that need nothing of the platform: the folder listing and the host data
// directory's protection and trust checks.
void fillPortablePrintFileAccess(PrintFileAccess& access);
PrintFileAccess windowsPrintFileAccess();
PrintFileAccess linuxPrintFileAccess();
PrintFileAccess platformPrintFileAccess();

// The running SHA-256 of one job.
class PrintJobDigest {
public:
    // Throws "print_digest_unavailable".
    explicit PrintJobDigest(const CryptoAccess& crypto);
    ~PrintJobDigest();
    PrintJobDigest(const PrintJobDigest&) = delete;
    PrintJobDigest& operator=(const PrintJobDigest&) = delete;
    // Throws "print_digest_failed".
    void update(const std::uint8_t* data, std::size_t size);
    // The 64 lower-case hexadecimal digits; throws "print_digest_failed".
    std::string finish();

private:
    const CryptoAccess& crypto_;
    CryptoHandle provider_ = nullptr;
    CryptoHandle hash_ = nullptr;
    std::vector<std::uint8_t> object_;
};

// One job file; the last owner's release closes and so deletes it.
class PrintJobFile {
public:
    PrintJobFile(const PrintFileAccess& files, PrintFileHandle file, std::shared_ptr<PrintBudget> budget,
                 const CryptoAccess& crypto);
    ~PrintJobFile();
    PrintJobFile(const PrintJobFile&) = delete;
    PrintJobFile& operator=(const PrintJobFile&) = delete;

    // Writes and hashes the bytes; false when the write failed (the digest throws instead).
    bool append(const std::uint8_t* data, std::size_t size);
    // Writes the bytes only; whoever calls it adds them to digest() in the same order.
    bool write(const std::uint8_t* data, std::size_t size);
    bool read(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) const;
    std::uint64_t size() const { return size_; }
    PrintJobDigest& digest() { return digest_; }

private:
    const PrintFileAccess& files_;
    PrintFileHandle file_;
    std::shared_ptr<PrintBudget> budget_;
    PrintJobDigest digest_;
    std::uint64_t size_ = 0;
};

struct PrintJob {
    std::string jobId;   // 32 lower-case hexadecimal digits
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::string title;
    std::uint64_t size = 0;
    std::function<bool(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length)> read;
    std::shared_ptr<PrintJobFile> file;
};

// The trusted spool folder of one run. Throws "print_storage_untrusted" or
// "print_storage_unavailable" from its constructor.
class PrintJobStore {
public:
    PrintJobStore(std::filesystem::path directory, std::shared_ptr<PrintBudget> budget, bool protect,
                  PrintFileAccess files = platformPrintFileAccess(), const CryptoAccess* crypto = nullptr);
    ~PrintJobStore();
    PrintJobStore(const PrintJobStore&) = delete;
    PrintJobStore& operator=(const PrintJobStore&) = delete;

    // A new job file "job-<32 hex>.pdf", or none on any failure (never throws).
    std::shared_ptr<PrintJobFile> createJobFile();

    const std::filesystem::path& finalDirectory() const { return finalDirectory_; }

private:
    PrintFileAccess files_;
    const CryptoAccess& crypto_;
    std::filesystem::path directory_;
    std::shared_ptr<PrintBudget> budget_;
    std::vector<PrintFileHandle> pinned_;
    std::filesystem::path finalDirectory_;
};

// Marks for deletion the files named like job files ("job-" + 32 of 0-9a-f + ".pdf") in a
// folder that exists, is no reparse point and, with checkTrust, is trusted; at most 4096
// entries are looked at. The count marked.
std::uint32_t removeStalePrintJobs(const std::filesystem::path& directory, bool checkTrust,
                                   const PrintFileAccess& files = platformPrintFileAccess());

// Whether the loopback peer of a connection may hand the listener a job; `owners` is the check's
// batch of owner lookups (none: each lookup reads afresh).
using PrintPeerCheck = std::function<bool(SocketValue connection, LoopbackOwnerBatch* owners)>;

class PrintListener {
public:
    struct Access {
        PrintPeerCheck peerAllowed;
        std::function<std::string()> jobTitle;
        std::function<std::shared_ptr<PrintJobFile>()> createJobFile;
    };

    explicit PrintListener(const LoopbackSocketAccess& sockets = sharedLoopbackSocketAccess(),
                           const CryptoAccess* crypto = nullptr);
    ~PrintListener();
    PrintListener(const PrintListener&) = delete;
    PrintListener& operator=(const PrintListener&) = delete;

    // Listens on 127.0.0.1 at a free port; the port, or 0 when the listener cannot be opened
    // (then lastError() holds the socket error).
    std::uint16_t start(Access access, std::function<void(PrintJob)> onJob,
                        std::function<void(const char* reason)> onSkipped, std::shared_ptr<PrintBudget> budget);
    // Stops accepting and ends a connection being received; repeatable.
    void stop();
    std::uint32_t lastError() const { return lastError_; }

private:
    bool budgetSpent() const;
    void acceptLoop();
    void decide(SocketValue connection, bool allowed);
    void receiveLoop();
    void receive(SocketValue connection);

    const LoopbackSocketAccess& sockets_;
    const CryptoAccess& crypto_;
    Access access_;
    std::function<void(PrintJob)> onJob_;
    std::function<void(const char*)> onSkipped_;
    std::shared_ptr<PrintBudget> budget_;
    SocketValue listenSocket_ = kNoSocket;
    std::mutex activeLock_;
    std::condition_variable admittedWake_;
    SocketValue activeSocket_ = kNoSocket;  // under activeLock_
    std::deque<SocketValue> admitted_;      // under activeLock_
    std::atomic<bool> stopping_{true};
    PeerCheckWorkers checks_;
    std::thread acceptThread_;
    StoppablePause acceptPause_;
    std::thread receiveThread_;
    std::uint32_t lastError_ = 0;
};

// The default peer check: the loopback peer's process is the spooler (or, on Windows, one of
// its print isolation hosts). Costs the one connection's lookup where the system can ask of one
// process; each check made here keeps the spooler's process for kSpoolerKeepMs, by its hold.
PrintPeerCheck spoolerPeerCheck();
// The same over a given table and spooler process (tests give fakes); `sockets` must outlive it.
PrintPeerCheck spoolerPeerCheck(const LoopbackSocketAccess& sockets, std::function<std::uint32_t()> spoolerProcess);

}  // namespace host
