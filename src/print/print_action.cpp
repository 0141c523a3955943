#include "print/print_action.h"

#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/events/event_log.h"

namespace host {
namespace {

std::mutex& sinkLock() {
    static std::mutex lock;
    return lock;
}

std::function<void(const PrintActionRecord&)>& currentSink() {
    static std::function<void(const PrintActionRecord&)> sink;
    return sink;
}

}  // namespace

namespace {

void writePrintAction(const PrintActionRecord& record) {
    {
        std::lock_guard<std::mutex> lock(sinkLock());
        if (currentSink()) {
            try {
                currentSink()(record);
            } catch (...) {
            }
            return;
        }
    }
    std::vector<OperationalEventValue> values{{"action", kPrintAction},
                                              {"stage", record.stage},
                                              {"ok", record.ok ? 1u : 0u},
                                              {"error", record.error},
                                              {"expected", record.expected}};
    if (record.cause != 0) values.push_back({"cause", record.cause});
    if (record.source.empty()) {
        appendOperationalEvent("hostAction", values.data(), values.data() + values.size(), false);
    } else {
        appendSourcedOperationalEvent(record.source, "hostAction", values.data(), values.data() + values.size());
    }
}

}  // namespace

std::string printClientSource(std::string_view sessionId) { return "print.client:" + std::string(sessionId); }

void logPrintAction(std::uint32_t stage, bool ok, std::uint32_t error, std::uint32_t expected, std::uint32_t cause) {
    try {
        writePrintAction(PrintActionRecord{stage, ok, error, expected, cause, {}});
    } catch (...) {
    }
}

void logPrintActionFrom(std::string_view source, std::uint32_t stage, bool ok) {
    try {
        writePrintAction(PrintActionRecord{stage, ok, 0, 0, 0, std::string(source)});
    } catch (...) {
    }
}

// Plain values only: in the Windows build the runtime frees a thread's storage before it
// destroys what that storage holds.
static_assert(std::is_trivially_destructible_v<DefaultPrinterResult>);

DefaultPrinterResult& threadDefaultPrinterResult() {
    thread_local DefaultPrinterResult result;
    return result;
}

void logDefaultPrinterResult(std::uint32_t code) {
    if (code < 27 || code > 31) return;
    const DefaultPrinterResult& kept = threadDefaultPrinterResult();
    const bool failed = code == 30;
    logPrintAction(code, !failed, failed ? kept.reason : 0, 0, failed ? kept.win32 : 0);
}

ScopedPrintActionSink::ScopedPrintActionSink(std::function<void(const PrintActionRecord&)> sink) {
    std::lock_guard<std::mutex> lock(sinkLock());
    previous_ = std::exchange(currentSink(), std::move(sink));
}

ScopedPrintActionSink::~ScopedPrintActionSink() {
    std::lock_guard<std::mutex> lock(sinkLock());
    currentSink() = std::move(previous_);
}

}  // namespace host
