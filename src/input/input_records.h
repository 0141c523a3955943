// The Windows input records the remote input produces, as portable mirrors: one INPUT record
// (keyboard or mouse) for SendInput and one POINTER_TOUCH_INFO for InjectTouchInput. The logic
// builds these; the Windows binding copies them field by field into the real structures, and the
// Linux binding records them as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace host {

// A Windows RECT: right and bottom exclusive.
struct InputRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int64_t width() const { return std::int64_t{right} - left; }
    std::int64_t height() const { return std::int64_t{bottom} - top; }
    friend bool operator==(const InputRect&, const InputRect&) = default;
};

inline constexpr std::uint32_t kInputMouse = 0;     // INPUT_MOUSE
inline constexpr std::uint32_t kInputKeyboard = 1;  // INPUT_KEYBOARD

inline constexpr std::uint32_t kKeyExtended = 0x0001;  // KEYEVENTF_EXTENDEDKEY
inline constexpr std::uint32_t kKeyUp = 0x0002;        // KEYEVENTF_KEYUP
inline constexpr std::uint32_t kKeyUnicode = 0x0004;   // KEYEVENTF_UNICODE
inline constexpr std::uint32_t kKeyScanCode = 0x0008;  // KEYEVENTF_SCANCODE

inline constexpr std::uint32_t kMouseMove = 0x0001;         // MOUSEEVENTF_MOVE
inline constexpr std::uint32_t kMouseWheel = 0x0800;        // MOUSEEVENTF_WHEEL
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;  // MOUSEEVENTF_VIRTUALDESK
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;     // MOUSEEVENTF_ABSOLUTE

// One INPUT record; time and dwExtraInfo are always 0. mouseData is the DWORD of MOUSEINPUT,
// held signed because a wheel delta is passed through as sent.
struct InputRecord {
    std::uint32_t type = kInputMouse;
    // INPUT_MOUSE
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::int32_t mouseData = 0;
    // INPUT_KEYBOARD
    std::uint16_t wVk = 0;
    std::uint16_t wScan = 0;
    // dwFlags of whichever member the type names.
    std::uint32_t dwFlags = 0;
    friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

inline constexpr std::uint32_t kPointerTouch = 2;  // PT_TOUCH

inline constexpr std::uint32_t kPointerDown = 0x10006;      // DOWN | INRANGE | INCONTACT
inline constexpr std::uint32_t kPointerUpdate = 0x20006;    // UPDATE | INRANGE | INCONTACT
inline constexpr std::uint32_t kPointerUp = 0x40000;        // UP
inline constexpr std::uint32_t kPointerCanceled = 0x48000;  // UP | CANCELED

inline constexpr std::uint32_t kTouchMaskContactArea = 1;  // TOUCH_MASK_CONTACTAREA
inline constexpr std::uint32_t kTouchMaskPressure = 4;     // TOUCH_MASK_PRESSURE

// One POINTER_TOUCH_INFO: pointerType PT_TOUCH; every field not named here is 0 (frame id, time,
// source device, window, raw and HIMETRIC locations, orientation, touchFlags).
struct TouchRecord {
    std::uint32_t pointerId = 0;
    std::uint32_t pointerFlags = 0;
    std::int32_t x = 0;  // ptPixelLocation
    std::int32_t y = 0;
    std::uint32_t touchMask = 0;
    InputRect contact;  // rcContact, with TOUCH_MASK_CONTACTAREA
    std::uint32_t pressure = 0;
    friend bool operator==(const TouchRecord&, const TouchRecord&) = default;
};

// Injects one INPUT record: SendInput's answer (1 is success, anything else failure).
using InputInjector = std::function<unsigned(const InputRecord&)>;

// The Windows touch injection: InitializeTouchInjection(10, TOUCH_FEEDBACK_DEFAULT), and
// InjectTouchInput with the records, answering 0 or the Windows error (87 for none or more than 10).
struct TouchInjectionBackend {
    std::function<bool()> initialise;
    std::function<std::uint32_t(const std::vector<TouchRecord>&)> inject;
};

// Everything the remote input asks of the platform (the standard wiring).
struct InputAccess {
    InputInjector sendInput;
    // MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX).
    std::function<std::uint32_t(std::uint32_t vk)> mapVirtualKey;
    // The virtual screen {x, y, x + cx, y + cy} (all zero when that overflows).
    std::function<InputRect()> virtualScreen;
    TouchInjectionBackend touch;
};

// The binding of this build: SendInput and friends on Windows, the simulated machine's recording
// injector (machine/input.jsonl) on Linux.
InputAccess platformInputAccess();

}  // namespace host
