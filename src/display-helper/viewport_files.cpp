#include "display-helper/viewport_files.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "display-helper/helper_output.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

constexpr std::string_view kResolutionsEnd = "</resolutions>";
constexpr std::string_view kJournalTag = "ZORVANE-VIEWPORT-2\n";

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

std::size_t countOf(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

bool isValidMode(const ViewportMode& mode) {
    return mode.width % 2 == 0 && mode.width >= 320 && mode.width <= 3840 && mode.height % 2 == 0 &&
           mode.height >= 180 && mode.height <= 2160 && mode.refreshRate == 60;
}

// One element of a block line: the text up to `close`, at most eight characters.
std::string_view numberText(std::string_view& rest, std::string_view close) {
    const std::size_t end = rest.find(close);
    if (end == std::string_view::npos || end > 8) fail("viewport_settings_modified_externally");
    const std::string_view number = rest.substr(0, end);
    rest.remove_prefix(end + close.size());
    return number;
}

void expect(std::string_view& rest, std::string_view literal) {
    if (rest.substr(0, literal.size()) != literal) fail("viewport_settings_modified_externally");
    rest.remove_prefix(literal.size());
}

std::uint32_t blockNumber(std::string_view text, std::uint32_t minimum, std::uint32_t maximum) {
    if (!host::tryToWide(text)) fail("viewport_invalid_utf8");
    return parseBoundedNumber(text, minimum, maximum);
}

void appendQuoted(std::string& out, std::string_view bytes) {
    out.push_back('"');
    for (const char c : bytes) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// A display record holds any display Windows shows: a GDI name (\\.\DISPLAY...), any position
// and any size that fits a signed 32-bit number. The writer refuses anything else before the
// journal is written, so that every display recorded is read back and restored as it was.
constexpr std::size_t kJournalNameLimit = 4095;
constexpr std::int64_t kJournalSizeLimit = 2147483647;
constexpr std::u16string_view kDisplayNamePrefix = u"\\\\.\\DISPLAY";

bool isDisplayName(std::u16string_view name) { return name.size() >= 11 && name.starts_with(kDisplayNamePrefix); }

void appendDisplay(std::string& out, const AttachedDisplay& display) {
    std::string name;
    try {
        name = host::toUtf8(display.deviceName);
    } catch (const std::exception&) {
        fail("viewport_journal_limit");
    }
    if (name.size() > kJournalNameLimit || !isDisplayName(display.deviceName) || display.width > kJournalSizeLimit ||
        display.height > kJournalSizeLimit) {
        fail("viewport_journal_limit");
    }
    appendQuoted(out, name);
    out += " " + std::to_string(display.left) + " " + std::to_string(display.top) + " " +
           std::to_string(static_cast<std::int32_t>(display.width)) + " " +
           std::to_string(static_cast<std::int32_t>(display.height)) + " " + (display.primary ? "1" : "0") + " " +
           std::to_string(display.refreshRate) + "\n";
}

template <typename Record>
std::string hexEncode(const std::vector<Record>& records) {
    std::string out;
    out.reserve(records.size() * sizeof(Record) * 2);
    for (const Record& record : records) {
        unsigned char bytes[sizeof(Record)];
        std::memcpy(bytes, &record, sizeof(Record));
        out += host::lowerHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(Record)));
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

template <typename Record>
std::vector<Record> hexDecode(std::string_view text, std::size_t maximum) {
    const std::size_t width = sizeof(Record) * 2;
    if (text.size() % width != 0 || text.size() / width > maximum) fail("viewport_journal_invalid");
    std::vector<Record> records(text.size() / width);
    for (std::size_t r = 0; r < records.size(); ++r) {
        unsigned char bytes[sizeof(Record)];
        for (std::size_t i = 0; i < sizeof(Record); ++i) {
            const int high = hexDigit(text[r * width + 2 * i]);
            const int low = hexDigit(text[r * width + 2 * i + 1]);
            if (high < 0 || low < 0) fail("viewport_journal_invalid");
            bytes[i] = static_cast<unsigned char>(high * 16 + low);
        }
        std::memcpy(&records[r], bytes, sizeof(Record));
    }
    return records;
}

// The journal as a stream of tokens separated by whitespace; quoted texts are exact.
class JournalReader {
public:
    explicit JournalReader(std::string_view text) : text_(text) {}

    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' ||
                                      text_[at_] == '\t' || text_[at_] == '\v' || text_[at_] == '\f')) {
            ++at_;
        }
    }
    bool atEnd() {
        skipSpace();
        return at_ == text_.size();
    }
    std::string quoted(std::size_t maximum) {
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != '"') fail("viewport_journal_invalid");
        ++at_;
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) fail("viewport_journal_invalid");
            char c = text_[at_++];
            if (c == '"') break;
            if (c == '\\') {
                if (at_ >= text_.size()) fail("viewport_journal_invalid");
                c = text_[at_++];
            }
            out.push_back(c);
            if (out.size() > maximum) fail("viewport_journal_invalid");
        }
        return out;
    }
    std::int64_t number(std::int64_t minimum, std::int64_t maximum) {
        skipSpace();
        bool negative = false;
        if (at_ < text_.size() && (text_[at_] == '-' || text_[at_] == '+')) negative = text_[at_++] == '-';
        const std::size_t start = at_;
        std::uint64_t value = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) fail("viewport_journal_invalid");
            value = value * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
        }
        if (at_ == start || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail("viewport_journal_invalid");
        }
        const std::int64_t signedValue = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
        if (signedValue < minimum || signedValue > maximum) fail("viewport_journal_invalid");
        return signedValue;
    }
    AttachedDisplay display() {
        AttachedDisplay display;
        const std::string name = quoted(kJournalNameLimit);
        display.left = static_cast<std::int32_t>(number(-2147483648LL, 2147483647));
        display.top = static_cast<std::int32_t>(number(-2147483648LL, 2147483647));
        display.width = static_cast<std::uint32_t>(number(0, kJournalSizeLimit));
        display.height = static_cast<std::uint32_t>(number(0, kJournalSizeLimit));
        display.primary = number(0, 1) == 1;
        display.refreshRate = static_cast<std::uint32_t>(number(0, 4294967295));
        const std::optional<std::u16string> wide = host::tryToWide(name);
        if (!wide) fail("viewport_invalid_utf8");
        if (!isDisplayName(*wide)) fail("viewport_journal_invalid");
        display.deviceName = *wide;
        return display;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

void validateViewportRequest(const ViewportMode& mode) {
    if (!isValidMode(mode)) fail("invalid_viewport_arguments");
}

std::string viewportModeLine(const ViewportMode& mode) {
    return "<resolution><width>" + std::to_string(mode.width) + "</width><height>" + std::to_string(mode.height) +
           "</height><refresh_rate>" + std::to_string(mode.refreshRate) + "</refresh_rate></resolution>\n";
}

std::string buildViewportSettings(std::string_view original, const std::vector<ViewportMode>& modes) {
    if (countOf(original, kResolutionsEnd) != 1) fail("viewport_original_settings_invalid");
    if (modes.size() > kViewportModeLimit) fail("viewport_mode_limit");
    if (modes.empty()) return std::string(original);
    std::string block(kModesBlockFirst);
    for (const ViewportMode& mode : modes) {
        validateViewportRequest(mode);
        block += viewportModeLine(mode);
    }
    block += kModesBlockLast;
    const std::size_t at = original.find(kResolutionsEnd);
    return std::string(original.substr(0, at)) + block + std::string(original.substr(at));
}

std::vector<ViewportMode> parseViewportModesBlock(std::string_view original, std::string_view current) {
    if (current == original) return {};
    const std::size_t first = current.find(kModesBlockFirst);
    const std::size_t last = current.find(kModesBlockLast);
    if (first == std::string_view::npos || last == std::string_view::npos || last < first + kModesBlockFirst.size()) {
        fail("viewport_settings_modified_externally");
    }
    std::string_view rest = current.substr(first + kModesBlockFirst.size(), last - first - kModesBlockFirst.size());
    std::vector<ViewportMode> modes;
    while (!rest.empty()) {
        expect(rest, "<resolution><width>");
        const std::string_view width = numberText(rest, "</width>");
        expect(rest, "<height>");
        const std::string_view height = numberText(rest, "</height>");
        expect(rest, "<refresh_rate>");
        const std::string_view refresh = numberText(rest, "</refresh_rate></resolution>\n");
        ViewportMode mode{blockNumber(width, 320, 3840), blockNumber(height, 180, 2160), blockNumber(refresh, 60, 60)};
        if (mode.width % 2 != 0 || mode.height % 2 != 0) fail("invalid_viewport_arguments");
        if (std::find(modes.begin(), modes.end(), mode) != modes.end() || modes.size() == kViewportModeLimit) {
            fail("viewport_mode_limit");
        }
        modes.push_back(mode);
    }
    if (buildViewportSettings(original, modes) != current) fail("viewport_settings_modified_externally");
    return modes;
}

void addRequestedViewportMode(std::vector<ViewportMode>& modes, const ViewportMode& requested,
                              const std::vector<AttachedDisplay>& inUse) {
    if (std::find(modes.begin(), modes.end(), requested) == modes.end()) modes.push_back(requested);
    while (modes.size() > kViewportModeLimit) {
        const auto evictable = std::find_if(modes.begin(), modes.end(), [&](const ViewportMode& mode) {
            if (mode == requested) return false;
            return std::none_of(inUse.begin(), inUse.end(), [&](const AttachedDisplay& display) {
                return mode == ViewportMode{display.width, display.height, display.refreshRate};
            });
        });
        if (evictable == modes.end()) fail("viewport_mode_limit");
        modes.erase(evictable);
    }
}

std::string hexEncodePaths(const std::vector<host::DisplayConfigPath>& paths) { return hexEncode(paths); }
std::string hexEncodeModes(const std::vector<host::DisplayConfigMode>& modes) { return hexEncode(modes); }

std::string viewportJournalText(const ViewportSnapshot& snapshot) {
    std::string out(kJournalTag);
    appendQuoted(out, host::toUtf8(snapshot.ownedDeviceInstanceId));
    out.push_back('\n');
    appendQuoted(out, snapshot.settingsText);
    out += "\n" + std::to_string(snapshot.targetConnector) + " " + std::to_string(snapshot.ownedDisplays.size()) + " " +
           std::to_string(snapshot.foreignDisplays.size()) + "\n";
    for (const OwnedDisplay& owned : snapshot.ownedDisplays) {
        out += std::to_string(owned.connectorInstance) + " ";
        appendDisplay(out, owned.display);
    }
    for (const AttachedDisplay& foreign : snapshot.foreignDisplays) appendDisplay(out, foreign);
    appendQuoted(out, hexEncodePaths(snapshot.paths));
    out.push_back('\n');
    appendQuoted(out, hexEncodeModes(snapshot.modes));
    out += "\n" + std::to_string(snapshot.pathLinks.size()) + "\n";
    for (const PathLink& link : snapshot.pathLinks) {
        out += std::to_string(link.connectorInstance) + " " + std::to_string(link.pathIndex) + "\n";
    }
    if (out.size() > kViewportJournalLimit) fail("viewport_journal_limit");
    return out;
}

ViewportSnapshot parseViewportJournal(std::string_view text) {
    if (text.substr(0, kJournalTag.size()) != kJournalTag) fail("viewport_journal_invalid");
    JournalReader reader(text.substr(kJournalTag.size()));
    ViewportSnapshot snapshot;
    const std::string instance = reader.quoted(4095);
    const std::optional<std::u16string> wideInstance = host::tryToWide(instance);
    snapshot.settingsText = reader.quoted(65536);
    snapshot.targetConnector = static_cast<std::uint32_t>(reader.number(0, 4294967295));
    const auto ownedCount = reader.number(1, 2);
    const auto foreignCount = reader.number(0, 64);
    if (!wideInstance) fail("viewport_invalid_utf8");
    snapshot.ownedDeviceInstanceId = *wideInstance;
    for (std::int64_t i = 0; i < ownedCount; ++i) {
        OwnedDisplay owned;
        owned.connectorInstance = static_cast<std::uint32_t>(reader.number(0, 4294967295));
        for (const OwnedDisplay& earlier : snapshot.ownedDisplays) {
            if (earlier.connectorInstance == owned.connectorInstance) fail("viewport_journal_invalid");
        }
        owned.display = reader.display();
        snapshot.ownedDisplays.push_back(std::move(owned));
    }
    for (std::int64_t i = 0; i < foreignCount; ++i) snapshot.foreignDisplays.push_back(reader.display());
    const std::string pathDigits = reader.quoted(64 * 144);
    const std::string modeDigits = reader.quoted(192 * 128);
    const auto linkCount = reader.number(0, 2);
    snapshot.paths = hexDecode<host::DisplayConfigPath>(pathDigits, 64);
    snapshot.modes = hexDecode<host::DisplayConfigMode>(modeDigits, 192);
    for (std::int64_t i = 0; i < linkCount; ++i) {
        PathLink link;
        link.connectorInstance = static_cast<std::uint32_t>(reader.number(0, 4294967295));
        link.pathIndex = static_cast<std::uint32_t>(reader.number(0, 4294967295));
        const bool knownConnector = std::any_of(snapshot.ownedDisplays.begin(), snapshot.ownedDisplays.end(),
                                                [&](const OwnedDisplay& o) { return o.connectorInstance == link.connectorInstance; });
        if (!knownConnector || link.pathIndex >= snapshot.paths.size()) fail("viewport_journal_invalid");
        for (const PathLink& earlier : snapshot.pathLinks) {
            if (earlier.connectorInstance == link.connectorInstance || earlier.pathIndex == link.pathIndex) {
                fail("viewport_journal_invalid");
            }
        }
        snapshot.pathLinks.push_back(link);
    }
    const bool anyPrimary = std::any_of(snapshot.ownedDisplays.begin(), snapshot.ownedDisplays.end(),
                                        [](const OwnedDisplay& o) { return o.display.primary; });
    if (anyPrimary && (snapshot.pathLinks.size() != snapshot.ownedDisplays.size() || snapshot.paths.empty())) {
        fail("viewport_journal_invalid");
    }
    for (const host::DisplayConfigPath& path : snapshot.paths) {
        const std::uint32_t index = (path.flags & host::kPathVirtualMode) != 0 ? path.sourceInfo.modeInfoIdx >> 16
                                                                                : path.sourceInfo.modeInfoIdx;
        if (index >= snapshot.modes.size()) fail("viewport_ccd_source_invalid");
        const host::DisplayConfigMode& mode = snapshot.modes[index];
        if (mode.infoType != host::kModeSource || mode.adapterId.LowPart != path.sourceInfo.adapterId.LowPart ||
            mode.adapterId.HighPart != path.sourceInfo.adapterId.HighPart || mode.id != path.sourceInfo.id) {
            fail("viewport_ccd_source_invalid");
        }
    }
    if (!reader.atEnd()) fail("viewport_journal_invalid");
    const bool knownTarget = std::any_of(snapshot.ownedDisplays.begin(), snapshot.ownedDisplays.end(),
                                         [&](const OwnedDisplay& o) { return o.connectorInstance == snapshot.targetConnector; });
    if (!knownTarget) fail("viewport_journal_invalid");
    return snapshot;
}

}  // namespace display_helper
