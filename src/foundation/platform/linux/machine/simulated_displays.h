// The simulated machine's desktop: the Linux stand-in for the monitors Windows enumerates, the
// picture each one shows and the mouse cursor, kept in $ROOT/machine/displays.json so that every
// process of one simulated machine (the worker's capture, the display subsystems, tools) and the
// tests that set it up see the same desktop. This is the one reader and writer of the file.
//
// Shape (one JSON object; members in any order; unknown members ignored; at most 65536 bytes):
//   {"monitors": [
//      {"name": "\\.\DISPLAY1", "deviceId": "PCI\VEN_1234&DEV_1111",
//       "deviceKey": "\Registry\Machine\System\CurrentControlSet\Control\Video\{...}\0000",
//       "left": 0, "top": 0, "width": 1920, "height": 1080,
//       "refreshHz": 60, "primary": true, "scalePercent": 100,
//       "picture": {"kind": "pattern"}}
//   ],
//   "cursor": {"x": 960, "y": 540, "visible": true, "suppressed": false, "handle": 65539,
//              "shape": {"kind": "color", "width": 32, "height": 32, "hotX": 0, "hotY": 0,
//                        "mask": "<Base64>", "color": "<Base64>"}}}
// Monitors (0 to 64, in the order Windows would enumerate them):
// - "name": the GDI device name, "\\.\DISPLAY" followed by a number; unique.
// - "deviceId", "deviceKey": optional, default ""; the display device's id and registry key
//   (EnumDisplayDevices). A monitor without them has no adapter identity.
// - "left", "top": virtual-screen position (signed 32-bit); "width", "height": 1..65536.
// - "refreshHz": optional, 1..1000, default 60: the rate at which a moving picture advances.
// - "primary": optional, default false; at most one monitor is primary.
// - "scalePercent": optional, 100..500, default 100 (the display scale).
// - "hostMonitor": optional, "0" or "1", unique: the monitor is that monitor of the host's own
//   virtual display (the simulated virtual display driver's); absent: a console or foreign
//   display's monitor.
// - "picture": optional, default {"kind": "solid", "color": "#000000"}:
//     {"kind": "solid", "color": "#RRGGBB"}
//     {"kind": "png", "path": "pictures/desk.png"}   (relative to machine/, or absolute; the
//        image is placed at the monitor's top-left corner, black where it does not reach)
//     {"kind": "pattern"}   a moving test pattern driven by the frame clock: frame
//        n = floor(clock in microseconds x refreshHz / 1000000); pixel (x, y) of frame n has
//        blue = (x + 4n) mod 256, green = (y + 2n) mod 256, red = 230 on the squares where
//        ((x + 8n) div 64 + y div 64) is odd and 30 elsewhere, alpha 255. With "color":
//        "#RRGGBB" those odd squares are that solid colour instead, so that two monitors'
//        moving pictures can be told apart.
// - "adapterLow", "adapterHigh" (default 0), "target": optional; the display configuration target
//   (adapter LUID and target id, the connector) the monitor stands for. Defaults: the host's monitor "n"
//   is target n of the virtual adapter (LowPart 0x2000); any other monitor i is target 0 of its
//   own adapter (LowPart 0x1000 + i). Pictures belong to targets, so a picture follows its
//   monitor when the topology moves it.
// Display configuration (optional; simulated_display_config.h works on it):
//   "ccd": {"paths": ["<144 hex digits>", ...], "modes": ["<128 hex digits>", ...]}: every path
//   (active or not) and the modes, each record as its exact Windows bytes (DISPLAYCONFIG_PATH_INFO,
//   72 bytes; DISPLAYCONFIG_MODE_INFO, 64 bytes; little-endian). Absent (a first-schema file): one
//   active path per monitor is derived from the monitors. With it, the monitors' own positions
//   and sizes are not used: the desktop (the GDI view) follows the active paths.
//   "pendingCcd": the same shape; an apply waiting for "applyDelay" more queries to show.
//   "departedCcd": the same shape (either schema): the active paths, with their modes, that the
//   host's virtual display driver took off the desktop when their owned output departed, at most
//   one per target; an output created again on that target brings its path back from here.
//   "faults": {"grow": N (the next N queries answer 122), "applyDelay": N (an apply shows after
//   N queries), "rejectValidate": code (the next validation answers it), "refresh59": N (the
//   next N applies show 60 Hz as 60000/1001), "foreignMoveDx", "foreignMoveDy" (after the next
//   apply the first foreign source moves by them), "linger": N (an owned output that the next
//   apply removes stays shown for N more queries: it becomes a pending change with "applyDelay"
//   N + 1), "foreignOn": N (the Nth apply from now also switches on the first available foreign
//   target that has no active path, at the right of the desktop, as a user plugging a monitor
//   in mid-operation would), "errors": {kind: Windows code} (the next call of that kind answers the code; kinds
//   "sizes" GetDisplayConfigBufferSizes, "query" QueryDisplayConfig, "validate" and "apply"
//   SetDisplayConfig, "deviceInfo" DisplayConfigGetDeviceInfo)}; each is used up as it fires.
//   A monitor entry may also carry "adapterPath" (its adapter's device path), "monitorPath" (its
//   monitorDevicePath) and "connector" (its connectorInstance, default 0): what
//   DisplayConfigGetDeviceInfo answers for its adapter and target; absent paths read as empty.
//   "detached": true (first schema, default false) keeps a monitor's target available but off
//   the desktop: its path is inactive and the GDI view leaves it out.
// Second schema ("schema": 2; then "monitors" is absent and the desktop follows the tables):
//   "adapters": [{"luid": {"low": 4096, "high": 0}, "kind": "console" | "foreign" | "virtual",
//      "deviceId": "PCI\VEN_1234&DEV_1111", "deviceKey": "\Registry\Machine\...\0000",
//      "instanceId": "PCI\VEN_1234&DEV_1111\0" (its node in devices.json), "devicePath": "..."}]
//      (0 to 16, LUIDs unique; what EnumDisplayDevicesW and the adapter name request answer);
//   "sources": [{"adapter": {"low", "high"}, "id": 0, "name": "\.\DISPLAY1",
//      "dpi": {"minimum": 0, "current": 0, "maximum": 0}}] (0 to 64, unique per adapter and id,
//      names unique; "dpi" optional, default all 0: the relative scale steps of the DPI requests
//      -3 and -4);
//   "targets": [{"adapter": {"low", "high"}, "id": 0, "connector": 0, "outputTechnology": 0,
//      "available": true, "modes": [{"width": 1920, "height": 1080, "refreshHz": 60}],
//      "monitorPath": "...", "scalePercent": 100, "picture": {...as above}}] (0 to 64, unique
//      per adapter and id; "connector", "outputTechnology" default 0, "available" true,
//      "modes" [] (an empty list accepts any mode), "scalePercent" 100, "monitorPath" "",
//      "picture" black);
//   "paths", "modes": the display configuration records as "ccd" holds them (both required).
//   The GDI view shows, per active path, its source's name, its adapter's identity and its
//   target's picture; a virtual adapter's targets 0 and 1 are the host's monitors "0" and "1".
//   SetDisplayConfig refuses a source mode whose size none of a target's listed modes has.
// Cursor (optional; absent means no cursor is shown):
// - "x", "y": the cursor position (signed 32-bit, virtual-screen pixels).
// - "visible" (CURSOR_SHOWING), "suppressed" (CURSOR_SUPPRESSED): optional, default true and
//   false.
// - "handle": optional, 0..4294967295, default 0 (no cursor picture); a different handle
//   stands for a different cursor, as the cursor handle does on Windows.
// - "shape": required with a non-zero handle; the cursor picture as Windows keeps it:
//     "kind" "mono": "mask" holds 2 x height rows (AND rows, then XOR rows) of 1 bit per pixel,
//        most significant bit first, each row padded to 32 bits; no "color".
//     "kind" "color": "mask" holds height AND rows; "color" holds width x height BGRA pixels,
//        top row first, blended by their alpha.
//     "kind" "maskedColor": as "color", but the alpha is not used: the picture is drawn as
//        (screen AND mask) XOR color, which can invert the screen.
//   "width", "height": 1..256; "hotX" < width, "hotY" < height; "mask" and "color" are
//   standard Base64 of exactly the lengths above, each at most 40000 bytes (so a colour
//   cursor is at most 100 x 100). The simulated system cursor size is 32 x 32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform/display_config.h"

