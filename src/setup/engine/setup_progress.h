// The install script's progress protocol: the line grammar it writes on the setup pipe, the
// summary its records build up, the diagnostic it leaves for a failure, the line buffer with its
// cap, and the pipe's name. Pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto/crypto.h"

namespace host::setup {

struct ProgressRecord {
    std::int32_t code = 0;
    std::u16string text;
};

struct FailureDiagnostic {
    std::string phase = "unknown";
    std::int32_t hresult = 0;
    std::uint32_t win32 = 0;
    bool errorObserved = false;
};

struct ProgressSummary {
    std::int32_t step = 0;
    bool failed = false;
    bool attention = false;
    bool rebootRequired = false;
    // The last attention failure code a blocker record named; the run's failure code.
    std::u16string blockerCode;
    FailureDiagnostic diagnostic;
};

bool isKnownPhase(std::string_view name);
// "existing_install_required", "certificate_trust_required", "driver_install_required".
bool isAttentionFailureCode(std::u16string_view code);
bool isAttentionFailureCode(std::string_view code);

// "<code>|<text>" with a code of -5..6 and a non-empty UTF-8 text (one trailing CR removed);
// nothing for anything else. The line comes without its line feed.
std::optional<ProgressRecord> parseProgressLine(std::string_view line);
void applyProgressRecord(ProgressSummary& summary, const ProgressRecord& record);
ProgressSummary summarizeProgress(const std::vector<std::string>& lines);
// True for a well-formed "diagnostic-v1|phase|..." or "diagnostic-v1|error|..." text, stored or
// not: only the first error counts, and the phase stays the one it was seen in.
bool readDiagnosticLine(FailureDiagnostic& diagnostic, std::string_view text);

// Requests for the setup channel start with these bytes; -6 is never a progress code.
inline constexpr std::string_view kRequestPrefix = "-6|";
inline constexpr std::size_t kMaxPendingBytes = 16384;
inline constexpr std::size_t kPipeReadBytes = 4096;

// The pipe's pending text. append() is false once more than kMaxPendingBytes are pending
// without a line feed: the reading must end there.
class LineBuffer {
public:
    bool append(std::string_view bytes);
    // The next complete line without its line feed, if any.
    std::optional<std::string> nextLine();

private:
    std::string pending_;
};

// The script's requests ("-6|..."): one channel per script run (setup_channel.h builds it).
class SetupChannel {
public:
    virtual ~SetupChannel() = default;
    // Nothing when the line is not a request this channel takes; else the reply (may be empty).
    virtual std::optional<std::string> handleLine(std::string_view line) = 0;
};
std::unique_ptr<SetupChannel> makeSetupChannel();

// "ZorvaneHostSetup-" + the 16 bytes of a new GUID as they lie in memory, lower-case hex;
// empty when no GUID can be made.
std::u16string makeSetupPipeName(const CryptoAccess& crypto);

}  // namespace host::setup
