#include "drive/helpers/webclient_service.h"

#include <algorithm>
#include <exception>

#include "drive/helpers/user_helper.h"

namespace host::drive {
namespace {

struct Limit {
    const char16_t* name;
    std::uint32_t wanted;
};
constexpr Limit kLimits[] = {{u"FileSizeLimitInBytes", 0xFFFFFFFFu}, {u"FileAttributesLimitInBytes", 10000000u}};

}  // namespace

WindowsWebClient::WindowsWebClient() : WindowsWebClient(platformWebClientAccess()) {}
WindowsWebClient::WindowsWebClient(WebClientAccess access) : a_(std::move(access)) {}

std::uint32_t WindowsWebClient::serviceState() { return a_.serviceState(); }

bool WindowsWebClient::ensureLimits() {
    bool written = false;
    for (const Limit& limit : kLimits) {
        const std::optional<std::uint32_t> value = a_.readLimit(limit.name);
        if (value && *value >= limit.wanted) continue;
        written = a_.writeLimit(limit.name, limit.wanted) || written;
    }
    return written;
}

bool WindowsWebClient::restartNeeded() {
    const std::optional<std::uint64_t> written = a_.parametersWritten();
    if (!written) return false;
    const std::uint32_t pid = a_.processId();
    if (pid == 0) return false;
    const std::optional<std::uint64_t> created = a_.processCreated(pid);
    if (!created || *created == 0) return false;
    const std::uint64_t started = std::max(*created, a_.startRecord().value_or(0));
    return *written > started;
}

bool WindowsWebClient::hasRemoteTcp() {
    const std::uint32_t pid = a_.processId();
    if (pid == 0) return false;
    const std::optional<std::vector<TcpRow>> rows = a_.tcpRows();
    if (!rows) return true;
    for (const TcpRow& row : *rows) {
        if (row.processId == pid && row.established && !row.loopback) return true;
    }
    return false;
}

bool WindowsWebClient::inUse() {
    if (hasRemoteTcp()) return true;
    const auto sessions = a_.sessions();
    if (!sessions) return true;
    for (const auto& [id, interactive] : *sessions) {
        if (id == 0 || !interactive) continue;
        try {
            const Json answer = a_.connections(id);
            const Json& foreign = jsonMember(&answer, "foreign");
            const Json& unknown = jsonMember(&answer, "unknown");
            const bool clear = foreign.isNumber() && std::get<double>(foreign) <= 0 && unknown.isBool() &&
                               !std::get<bool>(unknown);
            if (!clear) return true;
        } catch (const std::exception& e) {
            if (std::string(e.what()) != "no_interactive_session") return true;
        }
    }
    return false;
}

bool WindowsWebClient::waitState(std::uint32_t wanted) {
    for (int step = 0; step < kWebClientWaitSteps; ++step) {
        if (a_.serviceState() == wanted) return true;
        a_.sleep(kWebClientWaitStepMs);
    }
    return a_.serviceState() == wanted;
}

bool WindowsWebClient::waitRunning() { return waitState(3); }

// A start takes every parameter written before it, whatever the clock said then: dated by the
// clock alone, a write from before the clock was set back would look newer than every later
// start and cost a restart at each mount until the clock caught up.
void WindowsWebClient::recordStart() {
    a_.writeStartRecord(std::max(a_.now(), a_.parametersWritten().value_or(0)));
}

bool WindowsWebClient::start() {
    if (!a_.control(true) || !waitState(3)) return false;
    recordStart();
    return true;
}

bool WindowsWebClient::restart() {
    if (!a_.control(false) || !waitState(2) || !a_.control(true) || !waitState(3)) return false;
    recordStart();
    return true;
}

}  // namespace host::drive
