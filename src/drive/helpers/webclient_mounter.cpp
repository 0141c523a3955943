#include "drive/helpers/webclient_mounter.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "drive/drive_names.h"
#include "drive/drive_open.h"
#include "drive/helpers/drive_mount.h"
#include "drive/helpers/user_helper.h"
#include "foundation/events/event_log.h"

namespace host::drive {

WebClientPreparation prepareWebClient(WebClientSystem& webClient) {
    WebClientPreparation p;
    const auto unavailable = [&p] {
        p.error = "drive_webclient_unavailable";
        p.stage = 7;
        return p;
    };
    const std::uint32_t state = webClient.serviceState();
    if (state == 0 || state == 1) return unavailable();
    const bool changed = webClient.ensureLimits();
    if (state == 2) {
        if (!webClient.start()) return unavailable();
        p.started = true;
        p.stage = 6;
        return p;
    }
    if (state == 4 && !webClient.waitRunning()) return unavailable();
    if (!changed && !webClient.restartNeeded()) return p;
    if (webClient.inUse()) {
        p.oldLimit = true;
        p.stage = 10;
        return p;
    }
    if (webClient.restart()) {
        p.restarted = true;
        p.stage = 9;
        return p;
    }
    if (webClient.serviceState() == 3 || webClient.waitRunning()) {
        p.oldLimit = true;
        p.stage = 11;
        return p;
    }
    return unavailable();
}

MountHelperRun platformMountHelperRun() {
    return [](std::uint32_t session, const std::string& request, std::uint32_t timeoutMs) {
        return launchUserHelperProcess(session, request, timeoutMs, u"--drive-mount");
    };
}

std::string mapRequestText(std::uint16_t port, const std::vector<MountShare>& shares) {
    std::string text = "{\"op\":\"map\",\"port\":" + std::to_string(port) + ",\"shares\":[";
    for (std::size_t i = 0; i < shares.size(); ++i) {
        if (i > 0) text += ',';
        text += "{\"token\":" + jsonQuote(shares[i].token) + ",\"label\":" + jsonQuote(shares[i].label) + "}";
    }
    return text + "]}";
}

std::string openRequestText(std::uint16_t port, const std::string& token) {
    return "{\"op\":\"open\",\"port\":" + std::to_string(port) + ",\"token\":" + jsonQuote(token) + "}";
}

std::string unmapRequestText(const std::vector<std::string>& tokens) {
    std::string text = "{\"op\":\"unmap\",\"tokens\":[";
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) text += ',';
        text += jsonQuote(tokens[i]);
    }
    return text + "]}";
}

WindowsMounter::WindowsMounter(std::unique_ptr<WebClientSystem> webClient, MountHelperRun run,
                               std::function<void(std::uint32_t, bool)> logPrepare,
                               std::function<void(std::chrono::milliseconds)> pause)
    : webClient_(std::move(webClient)), run_(std::move(run)), logPrepare_(std::move(logPrepare)), pause_(std::move(pause)) {
    if (!pause_) pause_ = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
    if (!logPrepare_) {
        logPrepare_ = [](std::uint32_t stage, bool ok) {
            appendOperationalEvent("hostAction", {{"action", 247}, {"stage", stage}, {"ok", ok ? 1u : 0u}});
        };
    }
}

std::string WindowsMounter::prepare() {
    const WebClientPreparation p = prepareWebClient(*webClient_);
    oldLimit_ = p.oldLimit;
    logPrepare_(p.stage, p.error.empty() && !p.oldLimit);
    return p.error;
}

bool WindowsMounter::sweep(std::uint32_t windowsSession) {
    try {
        const Json answer = run_(windowsSession, "{\"op\":\"sweep\"}", kMountHelperSweepTimeoutMs);
        const Json& left = jsonMember(&answer, "left");
        return left.isArray() && std::get<JsonArray>(left).empty();
    } catch (const std::exception& e) {
        // Without a user in the session, its drives went with the logon.
        return std::string(e.what()) == "no_interactive_session";
    }
}

