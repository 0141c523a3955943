// The "--drive-mount" helper's session on the simulated machine. The user is the helper's
// simulated session user (ZORVANE_SIMULATED_USER, else this process's account). Its network
// drives live in $ROOT/machine/wnet.json, whose one reader and writer this is:
//   {"localDisks":"C",                     letters that are local disks in every session
//    "users":{"alice":[{"local":"Z:","remote":"\\\\localhost@41000\\Zorvane-...",
//                       "provider":"Web Client Network"}]},
//    "failures":{"alice":[85,1202]},        results the user's next WNetAddConnection2W calls
//                                           answer with, used up (0 connects)
//    "cancelFailures":{"alice":[2404]},     the same for WNetCancelConnection2W (a WNet map
//                                           another program holds busy)
//    "enumFailure":1222}                    what WNetOpenEnumW answers, when present
// A missing file is a machine whose only local disk is C and where nobody has network drives.
// Explorer's labels are the simulated registry's HKCU\...\MountPoints2 keys; the WebClient
// provider's name is its HKLM\SYSTEM\CurrentControlSet\Services\WebClient\NetworkProvider "Name".
// Opening a share's window records the path in $ROOT/machine/explorer-opened.txt.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "drive/drive_helpers.h"
#include "drive/helpers/drive_mount.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/text/text.h"

