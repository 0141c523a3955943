// libFuzzer target for what the install script writes on the setup pipe, another process's
// output: the bytes arrive in pieces of a size the first byte picks, the line buffer splits them
// into lines until it refuses a line past its cap, and each line is read as a progress record and
// applied to the run's summary, and as a diagnostic text. A record read has a code of -5..6 and a
// non-empty text that is the line's, less one trailing CR; a refused diagnostic changes nothing;
// the summary keeps a step of 0..6 and a phase that is "unknown" or known, and summarizing the
// lines at once gives the same summary.
// Fuzz sources: setup_progress.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=40000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/text.h"
#include "setup/engine/setup_progress.h"

namespace {

using namespace host;
using namespace host::setup;

bool sameSummary(const ProgressSummary& a, const ProgressSummary& b) {
    return a.step == b.step && a.failed == b.failed && a.attention == b.attention &&
           a.rebootRequired == b.rebootRequired && a.blockerCode == b.blockerCode &&
           a.diagnostic.phase == b.diagnostic.phase && a.diagnostic.hresult == b.diagnostic.hresult &&
           a.diagnostic.win32 == b.diagnostic.win32 && a.diagnostic.errorObserved == b.diagnostic.errorObserved;
}

void readLine(const std::string& line, ProgressSummary& summary) {
    if (const std::optional<ProgressRecord> record = parseProgressLine(line)) {
        if (record->code < -5 || record->code > 6 || record->text.empty()) std::abort();
        std::string_view text = std::string_view(line).substr(line.find('|') + 1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (toUtf8(record->text) != text) std::abort();
        applyProgressRecord(summary, *record);
    }
    if (summary.step < 0 || summary.step > 6) std::abort();
    if (summary.diagnostic.phase != "unknown" && !isKnownPhase(summary.diagnostic.phase)) std::abort();
    FailureDiagnostic diagnostic;
    if (!readDiagnosticLine(diagnostic, line) &&
        (diagnostic.phase != "unknown" || diagnostic.errorObserved || diagnostic.hresult || diagnostic.win32))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + static_cast<std::size_t>(data[0]) * 67;  // 1 .. 17 086 bytes
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    LineBuffer buffer;
    ProgressSummary summary;
    std::vector<std::string> lines;
    while (!rest.empty()) {
        const std::string_view bytes = rest.substr(0, piece);
        rest.remove_prefix(bytes.size());
        const bool held = buffer.append(bytes);
        while (std::optional<std::string> line = buffer.nextLine()) {
            if (line->find('\n') != std::string::npos) std::abort();
            readLine(*line, summary);
            lines.push_back(std::move(*line));
        }
        if (!held) break;  // the reading ends at a line past the cap
    }
    if (!sameSummary(summarizeProgress(lines), summary)) std::abort();
    return 0;
}
