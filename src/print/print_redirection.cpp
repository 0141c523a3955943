#include "print/print_redirection.h"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "transport/broker_origin.h"
#include "foundation/files/data_dir.h"
#include "print/print_action.h"
#include "print/print_channel.h"
#include "print/print_default.h"
#include "foundation/platform/thread_start.h"

namespace host {

// What one run owns; made by run() and gone when it returns.
class PrintRunState {
public:
    explicit PrintRunState(const PrintSpoolerAccess& spooler)
        : budget(std::make_shared<PrintBudget>()), printer(spooler) {}
    std::shared_ptr<PrintBudget> budget;
    SessionPrinter printer;
    std::unique_ptr<PrintJobStore> store;
    std::unique_ptr<PrintChannel> channel;
};

std::string parsePrintOptions(const Json& sessionStart, const std::string& sessionId) {
    if (jsonString(&jsonMember(&sessionStart, "printProtocol")) != "print-v1" ||
        jsonString(&jsonMember(&sessionStart, "mode")) != "stream" || sessionId.empty())
        return {};
    std::string url = jsonString(&jsonMember(&sessionStart, "printUrl"));
    if (url.size() > kPrintUrlMaxBytes || !isRelayUrlWithPath(url, "/api/v1/hosts/sessions/" + sessionId + "/print"))
        return {};
    return url;
}

std::filesystem::path printSpoolDirectory() { return hostDataDirectory() / "private" / "print"; }

PrintRedirection::PrintRedirection(std::function<Credentials()> credentials) : credentials_(std::move(credentials)) {
    options_.defaultPrinterHelper = [](std::uint32_t session, const char* operation) {
        return runDefaultPrinterHelper(session, operation);
    };
}

PrintRedirection::~PrintRedirection() {
    try {
        PrintRedirection::stop();
    } catch (...) {
    }
}

void PrintRedirection::start(const Json& sessionStart, const std::string& sessionId, std::uint32_t windowsSessionId) {
    const std::string url = parsePrintOptions(sessionStart, sessionId);
    if (url.empty()) return;
    if (!credentials_) throw std::runtime_error("Print relay credentials unavailable");
    Credentials credentials = credentials_();
    Options options;
    options.defaultPrinterHelper = [](std::uint32_t session, const char* operation) {
        return runDefaultPrinterHelper(session, operation);
    };
    try {
        start(credentials, sessionId, url, windowsSessionId, std::move(options));
    } catch (...) {
        wipeCredentials(credentials);
        throw;
    }
    wipeCredentials(credentials);
}

void PrintRedirection::start(const Credentials& credentials, const std::string& sessionId, const std::string& printUrl,
                             std::uint32_t windowsSessionId, Options options) {
    std::lock_guard<std::recursive_mutex> lock(lifecycleLock_);
    stop();
    {
        std::lock_guard<std::mutex> queue(queueLock_);
        inbound_.clear();
        jobs_.clear();
        skipped_.clear();
        channelClosed_ = false;
        relayRoom_ = false;
    }
    options_ = std::move(options);
    sessionId_ = sessionId;
    windowsSessionId_ = windowsSessionId;
    stopRequested_ = false;
    relay_ = std::make_unique<PrintRelay>(options_.relay);
    relay_->start(
        credentials, sessionId_, printUrl, [this](const std::string& text) { relaySink(text); },
        [this] {
            {
                std::lock_guard<std::mutex> queue(queueLock_);
                relayRoom_ = true;
            }
            queueChanged_.notify_all();
        });
    try {
        runThread_ = startThread(ThreadRole::printRedirection, [this] { run(); });
    } catch (...) {
        // Nothing would serve what the relay brings: it goes too.
        {
            std::lock_guard<std::mutex> queue(queueLock_);
            stopRequested_ = true;
        }
        relay_->stop();
        throw;
    }
}

void PrintRedirection::stop() {
    std::lock_guard<std::recursive_mutex> lock(lifecycleLock_);
    {
        std::lock_guard<std::mutex> queue(queueLock_);
        stopRequested_ = true;
    }
    queueChanged_.notify_all();
    if (relay_) relay_->stop();
    if (runThread_.joinable()) {
        if (runThread_.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        runThread_.join();
    }
}

void PrintRedirection::relaySink(const std::string& text) {
    Json message;
    try {
        message = parseControlJson(text);
    } catch (...) {
        message = parseControlJson(R"({"type":"print.error"})");
    }
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        if (jsonString(&jsonMember(&message, "type")) == "print.channel.closed") {
            channelClosed_ = true;
        } else if (inbound_.size() >= kPrintInboundMax) {
            channelClosed_ = true;
        } else {
            inbound_.push_back(std::move(message));
        }
    }
    queueChanged_.notify_all();
}

void PrintRedirection::enqueueJob(PrintJob job) {
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        jobs_.push_back(std::move(job));
    }
    queueChanged_.notify_all();
}