namespace host::drive {
namespace {

constexpr char kWNetFile[] = "wnet.json";
const std::string kLabelsKey = "HKCU\\" + toUtf8(kMountPointsKey);

std::string sessionUser() {
    if (const char* user = std::getenv("ZORVANE_SIMULATED_USER"); user != nullptr && user[0] != '\0') return user;
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "uid" + std::to_string(::geteuid());
}

JsonArray& userConnections(Json& wnet) {
    if (!wnet.isObject()) wnet = JsonObject{};
    Json& users = std::get<JsonObject>(wnet)["users"];
    if (!users.isObject()) users = JsonObject{};
    Json& mine = std::get<JsonObject>(users)[sessionUser()];
    if (!mine.isArray()) mine = JsonArray{};
    return std::get<JsonArray>(mine);
}

std::uint32_t localDiskBits(const Json& wnet) {
    std::string letters = "C";
    if (jsonHasMember(wnet, "localDisks")) letters = jsonString(&jsonMember(&wnet, "localDisks"));
    std::uint32_t bits = 0;
    for (const char c : letters) {
        if (c >= 'A' && c <= 'Z') bits |= 1u << (c - 'A');
    }
    return bits;
}

// Takes the next result queued for the user under `member`; true when one was not 0.
bool takeQueuedFailure(Json& wnet, const char* member, std::uint32_t& result) {
    Json& failures = std::get<JsonObject>(wnet)[member];
    if (!failures.isObject()) return false;
    Json& queue = std::get<JsonObject>(failures)[sessionUser()];
    if (!queue.isArray() || std::get<JsonArray>(queue).empty()) return false;
    JsonArray& q = std::get<JsonArray>(queue);
    const auto queued = static_cast<std::uint32_t>(jsonNumber(&q.front(), 0));
    q.erase(q.begin());
    if (queued == 0) return false;
    result = queued;
    return true;
}

}  // namespace

DriveMountAccess platformDriveMountAccess() {
    DriveMountAccess a;
    a.logicalDrives = [] {
        Json wnet = readMachineJson(kWNetFile);
        std::uint32_t bits = localDiskBits(wnet);
        for (const Json& c : userConnections(wnet)) {
            const std::string local = jsonString(&jsonMember(&c, "local"));
            if (local.size() == 2 && local[0] >= 'A' && local[0] <= 'Z') bits |= 1u << (local[0] - 'A');
        }
        return bits;
    };
    a.addConnection = [](const std::u16string& local, const std::u16string& remote, const std::u16string& provider) {
        std::uint32_t result = 0;
        updateMachineJson(kWNetFile, [&](Json& wnet) {
            JsonArray& mine = userConnections(wnet);
            Json& failures = std::get<JsonObject>(wnet)["failures"];
            if (failures.isObject()) {
                Json& queue = std::get<JsonObject>(failures)[sessionUser()];
                if (queue.isArray() && !std::get<JsonArray>(queue).empty()) {
                    JsonArray& q = std::get<JsonArray>(queue);
                    result = static_cast<std::uint32_t>(jsonNumber(&q.front(), 0));
                    q.erase(q.begin());
                }
            }
            const std::string letter = toUtf8(local);
            for (const Json& c : mine) {
                if (equalsIgnoringAsciiCase(toWide(jsonString(&jsonMember(&c, "local"))), local)) result = 85;
            }
            if (localDiskBits(wnet) & (1u << (local[0] - u'A'))) result = 85;
            if (result == 0) {
                JsonObject entry;
                entry["local"] = Json(letter);
                entry["remote"] = Json(toUtf8(remote));
                entry["provider"] = Json(toUtf8(provider));
                mine.emplace_back(std::move(entry));
            }
            return true;
        });
        return result;
    };
    a.webClientProviderName = []() -> std::u16string {
        try {
            const auto value =
                readSimulatedRegistryValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\NetworkProvider", "Name");
            if (!value || value->type != "REG_SZ" || !value->data.isString()) return {};
            return toWide(std::get<std::string>(value->data));
        } catch (const std::exception&) {
            return {};
        }
    };
    a.enumerateConnections = [](std::vector<NetConnection>& entries, std::uint32_t& end) -> std::uint32_t {
        Json wnet = readMachineJson(kWNetFile);
        if (jsonHasMember(wnet, "enumFailure")) return static_cast<std::uint32_t>(jsonNumber(&jsonMember(&wnet, "enumFailure"), 0));
        for (const Json& c : userConnections(wnet)) {
            NetConnection entry;
            entry.localName = toWide(jsonString(&jsonMember(&c, "local")));
            if (jsonHasMember(c, "remote")) entry.remoteName = toWide(jsonString(&jsonMember(&c, "remote")));
            if (jsonHasMember(c, "provider")) entry.provider = toWide(jsonString(&jsonMember(&c, "provider")));
            entries.push_back(std::move(entry));
        }
        end = 259;
        return 0;
    };
    a.cancelConnection = [](const std::u16string& name) {
        std::uint32_t result = 2250;
        updateMachineJson(kWNetFile, [&](Json& wnet) {
            JsonArray& mine = userConnections(wnet);
            if (takeQueuedFailure(wnet, "cancelFailures", result)) return true;
            for (auto it = mine.begin(); it != mine.end(); ++it) {
                const std::u16string local = toWide(jsonString(&jsonMember(&*it, "local")));
                const std::u16string remote = toWide(jsonString(&jsonMember(&*it, "remote")));
                if ((!local.empty() && equalsIgnoringAsciiCase(local, name)) || (local.empty() && remote == name)) {
                    mine.erase(it);
                    result = 0;
                    break;
                }
            }
            return result == 0;
        });
        return result;
    };
    a.notifyDrive = [](bool, const std::u16string&) {};
    a.openShareInShell = [](const std::u16string& path) -> std::string {
        std::ofstream out(linuxMachineFile("explorer-opened.txt"), std::ios::app);
        out << toUtf8(path) << '\n';
        return out ? "" : "drive_open_unknown";
    };
    a.writeLabel = [](const std::u16string& key, const std::u16string& label) {
        try {
            writeSimulatedRegistryValue(kLabelsKey + "\\" + toUtf8(key), "_LabelFromReg", "REG_SZ", Json(toUtf8(label)));
        } catch (const std::exception&) {
            // A label that cannot be written only leaves Explorer showing the path.
        }
    };
    a.deleteLabelKey = [](const std::u16string& key) {
        try {
            deleteSimulatedRegistryTree(kLabelsKey + "\\" + toUtf8(key));
        } catch (const std::exception&) {
        }
    };
    a.labelKeys = []() -> std::optional<std::vector<std::u16string>> {
        try {
            std::vector<std::u16string> keys;
            for (const std::string& name : simulatedRegistrySubkeys(kLabelsKey)) keys.push_back(toWide(name));
            return keys;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    return a;
}

int driveMountHelper() {
    DriveMountStreams streams;
    streams.valid = ::fcntl(0, F_GETFD) >= 0 && ::fcntl(1, F_GETFD) >= 0;
    streams.readSome = [](char* buffer, std::size_t size) -> std::int64_t {
        for (;;) {
            const ssize_t n = ::read(0, buffer, size);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    };
    streams.writeAll = [](const std::string& text) {
        const ssize_t n = ::write(1, text.data(), text.size());
        return n == static_cast<ssize_t>(text.size());
    };
    return driveMountHelper(streams, platformDriveMountAccess());
}

}  // namespace host::drive
