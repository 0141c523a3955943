// The simulated machine's shutdown: nothing is powered off. Each request is appended to
// $ROOT/machine/power.json, and the Win32 code the machine is set to answer is returned.
//
// Shape (one JSON object; unknown members kept):
//   {"answer": 0,
//    "requests": [{"restart": true, "asUser": "alice", "message": "...", "result": 0}]}
// - "answer": optional whole number, default 0: the Win32 code every shutdown returns
//   (1191 other users signed in, 1271 machine locked, 1314 privilege not held, ...).
// - "requests": appended by each call, oldest first; "asUser" is the console user whose token
//   the shutdown ran with, "" for the service's own token.
#include "broker/requests/power_requests.h"

#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"

namespace host {

std::uint32_t initiateRemoteShutdown(bool restart) {
    std::string asUser;
    try {
        for (const SimulatedSession& s : readSimulatedSessions()) {
            if (s.console && s.state == SessionState::Active) asUser = s.userName;
        }
    } catch (const std::exception&) {
        asUser.clear();
    }
    std::uint32_t answer = 0;
    updateMachineJson("power.json", [&](Json& machine) {
        if (!machine.isObject()) machine = Json(JsonObject{});
        readJsonUint32(machine, "answer", answer);
        auto& members = std::get<JsonObject>(machine);
        Json& list = members["requests"];
        if (!list.isArray()) list = Json(JsonArray{});
        JsonArray& requests = std::get<JsonArray>(list);
        requests.emplace_back(JsonObject{});
        JsonObject& request = std::get<JsonObject>(requests.back());
        request["restart"] = Json(restart);
        request["asUser"] = Json(asUser);
        request["message"] = Json("Zorvane에서 원격으로 요청했어요.");
        request["result"] = Json(answer);
        return true;
    });
    return answer;
}

}  // namespace host
