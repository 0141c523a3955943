#include "broker/requests/power_requests.h"

#include <algorithm>

#include "foundation/events/event_log.h"
#include "foundation/time/clocks.h"

namespace host {
namespace {

const char* optionalBool(const std::optional<bool>& value) {
    if (!value) return "null";
    return *value ? "true" : "false";
}

}  // namespace

PowerResult powerResultCode(std::uint32_t windowsError) {
    switch (windowsError) {
        case 0:
            return {"", 0};
        case 1115:  // ERROR_SHUTDOWN_IN_PROGRESS
        case 1190:  // ERROR_SHUTDOWN_IS_SCHEDULED
            return {"shutdown_in_progress", 2};
        case 5:     // ERROR_ACCESS_DENIED
        case 1300:  // ERROR_NOT_ALL_ASSIGNED
        case 1314:  // ERROR_PRIVILEGE_NOT_HELD
            return {"privilege_unavailable", 3};
        case 1191:  // ERROR_SHUTDOWN_USERS_LOGGED_ON
            return {"other_users_signed_in", 4};
        case 1271:  // ERROR_MACHINE_LOCKED
            return {"machine_locked", 5};
        default:
            return {"shutdown_failed", 6};
    }
}

std::string powerHelloText(const std::vector<WakeAdapter>* adapters) {
    std::string text = "{\"type\":\"host.power.hello\",\"protocol\":\"";
    text += kPowerProtocol;
    text += "\",\"actions\":[\"shutdown\",\"reboot\"]";
    if (adapters != nullptr) {
        text += ",\"wake\":[";
        const std::size_t count = std::min(adapters->size(), kPowerHelloMaxAdapters);
        for (std::size_t i = 0; i < count; ++i) {
            const WakeAdapter& a = (*adapters)[i];
            if (i > 0) text += ',';
            text += "{\"mac\":" + jsonQuote(a.mac) + ",\"wakeEnabled\":" + optionalBool(a.wakeEnabled) +
                    ",\"magicPacket\":" + optionalBool(a.magicPacket) + "}";
        }
        text += ']';
    }
    text += '}';
    return text;
}

std::string powerResultText(std::string_view requestId, const PowerResult& result) {
    const bool accepted = result.code[0] == '\0';
    return "{\"type\":\"host.power.result\",\"requestId\":" + jsonQuote(requestId) + ",\"state\":\"" +
           (accepted ? "accepted" : "refused") + "\",\"code\":" + jsonQuote(result.code) + "}";
}

bool isPowerRequestId(std::string_view text) {
    return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
           });
}

PowerController::PowerController(HostPowerEnvironment environment, std::function<void(std::string)> send,
                                 EventSink events)
    : environment_(std::move(environment)), send_(std::move(send)), events_(std::move(events)) {
    if (!events_) {
        events_ = [](std::uint32_t stage, std::uint32_t error, bool ok) {
            appendOperationalEvent("hostAction", {{"action", kPowerEventAction},
                                                  {"stage", stage},
                                                  {"error", error},
                                                  {"ok", ok ? 1u : 0u}});
        };
    }
}

std::string PowerController::hello() {
    std::vector<WakeAdapter> adapters;
    bool listed = false;
    if (environment_.wakeAdapters) {
        try {
            adapters = environment_.wakeAdapters();
            listed = true;
        } catch (...) {
        }
    }
    return powerHelloText(listed ? &adapters : nullptr);
}

void PowerController::request(const Json& message) {
    const std::string requestId = jsonString(&jsonMember(&message, "requestId"));
    const std::string action = jsonString(&jsonMember(&message, "action"));
    if (!isPowerRequestId(requestId)) return;
    const bool reboot = action == "reboot";
    PowerResult result{"invalid_request", 1};
    bool retried = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto earlier = std::find_if(answered_.begin(), answered_.end(), [&](const Answered& a) {
            return a.requestId == requestId && a.action == action;
        });
        if (earlier != answered_.end()) {
            result = earlier->result;
            retried = true;
        } else {
            if (reboot || action == "shutdown") result = startShutdown(reboot);
            if (answered_.size() >= kPowerRequestsRemembered) answered_.pop_front();
            answered_.push_back({requestId, action, result});
        }
    }
    if (!retried) {
        try {
            events_(reboot ? 1 : 2, result.number, result.number == 0);
        } catch (...) {
        }
    }
    try {
        send_(powerResultText(requestId, result));
    } catch (...) {
    }
}

PowerResult PowerController::startShutdown(bool reboot) {
    const std::int64_t now = environment_.steadyMs ? environment_.steadyMs() : steadyMilliseconds();
    if (shutdownStartedMs_ &&
        now - *shutdownStartedMs_ >= std::int64_t{kPowerShutdownGraceSeconds} * 1000 + kPowerShutdownMarkMarginMs) {
        shutdownStartedMs_.reset();
    }
    if (shutdownStartedMs_) return {"shutdown_in_progress", 2};
    PowerResult result{"shutdown_failed", 6};
    try {
        result = powerResultCode(environment_.shutdown ? environment_.shutdown(reboot) : kPowerNoShutdownError);
    } catch (...) {
    }
    if (result.number == 0) shutdownStartedMs_ = now;
    return result;
}

}  // namespace host
