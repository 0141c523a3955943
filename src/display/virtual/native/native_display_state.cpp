#include "display/virtual/native/native_display_state.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "display/journals/journal_file_access.h"
#include "display/journals/journal_values.h"
#include "display/journals/machine_file_stamp.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/windows_error.h"
#include "foundation/time/clocks.h"

namespace host {

namespace {

[[noreturn]] void invalid() { throw std::runtime_error("native_display_snapshot_invalid"); }

std::u16string dataFile(const char* name) { return (hostDataDirectory() / name).u16string(); }

struct ConfigCache {
    std::mutex lock;
    std::optional<MachineFileStamp> stamp;
    Json value;
};
ConfigCache& configCache() {
    static ConfigCache cache;
    return cache;
}

bool textIs(const Json& value, std::string_view text) {
    return value.isString() && std::get<std::string>(value) == text;
}
bool isTrue(const Json& value) { return value.isBool() && std::get<bool>(value); }

bool whole(const Json& value, double minimum, double maximum, double& out) {
    if (!value.isNumber()) return false;
    out = std::get<double>(value);
    return std::isfinite(out) && std::floor(out) == out && out >= minimum && out <= maximum;
}

}  // namespace

Json readNativeDisplayConfig(bool* exists) {
    if (exists) *exists = false;
    const std::u16string path = dataFile("native-display.json");
    std::error_code error;
    const auto status = std::filesystem::symlink_status(std::filesystem::path(path), error);
    if (status.type() == std::filesystem::file_type::not_found) return Json();
    if (error) throw std::filesystem::filesystem_error("exists", std::filesystem::path(path), error);
    const std::optional<MachineFileStamp> before = readMachineFileStamp(path);
    {
        ConfigCache& cache = configCache();
        std::lock_guard<std::mutex> guard(cache.lock);
        if (before && cache.stamp && *before == *cache.stamp) {
            if (exists) *exists = true;
            return cache.value;
        }
    }
    bool present = false;
    Json value = readNativeDisplayConfig(trustedSystemPathPredicate(), &present);
    if (!present) return Json();
    if (exists) *exists = true;
    const std::optional<MachineFileStamp> after = readMachineFileStamp(path);
    ConfigCache& cache = configCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (before && after && *before == *after) {
        cache.stamp = after;
        cache.value = value;
    } else {
        cache.stamp.reset();
    }
    return value;
}

Json readNativeDisplayConfig(const JournalTrust& trusted, bool* exists) {
    if (exists) *exists = false;
    const std::u16string path = dataFile("native-display.json");
    std::optional<std::string> text;
    try {
        text = readNativeJournalFile(path, trusted, 4096);
    } catch (const std::exception&) {
        throw std::runtime_error("native_display_configuration_untrusted");
    }
    if (!text) return Json();
    if (exists) *exists = true;
    return parseControlJson(*text);
}

bool nativeDisplayProviderSelected() {
    try {
        bool exists = false;
        const Json config = readNativeDisplayConfig(&exists);
        const Json& enabled = jsonMember(&config, "enabled");
        return exists && enabled.isBool() && std::get<bool>(enabled) &&
               textIs(jsonMember(&config, "provider"), kNativeDisplayProvider);
    } catch (const std::exception&) {
        return false;
    }
}

bool nativeDisplayModeEnabled() {
    try {
        bool exists = false;
        const Json config = readNativeDisplayConfig(&exists);
        if (!exists) return false;
        const Json& enabled = jsonMember(&config, "enabled");
        return !(enabled.isBool() && !std::get<bool>(enabled));
    } catch (const std::exception&) {
        return true;
    }
}

bool nativeDisplaySnapshotMatchesConfig(const Json& config, const Json& snapshot) {
    const Json& enabled = jsonMember(&config, "enabled");
    const Json& id = jsonMember(&config, "deviceInstanceId");
    return enabled.isBool() && std::get<bool>(enabled) && textIs(jsonMember(&config, "provider"), kNativeDisplayProvider) &&
           id.isString() && isRootDisplayInstanceId(std::get<std::string>(id)) &&
           textIs(jsonMember(&snapshot, "deviceInstanceId"), std::get<std::string>(id));
}

bool displayManagerChoice(const Json& settings, const Json& config) {
    for (const Json* source : {&settings, &config}) {
        const Json& manager = jsonMember(source, "displayManager");
        if (textIs(manager, "v1")) return false;
        if (textIs(manager, "v2")) return true;
    }
    return true;
}

bool snapshotFreshForService(const Json& state, std::uint64_t now, std::uint32_t servicePid) {
    double pid = 0;
    double tick = 0;
    return servicePid != 0 && whole(jsonMember(&state, "servicePid"), 1, 4294967295.0, pid) && pid == servicePid &&
           whole(jsonMember(&state, "tick"), 0, 9007199254740991.0, tick) && tick <= static_cast<double>(now) &&
           static_cast<double>(now) - tick <= 5000;
}

NativeDisplayLease leaseFromNativeDisplayState(const Json& state, std::uint32_t servicePid, bool waiveActivation) {
    const auto number = [&](const char* name) { return jsonNumber(&jsonMember(&state, name), 0); };
    const auto isTrueMember = [&](const char* name) {
        const Json& value = jsonMember(&state, name);
        return value.isBool() && std::get<bool>(value);
    };
    const double generation = number("generation");
    const bool settled = servicePid != 0 && number("servicePid") == servicePid && std::isfinite(generation) &&
                         std::floor(generation) == generation && generation >= 1 && generation <= 4294967295.0 &&
                         isTrueMember("leaseActive") && !isTrueMember("configurationPending") &&
                         !isTrueMember("recoveryRequired") && (waiveActivation || isTrueMember("activationVerified")) &&
                         isRootDisplayInstanceId(jsonString(&jsonMember(&state, "deviceInstanceId")));
    if (!settled) throw std::runtime_error("native_stream_profile_lease_changed");
    return NativeDisplayLease{servicePid, static_cast<std::uint32_t>(generation), parseNativeDisplayTargets(state)};
}

std::vector<NativeDisplayTarget> parseNativeDisplayTargets(const Json& state) {
    const Json& targets = jsonMember(&state, "targets");
    if (!(jsonMember(&state, "schema").isNumber() && std::get<double>(jsonMember(&state, "schema")) == 1) || !textIs(jsonMember(&state, "provider"), kNativeDisplayProvider) ||
        !isTrue(jsonMember(&state, "leaseActive")) || !targets.isArray())
        invalid();
    const JsonArray& entries = std::get<JsonArray>(targets);
    if (entries.empty() || entries.size() > 2) invalid();
    std::vector<NativeDisplayTarget> out;
    for (const Json& entry : entries) {
        if (!entry.isObject()) invalid();
        const Json& id = jsonMember(&entry, "id");
        double low = 0, high = 0, target = 0, width = 0, height = 0;
        if (!id.isString() || (std::get<std::string>(id) != "0" && std::get<std::string>(id) != "1") ||
            !whole(jsonMember(&entry, "adapterLow"), 0, 4294967295.0, low) ||
            !whole(jsonMember(&entry, "adapterHigh"), -2147483648.0, 2147483647.0, high) ||
            !whole(jsonMember(&entry, "target"), 0, 4294967295.0, target) ||
            !whole(jsonMember(&entry, "width"), 320, 536870911.0, width) ||
            !whole(jsonMember(&entry, "height"), 180, 536870911.0, height))
            invalid();
        NativeDisplayTarget parsed{std::get<std::string>(id), static_cast<std::uint32_t>(low),
                                   static_cast<std::int32_t>(high), static_cast<std::uint32_t>(target),
                                   static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
        if (!validDisplaySize(parsed.width, parsed.height)) invalid();
        for (const NativeDisplayTarget& earlier : out)
            if (earlier.id == parsed.id || (earlier.adapterLow == parsed.adapterLow &&
                                            earlier.adapterHigh == parsed.adapterHigh && earlier.target == parsed.target))
                invalid();
        out.push_back(parsed);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    if (out[0].id != "0" || (out.size() == 2 && out[1].id != "1")) invalid();
    return out;
}

std::string nativeDisplayStateSignature(const Json& state) {
    double pid = 0, generation = 0;
    const Json& id = jsonMember(&state, "deviceInstanceId");
    if (!whole(jsonMember(&state, "servicePid"), 1, 4294967295.0, pid) ||
        !whole(jsonMember(&state, "generation"), 1, 4294967295.0, generation) || !id.isString() ||
        !isRootDisplayInstanceId(std::get<std::string>(id)) || isTrue(jsonMember(&state, "recoveryRequired")))
        invalid();
    std::string text = std::get<std::string>(id) + ":" + std::to_string(static_cast<std::uint32_t>(pid)) + ":" +
                       std::to_string(static_cast<std::uint32_t>(generation));
    for (const NativeDisplayTarget& t : parseNativeDisplayTargets(state))
        text += "/" + t.id + ":" + std::to_string(t.adapterHigh) + ":" + std::to_string(t.adapterLow) + ":" +
                std::to_string(t.target) + ":" + std::to_string(t.width) + ":" + std::to_string(t.height);
    return text;
}

bool nativeDisplayStateReady(const Json& state) {
    try {
        if (!isTrue(jsonMember(&state, "activationVerified")) || isTrue(jsonMember(&state, "configurationPending")) ||
            isTrue(jsonMember(&state, "recoveryRequired")))
            return false;
        nativeDisplayStateSignature(state);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

std::function<void()>& stateReadHook() {
    static std::function<void()> hook;
    return hook;
}

// The state file, trusted and at most 4096 bytes, parsed. A size that cannot be asked for is the
// file system's own error, not a bad snapshot.
Json readStateFile(const JournalTrust& trusted) {
    if (stateReadHook()) stateReadHook()();
    const std::u16string path = dataFile("native-display-state.json");
    if (!trusted(path)) invalid();
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(path), error);
    if (error) throw std::filesystem::filesystem_error("file_size", std::filesystem::path(path), error);
    if (size > 4096) invalid();
    try {
        const std::optional<std::string> text = readNativeJournalFile(path, trusted, 4096);
        if (!text) invalid();
        return parseControlJson(*text);
    } catch (const std::exception&) {
        invalid();
    }
}

Json configOrInvalid(const JournalTrust* trusted = nullptr) {
    try {
        return trusted ? readNativeDisplayConfig(*trusted) : readNativeDisplayConfig();
    } catch (const std::exception&) {
        invalid();
    }
}

struct StatusCache {
    std::mutex mutex;
    bool valid = false;
    ServiceStatusProcess status;
    std::chrono::steady_clock::time_point taken;
    std::uint64_t starts = 0;
};

StatusCache& statusCache() {
    static StatusCache cache;
    return cache;
}

std::atomic<std::uint64_t>& serviceStarts() {
    static std::atomic<std::uint64_t> starts{0};
    return starts;
}

}  // namespace

void setNativeDisplayStateReadHook(std::function<void()> hook) { stateReadHook() = std::move(hook); }

Json readNativeDisplayStateFor(std::uint32_t servicePid) {
    const Json state = readStateFile(trustedSystemPathPredicate());
    if (!snapshotFreshForService(state, machineTickMilliseconds(), servicePid)) invalid();
    if (!nativeDisplaySnapshotMatchesConfig(configOrInvalid(), state)) invalid();
    return state;
}

Json readNativeDisplayStateFor(std::uint32_t servicePid, const JournalTrust& trusted) {
    const Json state = readStateFile(trusted);
    if (!snapshotFreshForService(state, machineTickMilliseconds(), servicePid)) invalid();
    if (!nativeDisplaySnapshotMatchesConfig(configOrInvalid(&trusted), state)) invalid();
    return state;
}

ServiceStatusProcess queryHostServiceStatus(const ServiceControlAccess& access) {
    std::uint32_t error = 0;
    const ScHandle manager = access.openManager(kScManagerConnect, error);
    if (!manager) throw WindowsOperationError("Windows service access", error);
    const ScHandle service = access.openService(manager, kDefaultHostServiceName, kServiceQueryStatus, error);
    if (!service) throw WindowsOperationError("Windows service access", error);
    ServiceStatusProcess status;
    if (!access.queryStatus(service, status, error)) invalid();
    return status;
}

ServiceStatusProcess queryHostServiceStatus() { return queryHostServiceStatus(platformServiceControlAccess()); }

void noteHostServiceStarted() { ++serviceStarts(); }

ServiceStatusProcess serviceStatusCached() {
    StatusCache& cache = statusCache();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(cache.mutex);
        if (cache.valid && cache.starts == serviceStarts() && now - cache.taken < std::chrono::seconds(60))
            return cache.status;
    }
    const std::uint64_t starts = serviceStarts();
    const ServiceStatusProcess status = queryHostServiceStatus();
    std::lock_guard<std::mutex> guard(cache.mutex);
    if (status.currentState == kServiceRunning && status.processId == nativeServiceProcessId()) {
        cache.valid = true;
        cache.status = status;
        cache.taken = now;
        cache.starts = starts;
    }
    return status;
}

namespace {

Json readRunningServiceState(const JournalTrust* trusted) {
    const Json state = readStateFile(trusted ? *trusted : trustedSystemPathPredicate());
    ServiceStatusProcess status;
    try {
        status = serviceStatusCached();
    } catch (const std::exception&) {
        invalid();
    }
    if (status.currentState != kServiceRunning || !snapshotFreshForService(state, machineTickMilliseconds(), status.processId))
        invalid();
    if (!nativeDisplaySnapshotMatchesConfig(configOrInvalid(trusted), state)) invalid();
    return state;
}

}  // namespace

Json readNativeDisplayState() { return readRunningServiceState(nullptr); }

Json readNativeDisplayState(const JournalTrust& trusted) { return readRunningServiceState(&trusted); }

Json readServiceNativeDisplayState(std::uint32_t expectedPid, const std::string& expectedDeviceId,
                                   std::uint32_t expectedGeneration) {
    const Json state = readStateFile(trustedSystemPathPredicate());
    const ServiceStatusProcess status = queryHostServiceStatus();
    const std::uint64_t now = machineTickMilliseconds();
    const Json config = configOrInvalid();
    double generation = 0;
    const bool running = status.currentState == kServiceRunning || status.currentState == kServiceStopPending;
    if (!running || status.processId == 0 || status.processId != expectedPid || expectedGeneration == 0 ||
        !isRootDisplayInstanceId(expectedDeviceId) || !nativeDisplaySnapshotMatchesConfig(config, state) ||
        !textIs(jsonMember(&state, "deviceInstanceId"), expectedDeviceId) ||
        !whole(jsonMember(&state, "generation"), 1, 4294967295.0, generation) || generation != expectedGeneration ||
        !snapshotFreshForService(state, now, expectedPid) || !isTrue(jsonMember(&state, "leaseActive")) ||
        isTrue(jsonMember(&state, "configurationPending")) || isTrue(jsonMember(&state, "recoveryRequired")))
        invalid();
    return state;
}

}  // namespace host
