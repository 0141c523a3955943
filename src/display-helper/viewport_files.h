// The texts the viewport change writes before it touches anything: the modes block that ZorvaneDisplay
// owns inside the driver's vdd_settings.xml, and the pending journal that lets a later run undo
// a change that did not finish. Writers and strict readers: a reader accepts exactly what the
// writer produces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "display-helper/helper_status.h"
#include "foundation/platform/display_config.h"

namespace display_helper {

struct ViewportMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refreshRate = 0;
    bool operator==(const ViewportMode&) const = default;
};

inline constexpr std::size_t kViewportModeLimit = 32;
inline constexpr std::string_view kModesBlockFirst = "<!-- Zorvane viewport modes begin -->\n";
inline constexpr std::string_view kModesBlockLast = "<!-- Zorvane viewport modes end -->\n";

// Even width 320..3840, even height 180..2160, 60 Hz; else "invalid_viewport_arguments".
void validateViewportRequest(const ViewportMode& mode);
std::string viewportModeLine(const ViewportMode& mode);
// The original with the block in front of its one "</resolutions>"; no block for no modes.
std::string buildViewportSettings(std::string_view original, const std::vector<ViewportMode>& modes);
// The modes of the block in current, which must be exactly what buildViewportSettings makes of
// original and them.
std::vector<ViewportMode> parseViewportModesBlock(std::string_view original, std::string_view current);
// Appends the mode and evicts from the front what no display in use needs, down to 32.
void addRequestedViewportMode(std::vector<ViewportMode>& modes, const ViewportMode& requested,
                              const std::vector<AttachedDisplay>& inUse);

struct OwnedDisplay {
    std::uint32_t connectorInstance = 0;
    AttachedDisplay display;
    bool operator==(const OwnedDisplay&) const = default;
};

struct PathLink {
    std::uint32_t connectorInstance = 0;
    std::uint32_t pathIndex = 0;
    bool operator==(const PathLink&) const = default;
};

struct ViewportSnapshot {
    std::u16string ownedDeviceInstanceId;
    std::string settingsText;
    std::uint32_t targetConnector = 0;
    std::vector<OwnedDisplay> ownedDisplays;
    std::vector<AttachedDisplay> foreignDisplays;
    std::vector<host::DisplayConfigPath> paths;
    std::vector<host::DisplayConfigMode> modes;
    std::vector<PathLink> pathLinks;
};

inline constexpr std::size_t kViewportJournalLimit = 131072;

std::string hexEncodePaths(const std::vector<host::DisplayConfigPath>& paths);
std::string hexEncodeModes(const std::vector<host::DisplayConfigMode>& modes);
// Throws "viewport_journal_limit" for a text beyond 131,072 bytes, or for a display that no
// record can hold (a name that is no GDI name or beyond 4,095 bytes, a size beyond 2^31 - 1).
std::string viewportJournalText(const ViewportSnapshot& snapshot);
// Throws "viewport_journal_invalid", "viewport_ccd_source_invalid" or "viewport_invalid_utf8".
ViewportSnapshot parseViewportJournal(std::string_view text);

}  // namespace display_helper
