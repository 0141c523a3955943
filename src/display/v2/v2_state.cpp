#include "display/v2/v2_state.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/readiness/display_readiness.h"
#include "foundation/files/data_dir.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

[[noreturn]] void stateInvalid() { throw std::runtime_error("display_v2_state_invalid"); }

constexpr std::size_t kMaxPaths = 64;
constexpr std::size_t kMaxModes = 256;
constexpr std::size_t kMaxSession = 128;

void checkTopology(const NativeCcdData& t) {
    if (t.paths.empty() || t.paths.size() > kMaxPaths || t.modes.size() > kMaxModes) stateInvalid();
    for (const DisplayConfigPath& p : t.paths) {
        if (!pathActive(p)) stateInvalid();
        ccdSourceMode(t, p);
        const bool named = pathVirtual(p) ? targetModeIndex(p) != kNoHalf : targetModeIndex(p) != kNoIndex;
        if (named) ccdTargetMode(t, p);
        if (pathVirtual(p)) {
            const std::uint32_t image = p.targetInfo.modeInfoIdx & 0xFFFFu;
            if (image != kNoHalf && (image >= t.modes.size() || t.modes[image].infoType != kModeDesktopImage))
                throw std::runtime_error("native_topology_mode_invalid");
        }
    }
}

void checkOwned(const std::vector<NativeDisplayTarget>& owned) {
    if (owned.empty() || owned.size() > 2) stateInvalid();
    for (const NativeDisplayTarget& t : owned)
        if ((t.id != "0" && t.id != "1") || !validDisplaySize(t.width, t.height)) stateInvalid();
    if (owned.size() == 2 && owned[0].id == owned[1].id) stateInvalid();
}

void checkSession(const std::string& session) {
    if (session.size() > kMaxSession) stateInvalid();
    for (const char c : session) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == ':' || c == '-';
        if (!ok) stateInvalid();
    }
}

std::int64_t rangedInteger(const Json& value, std::int64_t min, std::int64_t max) {
    if (!value.isNumber()) stateInvalid();
    const double d = std::get<Json::kNumber>(value);
    if (!std::isfinite(d) || std::floor(d) != d || d < static_cast<double>(min) || d > static_cast<double>(max))
        stateInvalid();
    return static_cast<std::int64_t>(d);
}

template <typename T>
std::string recordsHex(const std::vector<T>& records) {
    if (records.empty()) return "";
    return lowerHex(std::string_view(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(T)));
}

template <typename T>
std::vector<T> recordsFrom(const std::string& bytes) {
    if (bytes.size() % sizeof(T) != 0) stateInvalid();
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!bytes.empty()) std::memcpy(static_cast<void*>(out.data()), bytes.data(), bytes.size());
    return out;
}

std::u16string parentOf(const std::u16string& path) {
    const auto cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut);
}

constexpr std::uint32_t kPathNotFound = 3;

}  // namespace

std::filesystem::path displayV2StatePath() { return hostDataDirectory() / "private" / "display-v2.state"; }

std::string decodeLowerHex(std::string_view text) {
    if (text.size() % 2 != 0) stateInvalid();
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int v[2];
        for (int k = 0; k < 2; ++k) {
            const char c = text[i + k];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) stateInvalid();
            v[k] = hexDigitValue(c);
        }
        out.push_back(static_cast<char>(v[0] * 16 + v[1]));
    }
    return out;
}

std::string displayV2StateJson(const DisplayV2State& state) {
    checkTopology(state.topology);
    checkOwned(state.owned);
    checkSession(state.session);
    std::string out = R"({"schema":"zorvane-display-v2","version":1,"session":)" + jsonQuote(state.session) + R"(,"owned":[)";
    for (std::size_t i = 0; i < state.owned.size(); ++i) {
        const NativeDisplayTarget& t = state.owned[i];
        if (i) out += ',';
        out += R"({"id":)" + jsonQuote(t.id) + R"(,"adapterLow":)" + std::to_string(t.adapterLow) +
               R"(,"adapterHigh":)" + std::to_string(t.adapterHigh) + R"(,"target":)" + std::to_string(t.target) +
               R"(,"width":)" + std::to_string(t.width) + R"(,"height":)" + std::to_string(t.height) + "}";
    }
    out += R"(],"console":)";
    if (const auto& c = state.console) {
        out += R"({"sourceAdapterLow":)" + std::to_string(c->sourceAdapter.LowPart) + R"(,"sourceAdapterHigh":)" +
               std::to_string(c->sourceAdapter.HighPart) + R"(,"source":)" + std::to_string(c->source) +
               R"(,"targetAdapterLow":)" + std::to_string(c->targetAdapter.LowPart) + R"(,"targetAdapterHigh":)" +
               std::to_string(c->targetAdapter.HighPart) + R"(,"target":)" + std::to_string(c->target) + "}";
    } else {
        out += "null";
    }
    out += R"(,"paths":")" + recordsHex(state.topology.paths) + R"(","modes":")" + recordsHex(state.topology.modes) +
           R"("})";
    return out;
}

