// The Linux build's desktop: the monitors, pictures and cursor of the simulated machine
// ($ROOT/machine/displays.json, foundation/platform/linux/machine/simulated_displays.h)
// captured the way Windows would capture them. Each monitor is a capture session that delivers a
// new frame whenever its picture changes (a moving pattern every frame of its refresh rate on the
// frame clock); GDI
// stretches the virtual screen with the area-averaging scaler; the cursor is drawn as DrawIconEx
// draws it (alpha blending, or AND then XOR masks); the Direct3D device is the CPU emulation of
// the GPU converter. The file is read again whenever it changes, so tests move and resize
// monitors between frames by rewriting it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/platform/linux/machine/simulated_displays.h"
#include "media/capture/desktop/capture_platform.h"

namespace host {

// The current desktop; throws when it cannot be read.
using SimulatedDisplaysSource = std::function<SimulatedDisplays()>;
// Microseconds of the frame clock.
using SimulatedFrameClock = std::function<std::uint64_t()>;

// displays.json, read again when its modification time, size or inode changes.
SimulatedDisplaysSource simulatedDisplaysFile();
SimulatedFrameClock steadyFrameClock();

std::shared_ptr<DesktopPlatform> makeSimulatedDesktop(SimulatedDisplaysSource source, SimulatedFrameClock clock,
                                                      BgraRowPairConverter rowConverter = nullptr);

// Renders a monitor's picture for frame clock value nowUs into width x height BGRA pixels.
// Throws std::runtime_error "Cannot read the simulated picture" for a PNG that cannot be read.
void renderSimulatedPicture(const SimulatedMonitor& monitor, std::uint64_t nowUs, std::uint8_t* target,
                            std::int64_t pitch);

// Draws a simulated cursor as DrawIconEx (DI_NORMAL) would: stretched to width x height with its
// top-left pixel at (x, y), clipped to the surface.
void drawSimulatedCursor(const SimulatedCursorShape& shape, std::uint8_t* target, std::int32_t targetWidth,
                         std::int32_t targetHeight, std::int32_t x, std::int32_t y, std::int32_t width,
                         std::int32_t height);

}  // namespace host