std::vector<MountOutcome> WindowsMounter::map(std::uint32_t windowsSession, std::uint16_t port,
                                              const std::vector<MountShare>& shares) {
    std::vector<MountOutcome> outcomes;
    for (const MountShare& share : shares) outcomes.push_back({share.token, "", "drive_map_failed", 0});
    Json answer;
    try {
        answer = run_(windowsSession, mapRequestText(port, shares), kMountHelperMapTimeoutMs);
    } catch (const std::exception& e) {
        const std::string code = std::string(e.what()) == "no_interactive_session" ? "no_interactive_session"
                                                                                    : "drive_map_failed";
        for (MountOutcome& outcome : outcomes) outcome.error = code;
        // The helper may have mapped some shares before it failed or was ended.
        if (code != "no_interactive_session") {
            std::vector<std::string> tokens;
            for (const MountShare& share : shares) tokens.push_back(share.token);
            unmap(windowsSession, tokens);
        }
        return outcomes;
    }
    const Json& results = jsonMember(&answer, "results");
    if (!results.isArray()) {
        std::vector<std::string> tokens;
        for (const MountShare& share : shares) tokens.push_back(share.token);
        unmap(windowsSession, tokens);
        return outcomes;
    }
    for (MountOutcome& outcome : outcomes) {
        for (const Json& element : std::get<JsonArray>(results)) {
            const Json& token = jsonMember(&element, "token");
            if (!token.isString() || std::get<std::string>(token) != outcome.token) continue;
            const std::string letter = jsonString(&jsonMember(&element, "letter"));
            const std::string error = jsonString(&jsonMember(&element, "error"));
            if (letter.size() == 1 && letter[0] >= 'D' && letter[0] <= 'Z') {
                outcome.letter = letter;
                outcome.error.clear();
            } else {
                outcome.letter.clear();
                outcome.error = error == "drive_letter_unavailable" ? error : "drive_map_failed";
            }
            const Json& win32 = jsonMember(&element, "win32");
            if (win32.isNumber()) {
                const double value = std::get<double>(win32);
                if (std::isfinite(value) && value > 0 && value < 4294967295.0) {
                    outcome.code = static_cast<std::uint32_t>(value);
                }
            }
        }
    }
    return outcomes;
}

std::string WindowsMounter::open(std::uint32_t windowsSession, std::uint16_t port, const std::string& token) {
    if (!isShareToken(token) || port < 1024) return "drive_share_unknown";
    try {
        const Json answer = run_(windowsSession, openRequestText(port, token), kMountHelperOpenTimeoutMs);
        if (!answer.isObject() || std::get<JsonObject>(answer).size() != 1) return "drive_open_unknown";
        const Json& error = jsonMember(&answer, "error");
        if (!error.isString()) return "drive_open_unknown";
        const std::string& code = std::get<std::string>(error);
        return code.empty() || isOpenErrorCode(code) ? code : "drive_open_unknown";
    } catch (const std::exception& e) {
        return std::string(e.what()) == "no_interactive_session" ? "no_interactive_session" : "drive_open_unknown";
    }
}

std::vector<std::string> tokensLeftAfter(const Json& answer, const std::vector<std::string>& asked) {
    const Json& left = jsonMember(&answer, "left");
    if (!left.isArray()) return asked;
    std::vector<std::string> still;
    for (const std::string& token : asked) {
        for (const Json& entry : std::get<JsonArray>(left)) {
            if (entry.isString() && std::get<std::string>(entry) == token) {
                still.push_back(token);
                break;
            }
        }
    }
    return still;
}

std::vector<std::string> WindowsMounter::unmap(std::uint32_t windowsSession, const std::vector<std::string>& tokens) {
    std::vector<std::string> left;
    for (std::size_t at = 0; at < tokens.size(); at += kMountMaxShares) {
        const auto end = tokens.begin() + static_cast<std::ptrdiff_t>(std::min(tokens.size(), at + kMountMaxShares));
        const std::vector<std::string> batch =
            unmapBatch(windowsSession, std::vector<std::string>(tokens.begin() + static_cast<std::ptrdiff_t>(at), end));
        left.insert(left.end(), batch.begin(), batch.end());
    }
    return left;
}

std::vector<std::string> WindowsMounter::unmapBatch(std::uint32_t windowsSession, std::vector<std::string> tokens) {
    for (int attempt = 0; attempt < kMountHelperUnmapAttempts && !tokens.empty(); ++attempt) {
        if (attempt > 0) pause_(kMountHelperUnmapPause);
        try {
            tokens = tokensLeftAfter(run_(windowsSession, unmapRequestText(tokens), kMountHelperUnmapTimeoutMs), tokens);
        } catch (const std::exception& e) {
            // Without a user in the session, its drives went with the logon; any other failure
            // leaves them all as they were, and the next run tries again.
            if (std::string(e.what()) == "no_interactive_session") return {};
        }
    }
    return tokens;
}

}  // namespace host::drive
