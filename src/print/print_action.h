// The print redirection's operational record: "hostAction" with action 242 and the values
// "stage", "ok", "error", "expected" and, when not zero, "cause". Every part of print
// redirection reports through logPrintAction; tests can watch the records through a sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace host {

inline constexpr std::uint32_t kPrintAction = 242;

struct PrintActionRecord {
    std::uint32_t stage = 0;
    bool ok = false;
    std::uint32_t error = 0;
    std::uint32_t expected = 0;
    std::uint32_t cause = 0;
    std::string source;  // empty: the host's own record
};

// The source of the records that refused local connections to the print port cause.
inline constexpr char kRefusedPrintPeers[] = "print.refused";
// The source of the records a session's remote client causes.
std::string printClientSource(std::string_view sessionId);

// Writes the record to the operational event log (or the sink a test installed). Never throws.
void logPrintAction(std::uint32_t stage, bool ok, std::uint32_t error, std::uint32_t expected,
                    std::uint32_t cause = 0);
// A record an outsider caused: repeats from one source are counted (appendSourcedOperationalEvent).
void logPrintActionFrom(std::string_view source, std::uint32_t stage, bool ok);

// What one default-printer helper run reported: kept per thread by the helper runner until its
// next run on that thread, so that the run thread and the spooler recovery thread each read
// their own.
struct DefaultPrinterResult {
    std::uint32_t code = 0;
    std::uint32_t reason = 0;
    std::uint32_t win32 = 0;
};
DefaultPrinterResult& threadDefaultPrinterResult();

// Codes 27 to 31 only: stage = code, ok unless 30; for 30 "error" is the thread's kept reason
// and "cause" its Windows error. Other codes (0: no helper ran) are not logged.
void logDefaultPrinterResult(std::uint32_t code);

// Replaces where records go until the returned holder ends (tests); records still reach only
// one sink at a time.
class ScopedPrintActionSink {
public:
    explicit ScopedPrintActionSink(std::function<void(const PrintActionRecord&)> sink);
    ~ScopedPrintActionSink();
    ScopedPrintActionSink(const ScopedPrintActionSink&) = delete;
    ScopedPrintActionSink& operator=(const ScopedPrintActionSink&) = delete;

private:
    std::function<void(const PrintActionRecord&)> previous_;
};

}  // namespace host
