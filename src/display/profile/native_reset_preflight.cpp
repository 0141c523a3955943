/*
 * Runs the gates of a reset in a fixed order, appending a step for each one reached and returning
 * at the first failure. Only when they have all passed does it call commit, whose steps join the
 * same list. The final answer depends on that whole list, so steps the caller added beforehand
 * count too.
 */
#include "display/profile/native_reset_preflight.h"

namespace host {

bool sessionsStep(const NativeResetAccess& access, std::vector<NativeResetStep>& steps) {
    std::string state = access.sessionState();
    if (state.empty()) state = "idle";
    // Must be computed before the next line moves the state text into the step.
    const bool ok = state == "idle";
    steps.push_back({"sessions", std::move(state), ok});
    return ok;
}

bool nativeResetPreflight(const Json& request, const NativeResetAccess& access, std::vector<NativeResetStep>& steps,
                          std::uint64_t& moved) {
    // Cleared first so that every refusal before commit reports zero.
    moved = 0;
    const Json& type = jsonMember(&request, "type");
    const Json& protocol = jsonMember(&request, "protocol");
    const Json& confirmed = jsonMember(&request, "confirmed");
    if (!type.isString() || std::get<std::string>(type) != "native.reset.request" || !protocol.isNumber() ||
        std::get<double>(protocol) != 1 || !confirmed.isBool() || !std::get<bool>(confirmed)) {
        steps.push_back({"confirm", "confirmation_required", false});
        return false;
    }
    // Checked up front because calling an empty std::function throws, and a refusal here has to be
    // a step.
    if (!access.sessionState || !access.preflight || !access.console || !access.commit) {
        steps.push_back({"service", "protocol", false});
        return false;
    }
    if (!sessionsStep(access, steps)) return false;
    const NativeResetPreflight pre = access.preflight();
    steps.push_back({"pending", pre.pendingHold, pre.pendingHold == "none"});
    if (pre.pendingHold != "none") return false;
    steps.push_back({"sdk", pre.sdk, pre.sdk == "absent"});
    if (pre.sdk != "absent") return false;
    const std::optional<NativeResetConsoleResult> console = access.console();
    if (!console) {
        steps.push_back({"console", "protocol", false});
        return false;
    }
    steps.push_back({"console", console->code, console->ok});
    if (!console->ok) return false;
    // A session that started while the console was being checked still stops the reset.
    if (!sessionsStep(access, steps)) return false;
    NativeResetCommit commit = access.commit();
    moved = commit.moved;
    // Steps and count are taken over before "ready" is examined, so an unfinished commit still
    // reports what it did.
    steps.insert(steps.end(), commit.steps.begin(), commit.steps.end());
    if (!commit.ready) return false;
    for (const NativeResetStep& s : steps)
        if (!s.ok) return false;
    return true;
}

// The reply always carries a "moved" of 0.
void failWithStep(std::vector<NativeResetStep>& steps, std::string& out, const std::string& name,
                  const std::string& code) {
    steps.push_back({name, code, false});
    out = nativeResetResultJson(false, steps, 0);
}

}  // namespace host
