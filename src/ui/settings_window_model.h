// The host settings window apart from its controls: which inputs are enabled, what each command
// does, what a background task's result changes, whether the window may close, and the layout at
// any scale. The window thread owns the model; a task's result comes back through taskDone on
// that thread (WM_APP + 32 in the Windows window).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

inline constexpr char16_t kSettingsWindowClass[] = u"ZorvaneHostSettings020";
inline constexpr std::uint32_t kSettingsTaskMessage = 0x8020;  // WM_APP + 32

enum SettingsCommand : std::uint32_t {
    kSettingsTest = 101,
    kSettingsRegister = 102,
    kSettingsElevate = 103,
    kSettingsRefresh = 105,
    kSettingsStartService = 106,
    kSettingsStopService = 107,
    kSettingsDisplay = 108,
};

inline constexpr char16_t kSettingsTestStarting[] = u"HTTPS·인증서·서버 제품 정보를 확인하는 중…";
inline constexpr char16_t kSettingsTestFirst[] = u"현재 주소의 연결 테스트를 먼저 통과해주세요.";
inline constexpr char16_t kSettingsRegisterStarting[] = u"VM 등록 및 서비스 연결을 적용하는 중…";
inline constexpr char16_t kSettingsDisplayStarting[] = u"가상 모니터 두 개를 설정하는 중…";
inline constexpr char16_t kSettingsCloseWait[] = u"설정 작업이 끝난 뒤 창을 닫아주세요.";

// What the window does for a command, beyond the model's own change.
enum class SettingsAction {
    kNone,              // ignored (busy) or refused with a message
    kStartTask,         // start the background task for the command
    kRelaunchElevated,  // "--configure" with "runas"
    kRefresh,
    kServiceRequest,    // start or stop on the window thread
};

struct SettingsTaskResult {
    bool ok = false;
    std::uint32_t command = 0;
    std::u16string origin;   // the address the task worked on
    std::u16string message;
};

class SettingsWindowModel {
public:
    explicit SettingsWindowModel(bool administrator) : administrator_(administrator) {}

    // EN_CHANGE of the address edit.
    void addressEdited(const std::u16string& address);
    SettingsAction command(std::uint32_t id);
    void taskDone(const SettingsTaskResult& result);
    // False (with the wait text shown) while a task runs.
    bool mayClose();

    bool busy() const { return busy_; }
    bool inputsEnabled() const { return !busy_; }
    bool registerEnabled() const;
    const std::u16string& address() const { return address_; }
    const std::u16string& testedOrigin() const { return testedOrigin_; }
    const std::u16string& message() const { return message_; }

private:
    bool administrator_;
    bool busy_ = false;
    std::u16string address_;
    std::u16string testedOrigin_;
    std::u16string message_;
};

// Layout in 96-dpi units scaled by the window's scale, truncated as the window creates them.
struct SettingsControlBox {
    int x, y, width, height;
};
inline constexpr int kSettingsContentHeight = 805;
inline constexpr int kSettingsWindowWidth = 680;
inline constexpr int kSettingsWindowHeight = 840;
std::vector<SettingsControlBox> settingsControlBoxes(double scale);
int scaledSettingsLength(int units, double scale);
// Every box within the client width (left >= 0, right <= width + 1) and above the content's end + 1.
bool settingsLayoutFits(const std::vector<SettingsControlBox>& boxes, int clientWidth, double scale);

}  // namespace host
