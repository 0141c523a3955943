// SendInput, MapVirtualKeyW, the virtual screen metrics and the touch injection of user32. The
// touch functions are looked up at run time: a user32 without them (before Windows 8, or Wine)
// must not keep the program from starting; touch then fails to initialise.
#include <windows.h>

#include <cstddef>

#include "input/input_records.h"

namespace host {

namespace {

static_assert(sizeof(INPUT) == 40, "SendInput takes 40-byte INPUT records on x64");
static_assert(offsetof(INPUT, mi) == 8 && offsetof(MOUSEINPUT, dwFlags) == 12 && offsetof(KEYBDINPUT, dwFlags) == 4);
static_assert(sizeof(POINTER_TOUCH_INFO) == 144, "InjectTouchInput takes 144-byte POINTER_TOUCH_INFO records on x64");
static_assert(offsetof(POINTER_TOUCH_INFO, touchMask) == 100 && offsetof(POINTER_TOUCH_INFO, pressure) == 140);
static_assert(INPUT_MOUSE == kInputMouse && INPUT_KEYBOARD == kInputKeyboard && PT_TOUCH == kPointerTouch);
static_assert(KEYEVENTF_EXTENDEDKEY == kKeyExtended && KEYEVENTF_KEYUP == kKeyUp && KEYEVENTF_UNICODE == kKeyUnicode &&
              KEYEVENTF_SCANCODE == kKeyScanCode);
static_assert(MOUSEEVENTF_MOVE == kMouseMove && MOUSEEVENTF_WHEEL == kMouseWheel &&
              MOUSEEVENTF_VIRTUALDESK == kMouseVirtualDesk && MOUSEEVENTF_ABSOLUTE == kMouseAbsolute);
static_assert((POINTER_FLAG_DOWN | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT) == kPointerDown &&
              (POINTER_FLAG_UPDATE | POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT) == kPointerUpdate &&
              POINTER_FLAG_UP == kPointerUp && (POINTER_FLAG_UP | POINTER_FLAG_CANCELED) == kPointerCanceled);
static_assert(TOUCH_MASK_CONTACTAREA == kTouchMaskContactArea && TOUCH_MASK_PRESSURE == kTouchMaskPressure);

using InitializeTouchInjectionFn = BOOL(WINAPI*)(UINT32, DWORD);
using InjectTouchInputFn = BOOL(WINAPI*)(UINT32, const POINTER_TOUCH_INFO*);

template <typename F>
F user32Function(const char* name) {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

unsigned sendInput(const InputRecord& record) {
    INPUT input{};
    input.type = record.type;
    if (record.type == kInputKeyboard) {
        input.ki.wVk = record.wVk;
        input.ki.wScan = record.wScan;
        input.ki.dwFlags = record.dwFlags;
    } else {
        input.mi.dx = record.dx;
        input.mi.dy = record.dy;
        input.mi.mouseData = static_cast<DWORD>(record.mouseData);
        input.mi.dwFlags = record.dwFlags;
    }
    return SendInput(1, &input, sizeof(INPUT));
}

InputRect virtualScreen() {
    const long long x = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const long long y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const long long cx = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const long long cy = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (x + cx > 2147483647LL || y + cy > 2147483647LL) return {};
    return InputRect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(x + cx),
                     static_cast<std::int32_t>(y + cy)};
}

bool initialiseTouch() {
    static const auto initialize = user32Function<InitializeTouchInjectionFn>("InitializeTouchInjection");
    return initialize && initialize(10, TOUCH_FEEDBACK_DEFAULT) != FALSE;
}

std::uint32_t injectTouch(const std::vector<TouchRecord>& records) {
    if (records.empty() || records.size() > 10) return ERROR_INVALID_PARAMETER;
    static const auto inject = user32Function<InjectTouchInputFn>("InjectTouchInput");
    if (!inject) return ERROR_CALL_NOT_IMPLEMENTED;
    POINTER_TOUCH_INFO infos[10]{};
    for (std::size_t i = 0; i < records.size(); ++i) {
        const TouchRecord& r = records[i];
        POINTER_TOUCH_INFO& info = infos[i];
        info.pointerInfo.pointerType = PT_TOUCH;
        info.pointerInfo.pointerId = r.pointerId;
        info.pointerInfo.pointerFlags = r.pointerFlags;
        info.pointerInfo.ptPixelLocation.x = r.x;
        info.pointerInfo.ptPixelLocation.y = r.y;
        info.touchFlags = TOUCH_FLAG_NONE;
        info.touchMask = r.touchMask;
        info.rcContact = RECT{r.contact.left, r.contact.top, r.contact.right, r.contact.bottom};
        info.pressure = r.pressure;
    }
    if (inject(static_cast<UINT32>(records.size()), infos)) return 0;
    return GetLastError();
}

}  // namespace

InputAccess platformInputAccess() {
    InputAccess access;
    access.sendInput = sendInput;
    access.mapVirtualKey = [](std::uint32_t vk) -> std::uint32_t { return MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX); };
    access.virtualScreen = virtualScreen;
    access.touch.initialise = initialiseTouch;
    access.touch.inject = injectTouch;
    return access;
}

}  // namespace host