namespace host {

enum class SimulatedPictureKind { Solid, Png, Pattern };

struct SimulatedPicture {
    SimulatedPictureKind kind = SimulatedPictureKind::Solid;
    std::uint32_t rgb = 0;  // Solid, and Pattern when `squares`: 0xRRGGBB
    std::string path;       // Png: as written in the file
    bool squares = false;   // Pattern: its odd squares are `rgb`
};

struct SimulatedMonitor {
    std::string name;  // UTF-8, "\\.\DISPLAY1"
    std::string deviceId;
    std::string deviceKey;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t refreshHz = 60;
    bool primary = false;
    std::uint32_t scalePercent = 100;
    std::string hostMonitor;  // "0" or "1" for the host's virtual monitors, else empty
    SimulatedPicture picture;
    std::optional<DisplayConfigLuid> adapter;  // the target's adapter; default: see above
    std::optional<std::uint32_t> target;
    std::string adapterPath;
    std::string monitorPath;
    std::uint32_t connector = 0;
    // First schema only: the source is off the desktop (its path stays available, inactive).
    bool detached = false;
};

enum class SimulatedCursorKind { Mono, Color, MaskedColor };

struct SimulatedCursorShape {
    SimulatedCursorKind kind = SimulatedCursorKind::Mono;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hotX = 0;
    std::uint16_t hotY = 0;
    std::vector<std::uint8_t> mask;
    std::vector<std::uint8_t> color;
};

struct SimulatedCursor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = true;
    bool suppressed = false;
    std::uint32_t handle = 0;
    std::optional<SimulatedCursorShape> shape;
};

