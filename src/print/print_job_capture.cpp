#include "print/print_job_capture.h"

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/files/data_dir.h"
#include "foundation/events/event_log.h"
#include "foundation/text/text.h"
#include "print/print_action.h"
#include "print/spooler_access.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

constexpr std::size_t kStaleEntriesMax = 4096;

std::string randomJobToken() { return toUtf8(randomHexToken()); }

// Hashes a job's pieces on a thread of its own while the accept thread receives and writes the
// next ones into the other buffers of a small ring: the digest is the slowest step, and one
// after another a job cost the sum of receiving, writing and hashing instead of the slowest of
// them. Without a thread (none could be started) each piece is hashed as it is queued.
class PieceHasher {
public:
    explicit PieceHasher(PrintJobDigest& digest) : digest_(digest) {
        for (auto& piece : pieces_) piece.resize(kPrintReceiveBytes);
        try {
            thread_ = startThread(ThreadRole::printHasher, [this] { run(); });
        } catch (...) {
        }
    }
    ~PieceHasher() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    PieceHasher(const PieceHasher&) = delete;
    PieceHasher& operator=(const PieceHasher&) = delete;

    // The buffer for the next piece, once the hasher is done with it; null after a failed update.
    std::uint8_t* next() {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [&] { return failed_ || queued_ - hashed_ < kRing; });
        return failed_ ? nullptr : pieces_[queued_ % kRing].data();
    }
    // Queues the n bytes received into the buffer next() gave.
    void queue(std::size_t n) {
        if (!thread_.joinable()) {
            hash(pieces_[queued_ % kRing].data(), n);
            ++queued_;
            ++hashed_;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(lock_);
            sizes_[queued_ % kRing] = n;
            ++queued_;
        }
        changed_.notify_all();
    }
    // Waits until every queued piece is hashed; false when an update failed.
    bool finish() {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [&] { return failed_ || hashed_ == queued_; });
        return !failed_;
    }

private:
    static constexpr std::size_t kRing = 8;

    void hash(const std::uint8_t* data, std::size_t n) {
        if (failed_) return;
        try {
            digest_.update(data, n);
        } catch (...) {
            failed_ = true;
        }
    }
    void run() {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || hashed_ < queued_; });
            if (hashed_ == queued_) return;
            const std::size_t at = hashed_ % kRing, n = sizes_[at];
            lock.unlock();
            bool ok = true;
            try {
                digest_.update(pieces_[at].data(), n);
            } catch (...) {
                ok = false;
            }
            lock.lock();
            if (!ok) failed_ = true;
            ++hashed_;
            changed_.notify_all();
            if (failed_) return;
        }
    }

    PrintJobDigest& digest_;
    std::vector<std::uint8_t> pieces_[kRing];
    std::size_t sizes_[kRing] = {};
    std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t queued_ = 0;  // pieces queued and hashed; the difference is in the hasher's hands
    std::uint64_t hashed_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