DisplayV2State parseDisplayV2State(std::string_view text) {
    if (text.empty() || text.size() > kDisplayV2StateMaxBytes) stateInvalid();
    const Json root = parseControlJson(text);
    const Json& schema = jsonMember(&root, "schema");
    const Json& version = jsonMember(&root, "version");
    if (!schema.isString() || std::get<Json::kString>(schema) != "zorvane-display-v2") stateInvalid();
    if (!version.isNumber() || std::get<Json::kNumber>(version) != 1) stateInvalid();
    DisplayV2State state;
    state.session = jsonString(&jsonMember(&root, "session"));
    const Json& owned = jsonMember(&root, "owned");
    if (!owned.isArray()) stateInvalid();
    for (const Json& e : std::get<Json::kArray>(owned)) {
        NativeDisplayTarget t;
        t.id = jsonString(&jsonMember(&e, "id"));
        t.adapterLow = static_cast<std::uint32_t>(rangedInteger(jsonMember(&e, "adapterLow"), 0, 4294967295LL));
        t.adapterHigh = static_cast<std::int32_t>(rangedInteger(jsonMember(&e, "adapterHigh"), -2147483648LL, 2147483647));
        t.target = static_cast<std::uint32_t>(rangedInteger(jsonMember(&e, "target"), 0, 4294967295LL));
        t.width = static_cast<std::uint32_t>(rangedInteger(jsonMember(&e, "width"), 320, 536870911));
        t.height = static_cast<std::uint32_t>(rangedInteger(jsonMember(&e, "height"), 180, 536870911));
        state.owned.push_back(std::move(t));
    }
    checkOwned(state.owned);
    const Json& console = jsonMember(&root, "console");
    if (console.isObject()) {
        auto u32 = [&](const char* k) { return static_cast<std::uint32_t>(rangedInteger(jsonMember(&console, k), 0, 4294967295LL)); };
        auto i32 = [&](const char* k) {
            return static_cast<std::int32_t>(rangedInteger(jsonMember(&console, k), -2147483648LL, 2147483647));
        };
        DisplayV2Console c;
        c.sourceAdapter = {u32("sourceAdapterLow"), i32("sourceAdapterHigh")};
        c.source = u32("source");
        c.targetAdapter = {u32("targetAdapterLow"), i32("targetAdapterHigh")};
        c.target = u32("target");
        state.console = c;
    } else if (!console.isNull()) {
        stateInvalid();
    }
    const std::string paths = decodeLowerHex(jsonString(&jsonMember(&root, "paths")));
    const std::string modes = decodeLowerHex(jsonString(&jsonMember(&root, "modes")));
    if (paths.empty()) stateInvalid();
    state.topology.paths = recordsFrom<DisplayConfigPath>(paths);
    state.topology.modes = recordsFrom<DisplayConfigMode>(modes);
    checkTopology(state.topology);
    if (displayV2StateJson(state) != text) stateInvalid();
    return state;
}

DisplayV2Store displayV2FileStore(std::u16string path, JournalTrust trusted, JournalFileSystem files) {
    DisplayV2Store store;
    store.read = [=] { return readNativeJournalFile(path, trusted, kDisplayV2StateMaxBytes, files); };
    store.write = [=](const std::string& text) {
        if (text.empty() || text.size() > kDisplayV2StateMaxBytes) return false;
        std::u16string temp;
        std::intptr_t handle = -1;
        try {
            if (!trusted(parentOf(path))) return false;
            std::uint32_t attributes = 0;
            if (files.attributes(path, attributes) == 0) {
                if (attributes & (kJournalAttributeDirectory | kJournalAttributeReparsePoint)) return false;
                if (!trusted(path)) return false;
            }
            const std::u16string candidate = path + files.tempSuffix();
            handle = files.createNew(candidate);
            if (handle == -1) return false;
            temp = candidate;
            const bool written = files.writeAll(handle, text) && files.flush(handle);
            files.close(handle);
            handle = -1;
            if (written && trusted(temp) && files.move(temp, path, true)) return true;
        } catch (...) {
            if (handle != -1) files.close(handle);
        }
        if (!temp.empty()) files.remove(temp);
        return false;
    };
    store.remove = [=] {
        files.remove(path);
        std::uint32_t attributes = 0;
        const std::uint32_t error = files.attributes(path, attributes);
        return error == kJournalErrorFileNotFound || error == kPathNotFound;
    };
    store.quarantine = [=] {
        if (!files.move(path, path + u".bad", true)) files.remove(path);
    };
    return store;
}

DisplayV2Store displayV2FileStore(std::u16string path, JournalTrust trusted) {
    return displayV2FileStore(std::move(path), std::move(trusted), platformJournalFileSystem());
}

}  // namespace host
