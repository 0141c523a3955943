// The settings RPC: the one interface of the outside settings program. One JSON request from
// standard input (at most 8192 bytes), one reply line, exit code 0 or 1. Reading actions run for
// anyone; every change needs the local Administrators group. This file owns the framing, the
// dispatch, the administrator gate, the reply forms and the wiping of the request's secrets;
// the work itself belongs to the called subsystems, reached through SettingsRpcAccess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/json.h"

namespace host {

inline constexpr std::size_t kSettingsRequestMaxBytes = 8192;

inline constexpr char kSettingsRequestTooLarge[] = "설정 요청이 너무 큽니다.";
// The answers to a request that is not JSON and to one beyond the parser's bounds.
inline constexpr char kSettingsRequestNotJson[] = "Invalid control JSON";
inline constexpr char kSettingsRequestBeyondBounds[] = "Control JSON exceeds bounds";
inline constexpr char kSettingsAdministratorRequired[] = "관리자 권한으로 설정을 열어 변경해주세요.";
inline constexpr char kSettingsUnsupportedRequest[] = "지원하지 않는 설정 요청입니다.";
inline constexpr char kSettingsUnsupportedServiceCommand[] = "지원하지 않는 서비스 동작입니다.";
inline constexpr char kSettingsDisplayRecoveryIncomplete[] =
    "가상 화면 복구를 완료하지 못했습니다. Proxmox 콘솔에서 호스트 설정을 열어 상태를 확인하세요.";
inline constexpr char kSettingsProgramUntrusted[] = "설치된 호스트 설정 앱에서 관리자 설정을 열어주세요.";
inline constexpr char kSettingsElevationCancelled[] = "관리자 승인이 취소됐습니다.";

// One run of the display helper program.
struct DisplayHelperRun {
    std::string json;  // its JSON answer as printed
    std::uint32_t exitCode = 0;
    bool timedOut = false;
};

struct ConsoleTransferOutcome {
    bool requested = false;
    bool completed = false;
};

// The called operations. Each throws its own failure (a std::exception whose text is the
// reply's "error"); texts are JSON texts as the callee writes them.
struct SettingsRpcAccess {
    std::function<bool()> isAdministrator;
    std::function<std::string()> logs;                                // events array
    std::function<std::string()> status;                              // status object
    std::function<std::string(const std::string&)> autologonStatus;  // whole reply
    std::function<std::string(const std::string&, const Json&)> autologonAction;  // whole reply
    std::function<std::string()> encoderSettings;                     // settings object
    std::function<std::string(const Json&)> applyEncoderSettings;     // settings object
    std::function<std::string(const std::string& origin, const std::string& consentOrigin)> testBroker;  // version
    std::function<void()> elevate;
    std::function<bool(const std::string& origin, const std::string& consentOrigin)> requestConnection;
    std::function<void()> cancelConnection;
    // Asks the host service to reload what was just stored; a service that does not run loads
    // it as it starts, so only a running service's refusal is a failure.
    std::function<void()> requestServiceReload;
    // Control 129 to the host service; false when it could not be delivered.
    std::function<bool()> requestCapabilitiesRefresh;
    // Validates and stores; the refresh is asked here afterwards.
    std::function<void(const Json& request, const std::string& password, const std::string& confirmation)>
        saveRdpCredentials;
    std::function<void()> clearRdpCredentials;
    std::function<std::string(const Json&)> accountPasswordState;
    std::function<std::string(const Json&)> setAccountPassword;
    std::function<ConsoleTransferOutcome(std::uint32_t source, std::uint32_t console)> consoleTransfer;
    std::function<std::string(const Json&)> resetNativeRecovery;
    std::function<std::string(bool confirmed)> installWinfsp;
    std::function<std::string(const std::vector<std::u16string>& ids)> cleanDisplayAdapters;
    std::function<std::string(bool confirmed)> replaceUsbController;
    std::function<std::string()> startPrintSpooler;
    std::function<DisplayHelperRun(const std::string& operation, std::uint32_t timeoutMs)> runDisplayHelper;
    std::function<DisplayHelperRun()> displayRepairPlan;
    std::function<DisplayHelperRun(const std::string& planId)> repairDisplay;
    std::function<void(bool stop)> startOrStopService;
    std::function<void()> prepareVirtualDisplay;
};

SettingsRpcAccess platformSettingsRpcAccess();

struct SettingsRpcReply {
    std::string line;  // the reply object and "\n"
    int exitCode = 1;
};

// Serves one request text. The text is overwritten with zeros once parsed (also when the parse
// fails), every string of the parsed request before it is released.
SettingsRpcReply serveSettingsRequest(const SettingsRpcAccess& access, std::string& text);

// The request as read: the bytes up to end of input, refused once an 8193rd byte arrives.
// readSome fills at most `capacity` bytes and answers how many (0 at the end or on a failure).
// On refusal the bytes read so far are zeroed. The buffer never grows past its first block.
struct SettingsRequestRead {
    std::string text;
    bool tooLarge = false;
};
SettingsRequestRead readSettingsRequest(const std::function<std::size_t(char* buffer, std::size_t capacity)>& readSome);

// The failure reply's line.
std::string settingsFailureLine(std::string_view message);

// {"ok":true,"<name>":<result>,"capabilitiesRefreshRequested":<flag>}: the refresh is asked only
// when the result's "error" is empty.
std::string capabilityRefreshReply(const SettingsRpcAccess& access, const std::string& name, const std::string& result);

// Whether a run of "viewport-recover" completed: in time, exit code 0, "recovered" and
// "rollbackSucceeded" true and "configurationPending" false.
bool displayRecoveryCompleted(const DisplayHelperRun& run);

}  // namespace host
