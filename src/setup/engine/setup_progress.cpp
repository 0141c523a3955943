#include "setup/engine/setup_progress.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "foundation/text/text.h"

namespace host::setup {
namespace {

constexpr std::string_view kPhases[] = {
    "installer_gate",   "package_metadata",  "autologon_fence", "recovery_check",   "provider_check",
    "driver_package",   "payload_files",     "display_verify",  "destination_paths", "shortcut_check",
    "service_ownership", "unattended_driver", "install_root_acl", "service_state",    "payload_plan",
    "process_plan",     "journal_write",     "service_pause",   "service_stop",     "process_stop",
    "payload_copy",     "display_state",     "service_start",   "finalize"};

constexpr std::string_view kAttentionCodes[] = {"existing_install_required", "certificate_trust_required",
                                                "driver_install_required"};

constexpr std::string_view kPhasePrefix = "diagnostic-v1|phase|";
constexpr std::string_view kErrorPrefix = "diagnostic-v1|error|";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The standard string-to-int reading: leading white space and one sign, then digits, nothing
// after them.
std::optional<std::int32_t> parseCode(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::string_view digits = text.substr(i);
    if (!allDigits(digits)) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

template <typename T>
std::optional<T> parseDecimal(std::string_view digits) {
    T value{};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

bool isKnownPhase(std::string_view name) {
    for (const std::string_view phase : kPhases) {
        if (phase == name) return true;
    }
    return false;
}

bool isAttentionFailureCode(std::string_view code) {
    for (const std::string_view known : kAttentionCodes) {
        if (known == code) return true;
    }
    return false;
}

bool isAttentionFailureCode(std::u16string_view code) {
    for (const std::string_view known : kAttentionCodes) {
        if (std::equal(known.begin(), known.end(), code.begin(), code.end(),
                       [](char a, char16_t b) { return static_cast<char16_t>(a) == b; }))
            return true;
    }
    return false;
}

std::optional<ProgressRecord> parseProgressLine(std::string_view line) {
    const std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    const std::optional<std::int32_t> code = parseCode(line.substr(0, bar));
    if (!code || *code < -5 || *code > 6) return std::nullopt;
    std::string_view text = line.substr(bar + 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::optional<std::u16string> wide = tryToWide(text);
    if (!wide) return std::nullopt;
    return ProgressRecord{*code, std::move(*wide)};
}

bool readDiagnosticLine(FailureDiagnostic& diagnostic, std::string_view text) {
    if (text.size() > 128) return false;
    for (const char c : text) {
        if (c < 32 || c > 126) return false;
    }
    if (text.starts_with(kPhasePrefix)) {
        const std::string_view phase = text.substr(kPhasePrefix.size());
        if (!isKnownPhase(phase)) return false;
        if (!diagnostic.errorObserved) diagnostic.phase = std::string(phase);
        return true;
    }
    if (text.starts_with(kErrorPrefix) && text.size() > kErrorPrefix.size()) {
        const std::string_view rest = text.substr(kErrorPrefix.size());
        const std::size_t bar = rest.find('|');
        if (bar == std::string_view::npos) return false;
        const std::string_view first = rest.substr(0, bar);
        const std::string_view second = rest.substr(bar + 1);
        const std::string_view magnitude = first.starts_with('-') ? first.substr(1) : first;
        if (!allDigits(magnitude) || !allDigits(second)) return false;
        const std::optional<std::int32_t> hresult = parseDecimal<std::int32_t>(first);
        const std::optional<std::uint32_t> win32 = parseDecimal<std::uint32_t>(second);
        if (!hresult || !win32) return false;
        if (!diagnostic.errorObserved) {
            diagnostic.hresult = *hresult;
            diagnostic.win32 = *win32;
            diagnostic.errorObserved = true;
        }
        return true;
    }
    return false;
}

void applyProgressRecord(ProgressSummary& summary, const ProgressRecord& record) {
    switch (record.code) {
        case -1:
            summary.failed = true;
            break;
        case -2:
            summary.attention = true;
            break;
        case -3:
            if (record.text == u"reboot-required-v1") summary.rebootRequired = true;
            break;
        case -4:
            if (isAttentionFailureCode(record.text)) summary.blockerCode = record.text;
            break;
        case -5: {
            std::string text;
            try {
                text = toUtf8(record.text);
            } catch (...) {
                break;
            }
            readDiagnosticLine(summary.diagnostic, text);
            break;
        }
        default:
            if (record.code >= 0 && record.code <= 6 && record.code > summary.step) summary.step = record.code;
    }
}

ProgressSummary summarizeProgress(const std::vector<std::string>& lines) {
    ProgressSummary summary;
    for (const std::string& line : lines) {
        if (const std::optional<ProgressRecord> record = parseProgressLine(line)) applyProgressRecord(summary, *record);
    }
    return summary;
}

bool LineBuffer::append(std::string_view bytes) {
    pending_.append(bytes);
    return pending_.size() <= kMaxPendingBytes;
}

std::optional<std::string> LineBuffer::nextLine() {
    const std::size_t end = pending_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
}

std::u16string makeSetupPipeName(const CryptoAccess& crypto) {
    SystemGuid guid;
    if (!crypto.createGuid || crypto.createGuid(guid) < 0) return {};
    std::uint8_t bytes[16];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(guid.data1 >> (8 * i));
    for (int i = 0; i < 2; ++i) bytes[4 + i] = static_cast<std::uint8_t>(guid.data2 >> (8 * i));
    for (int i = 0; i < 2; ++i) bytes[6 + i] = static_cast<std::uint8_t>(guid.data3 >> (8 * i));
    for (int i = 0; i < 8; ++i) bytes[8 + i] = guid.data4[i];
    return toWide("ZorvaneHostSetup-" + lowerHex(std::span<const std::uint8_t>(bytes, 16)));
}

}  // namespace host::setup
