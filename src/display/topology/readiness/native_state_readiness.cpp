#include "display/topology/readiness/native_state_readiness.h"

namespace host {

bool nativeDisplayStateReady(const Json& snapshot, const std::function<std::string(const Json&)>& signature) {
    if (!snapshot.isObject()) return false;
    const Json& verified = jsonMember(&snapshot, "activationVerified");
    const Json& pending = jsonMember(&snapshot, "configurationPending");
    const Json& recovery = jsonMember(&snapshot, "recoveryRequired");
    if (!verified.isBool() || !pending.isBool() || !recovery.isBool()) return false;
    if (!std::get<bool>(verified) || std::get<bool>(pending) || std::get<bool>(recovery)) return false;
    try {
        return signature && !signature(snapshot).empty();
    } catch (...) {
        return false;
    }
}

}  // namespace host