struct SimulatedCcd {
    std::vector<DisplayConfigPath> paths;
    std::vector<DisplayConfigMode> modes;
};

struct SimulatedDisplayFaults {
    std::uint32_t grow = 0;
    std::uint32_t applyDelay = 0;
    std::uint32_t rejectValidate = 0;
    std::uint32_t refresh59 = 0;
    std::int32_t foreignMoveDx = 0;
    std::int32_t foreignMoveDy = 0;
    std::uint32_t linger = 0;
    std::uint32_t foreignOn = 0;
    std::map<std::string, std::uint32_t> errors;  // kind -> Windows code
    friend bool operator==(const SimulatedDisplayFaults&, const SimulatedDisplayFaults&) = default;
};

enum class SimulatedAdapterKind { Console, Foreign, Virtual };

struct SimulatedAdapter {
    DisplayConfigLuid luid;
    SimulatedAdapterKind kind = SimulatedAdapterKind::Foreign;
    std::string deviceId;
    std::string deviceKey;
    std::string instanceId;
    std::string devicePath;
};

struct SimulatedDpiRange {
    std::int32_t minimum = 0;
    std::int32_t current = 0;
    std::int32_t maximum = 0;
};

struct SimulatedSource {
    DisplayConfigLuid adapter;
    std::uint32_t id = 0;
    std::string name;  // "\\.\DISPLAY1"
    SimulatedDpiRange dpi;
};

struct SimulatedTargetMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refreshHz = 60;
};

struct SimulatedTarget {
    DisplayConfigLuid adapter;
    std::uint32_t id = 0;
    std::uint32_t connector = 0;
    std::int32_t outputTechnology = 0;
    bool available = true;
    std::vector<SimulatedTargetMode> modes;  // empty: any mode
    std::string monitorPath;
    std::uint32_t scalePercent = 100;
    SimulatedPicture picture;
};

struct SimulatedDisplays {
    std::vector<SimulatedMonitor> monitors;  // the first schema only
    std::optional<SimulatedCursor> cursor;
    std::optional<SimulatedCcd> ccd;
    std::optional<SimulatedCcd> pendingCcd;
    std::optional<SimulatedCcd> departedCcd;
    SimulatedDisplayFaults faults;
    // The second schema (schema 2; then `ccd` holds the paths and modes).
    int schema = 1;
    std::vector<SimulatedAdapter> adapters;
    std::vector<SimulatedSource> sources;
    std::vector<SimulatedTarget> targets;
};

inline constexpr std::int32_t kSimulatedCursorSize = 32;

// Whether the desktop is kept in the second schema's tables.
inline bool isSimulatedWorldTables(const SimulatedDisplays& displays) { return displays.schema == 2; }

// $ROOT/machine/displays.json
std::filesystem::path simulatedDisplaysPath();

// The desktop in the file's text. Throws std::runtime_error "Invalid simulated displays" for
// text that does not have the shape above.
SimulatedDisplays parseSimulatedDisplays(std::string_view text);
// The file's text (compact JSON); throws std::runtime_error "Invalid simulated displays" when
// the desktop breaks the rules above.
std::string formatSimulatedDisplays(const SimulatedDisplays& displays);

// Reads the file. Throws std::runtime_error when it is missing, unreadable or invalid.
SimulatedDisplays readSimulatedDisplays();
// Replaces the file atomically, creating machine/ when needed. Throws std::runtime_error.
void writeSimulatedDisplays(const SimulatedDisplays& displays);

// Runs `change` on the file's desktop under machine/displays.lock and writes the result back when
// it returns true, so that the read-modify-write steps of several processes never interleave.
void changeSimulatedDisplays(const std::function<bool(SimulatedDisplays&)>& change);

// The call kinds of the "errors" fault, and taking (using up) the code set for one.
bool isSimulatedDisplayCallKind(std::string_view kind);
std::optional<std::uint32_t> takeSimulatedDisplayError(SimulatedDisplays& displays, std::string_view kind);

// Mask and colour lengths a cursor shape of this kind and size must have.
std::size_t simulatedCursorMaskBytes(SimulatedCursorKind kind, std::uint16_t width,
                                     std::uint16_t height);
std::size_t simulatedCursorColorBytes(SimulatedCursorKind kind, std::uint16_t width,
                                      std::uint16_t height);

}  // namespace host
