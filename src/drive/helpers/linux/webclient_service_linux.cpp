// The WebClient service of the simulated machine: the service is "WebClient" in the simulated
// service control manager, its limits and the start record are simulated registry values (the
// record a REG_QWORD kept as its eight little-endian bytes, {"hex": ...}). The simulated
// registry keeps no write times and the simulated service process no creation time, so a
// restart is never found needed; the simulated WebClient holds no TCP connections.
#include <chrono>
#include <thread>

#include "drive/helpers/drive_availability.h"
#include "drive/helpers/user_helper.h"
#include "drive/helpers/webclient_service.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/text/text.h"
#include "servicecontrol/service_control.h"

namespace host::drive {
namespace {

const std::string kParameters = "HKLM\\" + toUtf8(kWebClientParametersKey);
const std::string kRecord = "HKLM\\" + toUtf8(kDriveRecordKey);

ScHandle openWebClient(const ServiceControlAccess& scm, std::uint32_t access) {
    std::uint32_t error = 0;
    const ScHandle manager = scm.openManager(kScManagerConnect, error);
    if (!manager) return nullptr;
    return scm.openService(manager, u"WebClient", access, error);
}

}  // namespace

WebClientAccess platformWebClientAccess() {
    WebClientAccess a;
    a.serviceState = &queryWebClientServiceState;
    a.readLimit = [](const std::u16string& name) -> std::optional<std::uint32_t> {
        try {
            const auto value = readSimulatedRegistryValue(kParameters, toUtf8(name));
            if (!value || value->type != "REG_DWORD" || !value->data.isNumber()) return std::nullopt;
            return static_cast<std::uint32_t>(std::get<double>(value->data));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    a.writeLimit = [](const std::u16string& name, std::uint32_t value) {
        try {
            writeSimulatedRegistryValue(kParameters, toUtf8(name), "REG_DWORD", Json(value));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    a.parametersWritten = [] { return std::optional<std::uint64_t>(); };
    a.processId = &webClientProcessId;
    a.processCreated = [](std::uint32_t) { return std::optional<std::uint64_t>(); };
    a.startRecord = []() -> std::optional<std::uint64_t> {
        try {
            const auto value = readSimulatedRegistryValue(kRecord, "WebClientStartedAt");
            if (!value) return std::nullopt;
            const std::string hex = jsonString(&jsonMember(&value->data, "hex"));
            if (hex.size() != 16) return std::nullopt;
            std::uint64_t result = 0;
            for (int i = 7; i >= 0; --i) result = (result << 8) | std::stoul(hex.substr(i * 2, 2), nullptr, 16);
            return result;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    a.writeStartRecord = [](std::uint64_t filetime) {
        std::uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(filetime >> (8 * i));
        try {
            JsonObject data;
            data["hex"] = Json(lowerHex(std::span<const std::uint8_t>(bytes, 8)));
            writeSimulatedRegistryValue(kRecord, "WebClientStartedAt", "REG_QWORD", Json(std::move(data)));
        } catch (const std::exception&) {
        }
    };
    a.now = [] {
        // FILETIME: 100-ns units since 1601.
        const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100) +
               116444736000000000ull;
    };
    a.control = [](bool start) {
        try {
            const ServiceControlAccess scm = platformServiceControlAccess();
            const ScHandle service = openWebClient(scm, start ? kServiceStart : kServiceStop);
            if (!service) return false;
            std::uint32_t error = 0;
            if (start) return scm.startService(service, error) || error == 1056;
            return scm.controlService(service, kServiceControlStop, error) || error == 1062;
        } catch (const std::exception&) {
            return false;
        }
    };
    a.sleep = [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    a.tcpRows = [] { return std::optional<std::vector<TcpRow>>(std::vector<TcpRow>{}); };
    a.sessions = []() -> std::optional<std::vector<std::pair<std::uint32_t, bool>>> {
        try {
            std::vector<std::pair<std::uint32_t, bool>> list;
            for (const SimulatedSession& s : readSimulatedSessions()) {
                list.emplace_back(s.id, s.state == SessionState::Active || s.state == SessionState::Disconnected);
            }
            return list;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    a.connections = [](std::uint32_t session) {
        return launchUserHelperProcess(session, "{\"op\":\"connections\"}", kConnectionsHelperTimeoutMs, u"--drive-mount");
    };
    return a;
}

}  // namespace host::drive