void PrintRedirection::reportSkipped(const char* reason) {
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        if (skipped_.size() < kPrintSkippedMax) skipped_.push_back(reason);
    }
    queueChanged_.notify_all();
}

std::uint32_t PrintRedirection::runHelper(const char* operation) {
    if (!options_.defaultPrinterHelper) return 0;
    std::uint32_t code = kPrintDefaultFailed;
    try {
        code = options_.defaultPrinterHelper(windowsSessionId_, operation);
    } catch (...) {
        threadDefaultPrinterResult() = {kPrintDefaultFailed, kPrintDefaultRunFailed, 0};
    }
    logDefaultPrinterResult(code);
    return code;
}

PrintSetup PrintRedirection::setUpPrinting(PrintRunState& state) {
    std::u16string sid;
    if (options_.sessionUserSid) {
        std::optional<std::u16string> found;
        try {
            found = options_.sessionUserSid(windowsSessionId_);
        } catch (...) {
        }
        if (!found) {
            logPrintAction(18, false, 0, 0);
            return PrintSetup::failed;
        }
        sid = *found;
    }
    try {
        state.store.reset();
        state.store = std::make_unique<PrintJobStore>(options_.spoolDirectory, state.budget, options_.protectSpoolDirectory,
                                                      options_.files);
    } catch (...) {
        logPrintAction(19, false, 0, 0);
        return PrintSetup::failed;
    }
    PrintListener::Access access;
    access.peerAllowed = options_.peerAllowed;
    if (!access.peerAllowed) access.peerAllowed = spoolerPeerCheck();
    access.jobTitle = [spooler = options_.spooler] { return sessionPrinterJobTitle(spooler); };
    access.createJobFile = [store = state.store.get()] { return store->createJobFile(); };
    const std::uint16_t port = listener_.start(
        std::move(access), [this](PrintJob job) { enqueueJob(std::move(job)); },
        [this](const char* reason) { reportSkipped(reason); }, state.budget);
    if (port == 0) {
        logPrintAction(14, false, listener_.lastError(), 0);
        return PrintSetup::failed;
    }
    // Recover, create and claim as one step against the spooler recovery thread.
    std::lock_guard<std::recursive_mutex> spoolerLock(printSpoolerLock());
    runHelper("recover");
    const PrintSetup created = state.printer.create(sid, port);
    if (created != PrintSetup::ready) {
        listener_.stop();
        return created;
    }
    runHelper("claim");
    return PrintSetup::ready;
}

void PrintRedirection::tearDownPrinting(PrintRunState& state) {
    {
        std::lock_guard<std::recursive_mutex> spoolerLock(printSpoolerLock());
        runHelper("release");
        state.printer.remove();
    }
    listener_.stop();
}

void PrintRedirection::run() {
    PrintRunState state(options_.spooler);
    state.channel = std::make_unique<PrintChannel>(
        sessionId_, [this](const std::string& text) { return relay_->queueText(text); },
        [this, &state] { return setUpPrinting(state); }, [this, &state] { tearDownPrinting(state); });
    PrintChannel& channel = *state.channel;
    for (;;) {
        std::deque<Json> messages;
        std::deque<PrintJob> jobs;
        std::deque<const char*> reasons;
        bool closing = false;
        {
            std::unique_lock<std::mutex> lock(queueLock_);
            // A chunk the relay refused waits for the writer's wake; the timeouts only bound a
            // missed one.
            const auto wait = std::chrono::milliseconds(channel.busy() ? 20 : 500);
            const bool waitingForRelay = channel.waitingForRelay();
            queueChanged_.wait_for(lock, wait, [&] {
                return stopRequested_.load() || channelClosed_ || !inbound_.empty() || !jobs_.empty() || !skipped_.empty() ||
                       (waitingForRelay && relayRoom_);
            });
            relayRoom_ = false;
            messages.swap(inbound_);
            jobs.swap(jobs_);
            reasons.swap(skipped_);
            closing = channelClosed_ || stopRequested_.load();
        }
        if (!closing) {
            for (const Json& message : messages) {
                if (!channel.handleMessage(message)) {
                    closing = true;
                    break;
                }
            }
        }
        if (closing) {
            messages.clear();
            jobs.clear();
            reasons.clear();
            break;
        }
        for (PrintJob& job : jobs) {
            if (!channel.ready()) continue;
            if (job.size > channel.maxJobBytes()) channel.skip("print_job_too_large");
            else channel.appendJob(std::move(job));
        }
        jobs.clear();
        for (const char* reason : reasons) {
            if (channel.ready()) channel.appendText(std::string(R"({"type":"print.skipped","reason":")") + reason + "\"}");
        }
        channel.pump();
    }
    channel.close();
    listener_.stop();
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        inbound_.clear();
        jobs_.clear();
        skipped_.clear();
    }
    state.store.reset();
    relay_->stop();
    state.channel.reset();
}

}  // namespace host
