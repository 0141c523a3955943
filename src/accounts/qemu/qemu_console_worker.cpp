/*
 * Hands the desktop over to the QEMU console and undoes the change when that fails. The run
 * captures the starting topology, finds the console, plans, stores a record if no usable one
 * exists, applies, and waits until the console stays ready. QemuConsoleCheck guards these steps:
 * it queries the system anew and compares it with the binding, foreign displays and stored text
 * noted at the start. Success removes the stored state; failure after an attempted change goes
 * through the roll-back. A separate exchange obtains the authority answer over a JSON message
 * channel.
 */
#include "accounts/qemu/qemu_console_worker.h"

#include <algorithm>
#include <stdexcept>

#include "accounts/qemu/qemu_console_plans.h"
#include "accounts/qemu/qemu_handoff.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/v2/v2_restore_plan.h"
#include "display/v2/v2_topology.h"

namespace host {
namespace {

// Gives 0 for anything but an object, so such an answer fails an exact member count.
std::size_t memberCount(const Json& message) {
    return message.isObject() ? std::get<JsonObject>(message).size() : 0;
}

// Describes the console by adapter and target alone. The source id keeps its default, since an
// inactive console has no source in use.
DisplayV2Console consoleTarget(const VerifiedConsoleOutput& binding) {
    DisplayV2Console console;
    console.sourceAdapter = console.targetAdapter = binding.adapter.adapterLuid;
    console.target = binding.target;
    return console;
}

std::vector<UnownedDisplayMode> foreignOf(const NativeCcdData& topology, std::span<const NativeDisplayTarget> owned,
                                          const DisplayV2Console& console, const DisplayV2AdapterFilter& filter) {
    return unownedDisplayModes(topology, owned, console, filter);
}

// Looks at the target only; which source feeds it does not matter here.
bool targetActive(const NativeCcdData& topology, DisplayConfigLuid adapter, std::uint32_t target) {
    return std::any_of(topology.paths.begin(), topology.paths.end(), [&](const DisplayConfigPath& p) {
        return pathActive(p) && sameLuid(p.targetInfo.adapterId, adapter) && p.targetInfo.id == target;
    });
}

// A stored state that can stand for the topology this hand-off replaces, or the reason it
// cannot; nothing when there is none to use.
struct StoredState {
    std::optional<DisplayV2State> usable;
    // Empty both when the state is usable and when it is to be ignored, so a caller must look at
    // this first and then at usable.
    std::string refusal;
};

// Has three outcomes: a usable state, a refusal that ends the hand-off, or neither, in which case
// the caller goes on as if nothing were stored.
StoredState judgeStoredState(const DisplayV2State& state, const NativeCcdData& t0,
                             std::span<const NativeDisplayTarget> targets, const VerifiedConsoleOutput& binding,
                             std::span<const UnownedDisplayMode> expectedForeign, const DisplayV2AdapterFilter& filter) {
    StoredState judged;
    const DisplayV2IdentityResult assessment = verifyDisplayV2Identity(state, t0, targets, filter);
    // A state of adapters that are all gone describes another machine's displays: as if absent.
    if (assessment.expectedAdapters > 0 && assessment.stale == assessment.expectedAdapters) return judged;
    const DisplayConfigLuid adapter = binding.adapter.adapterLuid;
    // The state must name this very console, show it active so that its modes can be taken over,
    // and pass the identity check.
    if (!state.console || !sameLuid(state.console->sourceAdapter, adapter) ||
        !sameLuid(state.console->targetAdapter, adapter) || state.console->target != binding.target ||
        !targetActive(state.topology, adapter, binding.target) || !assessment.verified) {
        judged.refusal = "qemu_console_state_invalid";
        return judged;
    }
    // The foreign displays must be in the same modes in the stored topology as now; otherwise the
    // state describes a different arrangement.
    if (!sameDisplayModes(foreignOf(state.topology, state.owned, *state.console, filter), expectedForeign)) {
        judged.refusal = "qemu_console_foreign_changed";
        return judged;
    }
    judged.usable = state;
    return judged;
}

}  // namespace

// The clock comes first, so the callbacks are not asked once the deadline is reached; a time equal
// to the deadline is already too late. An absent callback or an exception counts as a no.
bool qemuConsoleCanContinue(const QemuConsoleWorkerAccess& access) {
    try {
        return access.display.nowMs() < access.deadline && access.display.continueCheck &&
               access.display.continueCheck() && access.authority && access.authority();
    } catch (...) {
        return false;
    }
}

// Queries the system afresh on each call and stops at the first mismatch, leaving its code in the
// result. On success the earlier reason stays untouched.
bool QemuConsoleCheck::verify(bool checkState, bool requireReady, bool compareForeign) {
    if (!qemuConsoleCanContinue(access)) {
        result.reason = "qemu_console_cancelled";
        return false;
    }
    const NativeCcdData topology = access.display.queryCcd();
    const bool remote = access.remoteSession();
    const ConsoleBindingVerification found =
        verifyConsoleBinding(access.proof, access.machineUuid(), remote, topology.paths, targets,
                             access.adapterIdentity, location);
    if (!found.output || !identicalStreamConsoleIdentity(*found.output, binding)) {
        result.reason = "qemu_console_identity_changed";
        return false;
    }
    // The roll-back turns this comparison off, because a display switched on in the meantime must
    // not block it.
    if (compareForeign &&
        !sameDisplayModes(foreignOf(topology, targets, consoleTarget(binding), access.display.isRetiredAdapter),
                          expectedForeign)) {
        result.reason = "qemu_console_foreign_changed";
        return false;
    }
    if (requireReady && !qemuConsoleReady(topology, binding, targets)) {
        result.reason = "qemu_console_inactive";
        return false;
    }
    // Compares the exact stored text. An empty expectation is meaningful too: it requires that
    // nobody has stored a state since.
    if (checkState && access.display.store.read() != expectedState) {
        result.reason = "qemu_console_state_invalid";
        return false;
    }
    return true;
}

bool QemuConsoleCheck::apply(const NativeCcdData& topology, std::uint32_t flags) {
    if (!verify(true, false)) return false;
    // A topology with explicit modes must itself keep the foreign displays in their recorded
    // modes. An activation plan carries no modes, so there is nothing to compare.
    if (!(flags & kSdcTopologySupplied) &&
        !sameDisplayModes(foreignOf(topology, targets, consoleTarget(binding), access.display.isRetiredAdapter),
                          expectedForeign))
        return false;
    // Validation changes nothing but takes time, so the conditions are checked again right before
    // the real change.
    if (access.display.configure(topology, flags | kSdcValidate) != 0 || !verify(true, false)) return false;
    // Set before the call, so that an apply which reports failure is rolled back as well; it may
    // have taken effect in part.
    result.attempted = true;
    return access.display.configure(topology, flags | kSdcApply) == 0;
}

// Waits for the target to be active in count looks in a row; one look without it starts the count
// again. The time is tested after each look, so at least one look happens even at the limit.
bool QemuConsoleCheck::waitForTarget(std::uint32_t count) {
    const std::uint64_t t0 = access.display.nowMs();
    const std::uint64_t end = std::min(t0 + kQemuSettleMs, access.deadline);
    std::uint32_t seen = 0;
    for (;;) {
        if (!verify(true, false)) return false;
        if (targetActive(access.display.queryCcd(), binding.adapter.adapterLuid, binding.target)) {
            if (++seen == count) return true;
        } else {
            seen = 0;
        }
        if (access.display.nowMs() >= end) return false;
        access.display.pause();
    }
}

// Failures before the first change return at once, those after it fall through to the roll-back.
// The two nested try blocks draw that line.
QemuConsoleResult restoreQemuConsole(const QemuConsoleWorkerAccess& access) {
    QemuConsoleResult result;
    const DisplayV2Access& d = access.display;
    // The store callbacks are not demanded yet, because a console that is already ready needs no
    // stored state.
    if (!d.queryCcd || !d.configure || !d.readTargets || !d.continueCheck || !access.machineUuid ||
        !access.remoteSession || !access.adapterIdentity || !access.authority || access.deadline == 0)
        return result;
    if (!qemuConsoleCanContinue(access)) {
        result.reason = "qemu_console_cancelled";
        return result;
    }
    QemuConsoleCheck check{access, result, {}, {}, {}, {}, std::nullopt};
    // Declared outside the try block because the roll-back rebuilds the starting layout from it.
    NativeCcdData t0;
    bool wroteState = false;
    bool firstApplied = false;
    // Steps before the first change end with the result reached so far.
    try {
        check.targets = d.readTargets();
        t0 = d.queryCcd();
        const bool remote = access.remoteSession();
        const std::string machine = access.machineUuid();
        const ConsoleBindingVerification found = verifyConsoleBinding(access.proof, machine, remote, t0.paths,
                                                                      check.targets, access.adapterIdentity, std::nullopt);
        if (!found.output) {
            result.reason = "qemu_console_identity_changed";
            return result;
        }
        check.binding = *found.output;
        // The first search ran without a location; from here on each check looks for the console
        // at this adapter and target.
        check.location = ExpectedConsoleOutput{check.binding.adapter.adapterLuid, check.binding.target};
        if (!qemuConsoleCanContinue(access)) {
            result.reason = "qemu_console_cancelled";
            return result;
        }
        const bool active = check.binding.outputActive;
        if (active && qemuConsoleReady(t0, check.binding, check.targets)) {
            result.ok = true;
            result.reason = "qemu_console_active";
            return result;
        }
        if (!d.store.read || !d.store.write || !d.store.remove) {
            result.reason = "qemu_console_state_missing";
            return result;
        }
        const std::optional<std::string> storedText = d.store.read();
        std::optional<DisplayV2State> stored;
        // Unreadable text ends the hand-off instead of being overwritten, so whatever it recorded
        // is kept.
        if (storedText) {
            try {
                stored = parseDisplayV2State(*storedText);
            } catch (...) {
                result.reason = "qemu_console_state_invalid";
                return result;
            }
        }
        // Must be set before the first verify, which compares against it.
        check.expectedForeign = foreignOf(t0, check.targets, consoleTarget(check.binding), d.isRetiredAdapter);
        std::optional<DisplayV2State> usable;
        if (stored) {
            StoredState judged =
                judgeStoredState(*stored, t0, check.targets, check.binding, check.expectedForeign, d.isRetiredAdapter);
            if (!judged.refusal.empty()) {
                result.reason = judged.refusal;
                return result;
            }
            usable = std::move(judged.usable);
        }
        // An active console only needs moving, and an inactive one with a usable state can take
        // its modes from there. Only an inactive console without such a state is left to Windows
        // to choose modes for.
        const bool activation = !usable && !active;
        // An exception from either planner reaches the outer catch, which returns the result as it
        // stands, with nothing changed so far.
        const NativeCcdData plan =
            activation ? planQemuConsoleActivation(t0, check.binding, check.targets)
                       : planQemuConsoleLayout(t0, active ? t0 : usable->topology, check.binding, check.targets);
        const std::uint32_t flags = activation ? kQemuActivationFlags : kQemuLayoutFlags;
        // The text as found, so that the next check notices a state written by someone else after
        // the read.
        check.expectedState = storedText;
        if (!check.verify(true, false)) return result;
        // The starting topology is stored before the first change, so the record exists even if
        // the process ends halfway. A stored state whose adapters are all gone is replaced here.
        if (!usable) {
            DisplayV2State record;
            // An inactive console has no source in use, so the record names a console only when it
            // was active.
            if (active) {
                const ConsoleIdentityResolution resolved = resolveConsoleIdentity(
                    access.proof, machine, remote, t0.paths, check.targets, access.adapterIdentity);
                if (!resolved.binding) {
                    result.reason = "qemu_console_identity_changed";
                    return result;
                }
                record.console = DisplayV2Console{resolved.binding->sourceAdapter, resolved.binding->targetAdapter,
                                                  resolved.binding->source, resolved.binding->target};
            }
            record.session = "qemu-console";
            record.owned = check.targets;
            record.topology = activeCcdSubset(t0, nullptr);
            const std::string text = displayV2StateJson(record);
            if (!d.store.write(text)) {
                result.reason = "qemu_console_state_missing";
                return result;
            }
            // Has to follow the write at once, or the next verify would take the new record for a
            // foreign change.
            check.expectedState = text;
            // Marks the record as written by this run; the roll-back leaves a state that was
            // already there alone.
            wroteState = true;
        }

        bool settled = false;
        // An exception from here on must not skip the roll-back, so it is swallowed and control
        // continues below.
        try {
            bool applied = check.apply(plan, flags);
            firstApplied = applied;
            // Windows may place the switched-on console away from the origin or under another
            // display. One sighting is enough to plan, and then the topology just reached serves
            // as both current and base for a second, explicit layout.
            if (applied && activation) {
                applied = check.waitForTarget(1);
                if (applied) {
                    const NativeCcdData t1 = d.queryCcd();
                    if (!qemuConsoleReady(t1, check.binding, check.targets))
                        applied = check.apply(planQemuConsoleLayout(t1, t1, check.binding, check.targets),
                                              kQemuLayoutFlags);
                }
            }
            if (applied) {
                const std::uint64_t start = d.nowMs();
                const std::uint64_t end = std::min(start + kQemuSettleMs, access.deadline);
                // Two ready looks in a row are required, so a state that holds only for a moment
                // while displays settle does not count.
                std::uint32_t ready = 0;
                for (;;) {
                    if (!check.verify(true, false)) break;
                    if (qemuConsoleReady(d.queryCcd(), check.binding, check.targets)) {
                        if (ready == 1) {
                            settled = true;
                            break;
                        }
                        ++ready;
                    } else {
                        ready = 0;
                    }
                    if (d.nowMs() >= end) break;
                    d.pause();
                }
            }
            // The state is removed last, after a final check that includes readiness. If the
            // removal fails, the hand-off counts as failed and is rolled back.
            if (settled && check.verify(true, true) && d.store.remove()) {
                result.ok = true;
                result.reason = "qemu_console_restored";
                return result;
            }
        } catch (...) {
        }
    } catch (...) {
        return result;
    }

    // Roll back to the starting layout, keeping the reason of the failure. Another display
    // switched on meanwhile does not keep the starting layout from coming back: it is what the
    // hand-off leaves behind when it fails.
    const std::string reason = result.reason;
    try {
        const NativeCcdData start = activeCcdSubset(t0, nullptr);
        // Without an attempted change the starting layout is still in place.
        bool restored = !result.attempted;
        if (result.attempted && check.verify(true, false, false) &&
            d.configure(start, kQemuLayoutFlags | kSdcValidate) == 0 && check.verify(true, false, false) &&
            d.configure(start, kQemuLayoutFlags | kSdcApply) == 0)
            restored = sameConsoleLayout(start, d.queryCcd(), check.binding, check.targets);
        // The record goes only when the starting layout is confirmed and the foreign displays
        // match again; otherwise it stays in the store.
        if (restored && wroteState && check.verify(true, false)) d.store.remove();
    } catch (...) {
    }
    result.reason = reason;
    // Once a first change was applied the console did exist, so the failure is reported as one of
    // activity instead of availability.
    if (result.reason == "qemu_console_unavailable" && firstApplied) result.reason = "qemu_console_inactive";
    result.ok = false;
    return result;
}

// Every doubt gives false: a stop, a passed deadline, a failed send, no answer or one that does
// not match. The local state is checked before anything is sent.
bool requestQemuConsoleAuthority(const QemuAuthorityExchange& x) {
    if ((x.stop != nullptr && x.stop->load()) || (x.serviceEnded && x.serviceEnded()) || !(x.now() < x.deadline))
        return false;
    if (!qemuConsoleStateHolds(x.readNativeDisplayState(), x.servicePid, x.leaseKey)) return false;
    const std::string request = std::string("{\"type\":\"worker.qemu-console.authority\",\"protocol\":\"") +
                                kQemuConsoleProtocol + "\"," + displayOperationCorrelationJson(x.correlation) +
                                ",\"leaseKey\":" + jsonQuote(x.leaseKey) + "}";
    if (!x.send(request)) return false;
    // Measured again because sending used up part of the time; less than one unit left means there
    // is no point in waiting.
    const std::int64_t timeout = x.deadline - x.now();
    if (timeout < 1) return false;
    const std::optional<std::string> text = x.receive(timeout);
    // The size limit applies before parsing, so an oversized answer costs no parsing work.
    if (!text || text->size() > kQemuWorkerMessageMaxBytes) return false;
    const Json answer = parseControlJson(*text);
    // The exact count refuses an answer with extra members even if the known ones are right, and
    // the correlation ties it to this request.
    if (memberCount(answer) != 5 ||
        jsonString(&jsonMember(&answer, "type")) != "worker.qemu-console.authority.result" ||
        jsonString(&jsonMember(&answer, "protocol")) != kQemuConsoleProtocol || !x.correlation.matches(answer))
        return false;
    // Only a JSON true grants authority; a number or the text "true" does not.
    const Json& ok = jsonMember(&answer, "ok");
    return ok.isBool() && std::get<bool>(ok);
}

}  // namespace host