bool isJobFileName(std::string_view name) {
    if (name.size() != 40 || name.substr(0, 4) != "job-" || name.substr(36) != ".pdf") return false;
    for (char c : name.substr(4, 32)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// ---- Digest ----

PrintJobDigest::PrintJobDigest(const CryptoAccess& crypto) : crypto_(crypto) {
    std::uint32_t length = 0;
    if (crypto_.openAlgorithmProvider(u"SHA256", provider_) < 0) {
        provider_ = nullptr;
        throw std::runtime_error("print_digest_unavailable");
    }
    if (crypto_.objectLength(provider_, length) < 0 || length > (1u << 20)) {
        crypto_.closeAlgorithmProvider(provider_);
        provider_ = nullptr;
        throw std::runtime_error("print_digest_unavailable");
    }
    object_.assign(length, 0);
    if (crypto_.createHash(provider_, object_, hash_) < 0) {
        hash_ = nullptr;
        crypto_.closeAlgorithmProvider(provider_);
        provider_ = nullptr;
        throw std::runtime_error("print_digest_unavailable");
    }
}

PrintJobDigest::~PrintJobDigest() {
    if (hash_ != nullptr) crypto_.destroyHash(hash_);
    if (provider_ != nullptr) crypto_.closeAlgorithmProvider(provider_);
}

void PrintJobDigest::update(const std::uint8_t* data, std::size_t size) {
    if (crypto_.hashData(hash_, std::span<const std::uint8_t>(data, size)) < 0)
        throw std::runtime_error("print_digest_failed");
}

std::string PrintJobDigest::finish() {
    std::uint8_t digest[32] = {};
    if (crypto_.finishHash(hash_, digest) < 0) throw std::runtime_error("print_digest_failed");
    return lowerHex(std::span<const std::uint8_t>(digest, 32));
}

// ---- Job file ----

PrintJobFile::PrintJobFile(const PrintFileAccess& files, PrintFileHandle file, std::shared_ptr<PrintBudget> budget,
                           const CryptoAccess& crypto)
    : files_(files), file_(file), budget_(std::move(budget)), digest_(crypto) {
    if (budget_) ++budget_->openFiles;
}

PrintJobFile::~PrintJobFile() {
    if (budget_) {
        --budget_->openFiles;
        budget_->spooledBytes -= size_;
    }
    files_.closeJobFile(file_);
}

bool PrintJobFile::append(const std::uint8_t* data, std::size_t size) {
    if (!write(data, size)) return false;
    digest_.update(data, size);
    return true;
}

bool PrintJobFile::write(const std::uint8_t* data, std::size_t size) {
    if (!files_.write(file_, data, size)) return false;
    size_ += size;
    if (budget_) budget_->spooledBytes += size;
    return true;
}

bool PrintJobFile::read(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) const {
    if (offset > size_ || length > size_ - offset) return false;
    std::uint64_t done = 0;
    while (done < length) {
        const std::int64_t n = files_.readAt(file_, offset + done, buffer + done, static_cast<std::size_t>(length - done));
        if (n <= 0) return false;
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

// ---- Store ----

PrintJobStore::PrintJobStore(std::filesystem::path directory, std::shared_ptr<PrintBudget> budget, bool protect,
                             PrintFileAccess files, const CryptoAccess* crypto)
    : files_(std::move(files)),
      crypto_(crypto != nullptr ? *crypto : sharedCryptoAccess()),
      directory_(std::move(directory)),
      budget_(std::move(budget)) {
    auto untrusted = [this]() -> void {
        for (PrintFileHandle h : pinned_) files_.closeDirectory(h);
        pinned_.clear();
        throw std::runtime_error("print_storage_untrusted");
    };
    const std::string text = directory_.string();
    if (!directory_.is_absolute() || !directory_.has_relative_path() || text.empty() || text.back() == '/' ||
        text.back() == '\\')
        untrusted();
    try {
        if (protect) files_.ensureHostDataDirectories();
    } catch (...) {
        untrusted();
    }
    auto pin = [&](const std::filesystem::path& path) {
        const std::optional<PrintFileHandle> handle = files_.pinDirectory(path);
        if (!handle) untrusted();
        pinned_.push_back(*handle);
    };
    std::filesystem::path walked = directory_.root_path();
    for (const std::filesystem::path& component : directory_.parent_path().relative_path()) {
        if (component == "." || component == "..") untrusted();
        walked /= component;
        pin(walked);
    }
    if (directory_.filename() == "." || directory_.filename() == "..") untrusted();
    if (protect) {
        try {
            files_.ensureProtectedDirectory(directory_);
        } catch (...) {
            untrusted();
        }
        pin(directory_);
        if (!files_.isTrustedSystemPath(directory_)) untrusted();
    } else {
        if (!files_.createDirectory(directory_)) {
            for (PrintFileHandle h : pinned_) files_.closeDirectory(h);
            pinned_.clear();
            throw std::runtime_error("print_storage_unavailable");
        }
        pin(directory_);
    }
    finalDirectory_ = files_.finalPath(pinned_.back());
    if (finalDirectory_.empty()) untrusted();
}

PrintJobStore::~PrintJobStore() {
    for (PrintFileHandle h : pinned_) files_.closeDirectory(h);
}

std::shared_ptr<PrintJobFile> PrintJobStore::createJobFile() {
    try {
        const std::string name = "job-" + randomJobToken() + ".pdf";
        const std::optional<PrintFileHandle> file = files_.createJobFile(directory_ / name);
        if (!file) return nullptr;
        const std::filesystem::path actual = files_.finalPath(*file);
        if (actual.empty() || !files_.samePath(actual, finalDirectory_ / name)) {
            files_.closeJobFile(*file);
            return nullptr;
        }
        try {
            return std::make_shared<PrintJobFile>(files_, *file, budget_, crypto_);
        } catch (...) {
            files_.closeJobFile(*file);
            return nullptr;
        }
    } catch (...) {
        return nullptr;
    }
}

void fillPortablePrintFileAccess(PrintFileAccess& a) {
    a.listNames = [](const std::filesystem::path& folder, std::size_t max) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (names.size() >= max) break;
            names.push_back(entry.path().filename().string());
        }
        return names;
    };
    a.ensureHostDataDirectories = [] { ensureHostDataDirectories(); };
    a.ensureProtectedDirectory = [](const std::filesystem::path& path) { ensureProtectedDirectory(path, false); };
    a.isTrustedSystemPath = [](const std::filesystem::path& path) { return isTrustedSystemPath(path); };
}

std::uint32_t removeStalePrintJobs(const std::filesystem::path& directory, bool checkTrust, const PrintFileAccess& files) {
    if (!files.isPlainDirectory(directory)) return 0;
    if (checkTrust && !files.isTrustedSystemPath(directory)) return 0;
    std::uint32_t count = 0;
    for (const std::string& name : files.listNames(directory, kStaleEntriesMax)) {
        if (isJobFileName(name) && files.deletePlainFile(directory / name)) ++count;
    }
    return count;
}

// ---- Listener ----

PrintPeerCheck spoolerPeerCheck() { return spoolerPeerCheck(sharedLoopbackSocketAccess(), &spoolerProcessId); }

PrintPeerCheck spoolerPeerCheck(const LoopbackSocketAccess& sockets, std::function<std::uint32_t()> spoolerProcess) {
    auto spooler = std::make_shared<KeptProcessId>(std::move(spoolerProcess), kSpoolerKeepMs, sockets.holdProcess);
    return [&sockets, spooler](SocketValue connection, LoopbackOwnerBatch* owners) {
        // Where the system can ask whether one process holds the other end, the spooler is that
        // process (the simulated machine has no isolation hosts); elsewhere the owner comes from
        // the table and may be one of the spooler's isolation hosts.
        if (sockets.peerHeldBy) return loopbackPeerIsKept(sockets, connection, *spooler, owners);
        const std::uint32_t pid = loopbackPeerProcessId(sockets, connection, owners);
        if (pid == 0) return false;
        // The kept spooler only while its hold runs: an id it left may be another's.
        const HeldProcess kept = spooler->get();
        return (pid == kept.processId && kept.runs()) || isSpoolerProcess(pid);
    };
}

PrintListener::PrintListener(const LoopbackSocketAccess& sockets, const CryptoAccess* crypto)
    : sockets_(sockets),
      crypto_(crypto != nullptr ? *crypto : sharedCryptoAccess()),
      checks_(
          kPrintPeerCheckers, kPrintPeerChecksQueued,
          [this](SocketValue connection, LoopbackOwnerBatch& owners) {
              return access_.peerAllowed && access_.peerAllowed(connection, &owners);
          },
          [this](SocketValue connection, bool allowed) { decide(connection, allowed); },
          [this](SocketValue connection) {
              sockets_.shutdownBoth(connection);
              sockets_.close(connection);
          }) {}

PrintListener::~PrintListener() { stop(); }

std::uint16_t PrintListener::start(Access access, std::function<void(PrintJob)> onJob,
                                   std::function<void(const char*)> onSkipped, std::shared_ptr<PrintBudget> budget) {
    stop();
    lastError_ = 0;
    std::uint32_t error = 0;
    const SocketValue s = sockets_.listen(0, 4, error);
    if (s == kNoSocket) {
        lastError_ = error;
        return 0;
    }
    const std::uint16_t port = sockets_.localPort(s);
    if (port == 0) {
        lastError_ = sockets_.lastError();
        sockets_.close(s);
        return 0;
    }
    listenSocket_ = s;
    access_ = std::move(access);
    onJob_ = std::move(onJob);
    onSkipped_ = std::move(onSkipped);
    budget_ = std::move(budget);
    stopping_ = false;
    try {
        if (!checks_.start()) throw std::runtime_error("no peer checks");
        receiveThread_ = startThread(ThreadRole::printReceive, [this] { receiveLoop(); });
        acceptThread_ = startThread(ThreadRole::printAccept, [this] { acceptLoop(); });
    } catch (...) {
        stop();
        return 0;
    }
    return port;
}

void PrintListener::stop() {
    if ((acceptThread_.joinable() && acceptThread_.get_id() == std::this_thread::get_id()) ||
        (receiveThread_.joinable() && receiveThread_.get_id() == std::this_thread::get_id()))
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    {
        std::lock_guard<std::mutex> lock(activeLock_);
        stopping_ = true;
        if (activeSocket_ != kNoSocket) sockets_.shutdownBoth(activeSocket_);
    }
    admittedWake_.notify_all();
    acceptPause_.wake();
    if (acceptThread_.joinable()) acceptThread_.join();
    // Before the admitted ones are closed: a check may still be letting one in.
    checks_.stop();
    if (receiveThread_.joinable()) receiveThread_.join();
    std::deque<SocketValue> left;
    {
        std::lock_guard<std::mutex> lock(activeLock_);
        left.swap(admitted_);
    }
    for (SocketValue connection : left) {
        sockets_.shutdownBoth(connection);
        sockets_.close(connection);
    }
    if (listenSocket_ != kNoSocket) {
        sockets_.close(listenSocket_);
        listenSocket_ = kNoSocket;
    }
    // The refusals counted so far are written now rather than with some later record.
    endOperationalEventSource(kRefusedPrintPeers);
    access_ = {};
    onJob_ = nullptr;
    onSkipped_ = nullptr;
    budget_.reset();
}

void PrintListener::acceptLoop() {
    while (!stopping_.load()) {
        if (budgetSpent()) {
            // Connections wait in the backlog (the spooler retries) until job files are released.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const int ready = sockets_.waitReadable(listenSocket_, kPrintAcceptPollMs);
        if (ready < 0) {
            // A failed wait is waited out on the same listener: the session printer's port names
            // this one, so a new one would miss every job.
            if (!acceptPause_.wait(stopping_, std::chrono::milliseconds(kPrintAcceptPollMs))) return;
            continue;
        }
        if (ready == 0 || stopping_.load()) continue;
        const SocketValue connection = sockets_.accept(listenSocket_);
        if (connection == kNoSocket) {
            // Refused (no descriptor or memory left for now): the connection stays in the backlog
            // and the listener ready, so it is waited out as a failed wait is.
            if (!acceptPause_.wait(stopping_, std::chrono::milliseconds(kPrintAcceptPollMs))) return;
            continue;
        }
        checks_.submit(connection);
    }
}

bool PrintListener::budgetSpent() const {
    return budget_ &&
           (budget_->openFiles.load() >= kPrintOpenFilesMax || budget_->spooledBytes.load() >= kPrintSpoolMaxBytes);
}

void PrintListener::decide(SocketValue connection, bool allowed) {
    if (!allowed) {
        logPrintActionFrom(kRefusedPrintPeers, 7, false);
    } else {
        std::lock_guard<std::mutex> lock(activeLock_);
        if (!stopping_.load() && admitted_.size() < kPrintAdmittedMax) {
            admitted_.push_back(connection);
            admittedWake_.notify_one();
            return;
        }
    }
    sockets_.shutdownBoth(connection);
    sockets_.close(connection);
}

// One job at a time, in the order the checks let the connections in.
void PrintListener::receiveLoop() {
    for (;;) {
        SocketValue connection = kNoSocket;
        {
            std::unique_lock<std::mutex> lock(activeLock_);
            // A connection let in just before the budget was spent waits here as the backlog's
            // do; the release of a job file is not signalled, so look again every 100 ms.
            while (!stopping_.load() && (admitted_.empty() || budgetSpent()))
                admittedWake_.wait_for(lock, std::chrono::milliseconds(100));
            if (stopping_.load()) return;
            connection = admitted_.front();
            admitted_.pop_front();
            activeSocket_ = connection;
        }
        try {
            receive(connection);
        } catch (...) {
        }
        {
            std::lock_guard<std::mutex> lock(activeLock_);
            activeSocket_ = kNoSocket;
        }
        sockets_.shutdownBoth(connection);
        sockets_.close(connection);
    }
}

void PrintListener::receive(SocketValue connection) {
    sockets_.setReceiveTimeout(connection, kPrintReceiveTimeoutMs);
    const std::string title = access_.jobTitle ? access_.jobTitle() : std::string();
    std::shared_ptr<PrintJobFile> file = access_.createJobFile ? access_.createJobFile() : nullptr;
    bool tooLarge = false;
    bool writeFailed = false;
    // Declared after the file, so that it stops (and lets go of the file's digest) before the
    // file is released on any return.
    std::optional<PieceHasher> hasher;
    if (file) hasher.emplace(file->digest());
    const auto release = [&] {
        hasher.reset();
        file.reset();
    };
    std::vector<std::uint8_t> discard;  // pieces of a job no longer kept
    const auto nextBuffer = [&]() -> std::uint8_t* {
        if (hasher) return hasher->next();
        if (discard.empty()) discard.resize(kPrintReceiveBytes);
        return discard.data();
    };
    // A piece is filled while the connection has bytes: one file write and one digest hand-off
    // per piece, not per receive (loopback hands over far less than a piece at a time).
    const auto receivePiece = [&](std::uint8_t* into) -> std::int64_t {
        std::int64_t got = 0;
        while (got < static_cast<std::int64_t>(kPrintReceiveBytes)) {
            const std::int64_t n = sockets_.receive(connection, into + got, kPrintReceiveBytes - static_cast<std::size_t>(got));
            if (n < 0) return n;
            if (n == 0) break;  // the peer's end, or a stop's shutdown
            got += n;
        }
        return got;
    };
    std::uint8_t* buffer = nextBuffer();
    if (buffer == nullptr) return;
    std::int64_t n = receivePiece(buffer);
    if (n == 0) return;
    std::uint64_t total = 0;
    for (;;) {
        if (n < 0 || stopping_.load()) return;  // abandoned: the file goes with `file`
        total += static_cast<std::uint64_t>(n);
        if (file && total > kPrintJobMaxBytes) {
            release();
            tooLarge = true;
        }
        if (file) {
            if (file->write(buffer, static_cast<std::size_t>(n))) {
                hasher->queue(static_cast<std::size_t>(n));
            } else {
                release();
                writeFailed = true;
            }
        }
        buffer = nextBuffer();
        if (buffer == nullptr) return;  // a digest update failed: abandoned
        n = receivePiece(buffer);
        // A stop shuts the connection down, which can read as the peer's end: never a job then.
        if (n == 0 && stopping_.load()) return;
        if (n == 0) break;
    }
    if (hasher && !hasher->finish()) return;
    hasher.reset();
    if (tooLarge) {
        logPrintAction(5, false, 0, 0);
        if (onSkipped_) onSkipped_("print_job_too_large");
    } else if (file) {
        PrintJob job;
        job.jobId = randomJobToken();
        job.size = file->size();
        job.sha256 = file->digest().finish();
        job.title = title;
        job.read = [f = file.get()](std::uint64_t offset, std::uint8_t* out, std::uint64_t length) {
            return f->read(offset, out, length);
        };
        job.file = std::move(file);
        logPrintAction(3, true, 0, 0);
        if (onJob_) onJob_(std::move(job));
    } else {
        logPrintAction(writeFailed ? 6 : 19, false, 0, 0);
        if (onSkipped_) onSkipped_("print_storage_unavailable");
    }
}

}  // namespace host
