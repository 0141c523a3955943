#include "media/encode/encoder_settings_store.h"

#include <stdexcept>
#include <system_error>
#include <vector>

#include "foundation/files/data_dir.h"
#include "foundation/events/event_reader.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/text.h"
#include "media/encode/encoder_info.h"
#include "media/encode/encoder_usage.h"

namespace host {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* code) { throw std::runtime_error(code); }

constexpr std::uint32_t kErrorAlreadyExists = 183;

bool isLowerHex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "videoEncoder" as the view shows it.
std::string viewBackend(const Json& document) {
    const std::string encoder = jsonString(&jsonMember(&document, "videoEncoder"));
    if (encoder == "auto") return "auto";
    if (encoder == "gpu" || encoder == "nvenc" || encoder == "amf" || encoder == "qsv" || encoder == "qsv-mft")
        return "gpu";
    if (encoder == "mft") return "mft";
    return "x264";
}

std::vector<std::uint64_t> candidateLuidsOf(const std::vector<gpu::Adapter>& adapters) {
    std::vector<std::uint64_t> luids;
    for (const gpu::Adapter& a : adapters) {
        if (a.luid != 0 && (a.vendorId == gpu::kVendorNvidia || a.vendorId == gpu::kVendorAmd ||
                            a.vendorId == gpu::kVendorIntel))
            luids.push_back(a.luid);
    }
    return luids;
}

struct Inventory {
    std::vector<gpu::Adapter> adapters;
    bool known = false;
};

Inventory takeInventory(const EncoderSettingsStoreAccess& access) {
    Inventory inventory;
    try {
        if (access.listAdapters) {
            inventory.adapters = access.listAdapters();
            inventory.known = true;
        }
    } catch (...) {
        inventory.adapters.clear();
        inventory.known = false;
    }
    return inventory;
}

std::string viewOf(const EncoderSettingsStoreAccess& access, const EncoderSettingsState& state,
                   const Inventory& inventory) {
    EncoderSettingsViewInput input;
    input.administrator = access.isAdministrator && access.isAdministrator();
    input.inventoryKnown = inventory.known;
    std::string events;
    try {
        if (access.readOperationalEvents) {
            events = access.readOperationalEvents();
            input.eventsReadable = true;
        }
    } catch (...) {
        input.eventsReadable = false;
    }
    input.eventsText = events;
    return encoderSettingsViewJson(state, inventory.adapters, input);
}

// "encoder.json." + "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" + ".new": a change's new content.
bool isNewContentName(std::string_view name) {
    constexpr std::string_view kPrefix = "encoder.json.";
    constexpr std::string_view kSuffix = ".new";
    if (name.size() != kPrefix.size() + 38 + kSuffix.size()) return false;
    if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
    const std::string_view guid = name.substr(kPrefix.size(), 38);
    if (guid.front() != '{' || guid.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const char c = guid[i];
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// New content that a crashed change left beside encoder.json. Only called with the lock held,
// so no running change owns any of them; no reader ever looks at them.
void removeStrayNewContent(const EncoderSettingsStoreAccess& access, const fs::path& folder) {
    if (!access.listFiles || !access.removeFile) return;
    try {
        for (const std::string& name : access.listFiles(folder))
            if (isNewContentName(name)) access.removeFile(folder / name);
    } catch (...) {
        // A stray that cannot be removed now is removed by a later change.
    }
}

}  // namespace

EncoderSettingsStoreAccess platformEncoderSettingsStoreAccess() {
    EncoderSettingsStoreAccess access;
    access.dataDirectory = [] { return hostDataDirectory(); };
    access.trusted = [](const fs::path& path) { return isTrustedSystemPath(path); };
    access.tempSuffix = [] { return toUtf8(uniqueTempFileName()); };
    access.crypto = sharedCryptoAccess();
    access.listAdapters = [] { return gpu::listAdapters(); };
    access.isAdministrator = [] { return isProcessAdministrator(); };
    access.readOperationalEvents = [] { return readOperationalEvents(); };
    const ProtectedFileAccess files = platformProtectedFileAccess();
    access.pathFacts = files.pathFacts;
    access.write = files.write;
    access.flush = files.flush;
    access.moveReplace = files.moveReplace;
    access.removeFile = files.removeFile;
    bindEncoderSettingsFiles(access);
    return access;
}

fs::path encoderSettingsPath(const EncoderSettingsStoreAccess& access) {
    return access.dataDirectory() / kEncoderSettingsFileName;
}

fs::path encoderSettingsPath() { return hostDataDirectory() / kEncoderSettingsFileName; }

std::string encoderSettingsRevision(std::string_view bytes, const CryptoAccess& crypto) {
    CryptoHandle provider = nullptr;
    if (!crypto.openAlgorithmProvider || crypto.openAlgorithmProvider(u"SHA256", provider) < 0 || provider == nullptr)
        fail("encoder_settings_unavailable");
    struct ProviderCloser {
        const CryptoAccess& crypto;
        CryptoHandle provider;
        ~ProviderCloser() {
            if (crypto.closeAlgorithmProvider) crypto.closeAlgorithmProvider(provider);
        }
    } providerCloser{crypto, provider};
    std::uint32_t objectLength = 0;
    if (crypto.objectLength(provider, objectLength) < 0 || objectLength < 1 || objectLength > 65536)
        fail("encoder_settings_unavailable");
    std::vector<std::uint8_t> object(objectLength);
    CryptoHandle hash = nullptr;
    if (crypto.createHash(provider, object, hash) < 0 || hash == nullptr) fail("encoder_settings_unavailable");
    struct HashCloser {
        const CryptoAccess& crypto;
        CryptoHandle hash;
        ~HashCloser() {
            if (crypto.destroyHash) crypto.destroyHash(hash);
        }
    } hashCloser{crypto, hash};
    std::uint8_t digest[32] = {};
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (crypto.hashData(hash, std::span<const std::uint8_t>(data, bytes.size())) < 0 ||
        crypto.finishHash(hash, std::span<std::uint8_t>(digest, sizeof digest)) < 0)
        fail("encoder_settings_unavailable");
    return lowerHex(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::string encoderSettingsRevision(std::string_view bytes) {
    return encoderSettingsRevision(bytes, sharedCryptoAccess());
}

std::string jsonStringValue(std::string_view text) { return jsonQuote(text); }

void ensureEncoderSettingsDirectories(const EncoderSettingsStoreAccess& access, bool create) {
    const fs::path data = access.dataDirectory();
    for (const fs::path& folder : {data.parent_path(), data}) {
        std::optional<FileFacts> facts;
        try {
            facts = access.pathFacts(folder);
        } catch (...) {
            fail("encoder_settings_untrusted");
        }
        if (!facts) {
            if (!create) continue;
            const std::uint32_t error = access.createDirectory(folder);
            if (error != 0 && error != kErrorAlreadyExists) fail("encoder_settings_untrusted");
            std::optional<FileFacts> made;
            try {
                made = access.pathFacts(folder);
            } catch (...) {
                made.reset();
            }
            if (!made || !made->directory || made->reparsePoint || !access.trusted(folder))
                fail("encoder_settings_untrusted");
            continue;
        }
        if (!facts->directory || facts->reparsePoint || !access.trusted(folder)) fail("encoder_settings_untrusted");
    }
}

EncoderSettingsState readEncoderSettingsState(const EncoderSettingsStoreAccess& access) {
    ensureEncoderSettingsDirectories(access, false);
    EncoderSettingsState state;
    const fs::path path = encoderSettingsPath(access);
    std::optional<FileFacts> facts;
    try {
        facts = access.pathFacts(path);
    } catch (...) {
        fail("encoder_settings_unavailable");
    }
    if (!facts) {
        state.revision = encoderSettingsRevision(kEncoderSettingsAbsentMarker, access.crypto);
        return state;
    }
    if (facts->directory || facts->reparsePoint || !access.trusted(path)) fail("encoder_settings_untrusted");
    const std::optional<std::string> bytes = access.readFile(path, kEncoderSettingsMaxBytes + 1);
    if (!bytes) fail("encoder_settings_unavailable");
    if (bytes->size() > kEncoderSettingsMaxBytes) fail("encoder_settings_invalid");
    Json document = parseControlJson(*bytes);
    if (!document.isObject()) fail("encoder_settings_invalid");
    state.revision = encoderSettingsRevision(*bytes, access.crypto);
    state.text = *bytes;
    state.backend = viewBackend(document);
    if (state.backend == "gpu") {
        const std::optional<std::uint64_t> luid =
            parseAdapterLuidText(jsonString(&jsonMember(&document, "gpuAdapter")));
        if (luid && *luid != 0) state.adapter = luid;
    }
    const std::string operation = jsonString(&jsonMember(&document, "zorvaneEncoderOperation"));
    if (isCanonicalGuidText(operation)) state.operationId = operation;
    state.document = std::move(document);
    return state;
}

EncoderSettingsState readEncoderSettingsState() { return readEncoderSettingsState(platformEncoderSettingsStoreAccess()); }

std::string validateEncoderSettingsRequest(const EncoderSettingsRequest& r) {
    if (!r.confirmed) return "confirmation_required";
    if (!isCanonicalGuidText(r.operationId) || !isLowerHex64(r.expectedRevision))
        return "encoder_settings_invalid_request";
    if (r.backend != "x264" && r.backend != "mft" && r.backend != "gpu" && r.backend != "auto")
        return "encoder_settings_invalid_request";
    if (r.adapter && r.backend != "gpu") return "encoder_settings_invalid_request";
    if (r.backend == "gpu" && (!r.adapter || *r.adapter == 0)) return "encoder_settings_invalid_request";
    return {};
}

std::string decideEncoderSettingsChange(const EncoderSettingsState& state, const EncoderSettingsRequest& request,
                                        const std::vector<std::uint64_t>& candidateLuids) {
    const std::string invalid = validateEncoderSettingsRequest(request);
    if (!invalid.empty()) return invalid;
    if (request.backend == "gpu") {
        bool candidate = false;
        for (std::uint64_t luid : candidateLuids) candidate = candidate || luid == *request.adapter;
        if (!candidate) return "encoder_adapter_changed";
    }
    if (state.operationId == request.operationId) {
        return state.backend == request.backend && state.adapter == request.adapter ? "duplicate"
                                                                                    : "encoder_settings_invalid_request";
    }
    return state.revision == request.expectedRevision ? "apply" : "encoder_settings_changed";
}

std::string encoderSettingsView(const EncoderSettingsStoreAccess& access) {
    const EncoderSettingsState state = readEncoderSettingsState(access);
    return viewOf(access, state, takeInventory(access));
}

std::string encoderSettingsView() { return encoderSettingsView(platformEncoderSettingsStoreAccess()); }

EncoderSettingsRequest parseEncoderSettingsRequest(const Json& request) {
    static constexpr const char* kMembers[] = {"action",  "operationId", "expectedRevision",
                                               "backend", "adapterId",   "confirmed"};
    if (!request.isObject()) fail("encoder_settings_invalid_request");
    const JsonObject& object = std::get<JsonObject>(request);
    if (object.size() != 6) fail("encoder_settings_invalid_request");
    for (const char* member : kMembers)
        if (!object.contains(member)) fail("encoder_settings_invalid_request");
    EncoderSettingsRequest r;
    r.operationId = jsonString(&jsonMember(&request, "operationId"));
    r.expectedRevision = jsonString(&jsonMember(&request, "expectedRevision"));
    r.backend = jsonString(&jsonMember(&request, "backend"));
    r.confirmed = jsonBool(&jsonMember(&request, "confirmed"), false);
    const Json& adapter = jsonMember(&request, "adapterId");
    if (adapter.isString()) {
        // Only the spelling formatLuid writes: one adapter, one text.
        const std::string& text = std::get<std::string>(adapter);
        const std::optional<std::uint64_t> luid = parseAdapterLuidText(text);
        if (!luid || formatLuid(*luid) != text) fail("encoder_settings_invalid_request");
        r.adapter = *luid;
    } else if (!adapter.isNull()) {
        fail("encoder_settings_invalid_request");
    }
    return r;
}

std::string applyEncoderSettings(const EncoderSettingsStoreAccess& access, const EncoderSettingsRequest& request) {
    const std::string invalid = validateEncoderSettingsRequest(request);
    if (!invalid.empty()) throw std::runtime_error(invalid);
    ensureEncoderSettingsDirectories(access, true);

    const fs::path folder = access.dataDirectory();
    const fs::path lockPath = folder / kEncoderSettingsLockName;
    std::optional<FileFacts> lockFacts;
    try {
        lockFacts = access.pathFacts(lockPath);
    } catch (...) {
        fail("encoder_settings_untrusted");
    }
    if (lockFacts && !access.trusted(lockPath)) fail("encoder_settings_untrusted");
    // Held until this function returns, on every path: no other change runs meanwhile.
    NativeFile lock = access.openLock(lockPath);
    if (!lock) fail("encoder_settings_busy");
    if (!access.trusted(lockPath)) fail("encoder_settings_untrusted");
    removeStrayNewContent(access, folder);

    const EncoderSettingsState state = readEncoderSettingsState(access);
    const Inventory inventory = takeInventory(access);
    const std::string decision = decideEncoderSettingsChange(state, request, candidateLuidsOf(inventory.adapters));
    if (decision == "duplicate") return viewOf(access, state, inventory);
    if (decision != "apply") throw std::runtime_error(decision);

    Json document = state.document;
    JsonObject& object = std::get<JsonObject>(document);
    object["videoEncoder"] = Json(request.backend);
    if (request.adapter) {
        object["gpuAdapter"] = Json(formatLuid(*request.adapter));
    } else {
        object.erase("gpuAdapter");
    }
    object["zorvaneEncoderOperation"] = Json(request.operationId);
    const std::string text = serializeJson(&document);
    if (text.size() > kEncoderSettingsMaxBytes) fail("encoder_settings_invalid");

    const fs::path target = encoderSettingsPath(access);
    std::string suffix;
    try {
        suffix = access.tempSuffix();
    } catch (...) {
        fail("encoder_settings_save_failed");
    }
    const fs::path next = fs::path(target.native() + fs::path(suffix).native());
    NativeFile file = access.createNew(next);
    if (!file) fail("encoder_settings_save_failed");
    if (!access.write(file, text) || !access.flush(file)) {
        access.discard(file, next);
        fail("encoder_settings_save_failed");
    }
    // Closed before the move: the replacement needs the file without an open handle.
    file.reset();

    auto dropNext = [&] { access.removeFile(next); };
    try {
        if (readEncoderSettingsState(access).revision != request.expectedRevision) {
            dropNext();
            fail("encoder_settings_changed");
        }
    } catch (...) {
        dropNext();
        throw;
    }
    if (access.moveReplace(next, target) != 0) {
        dropNext();
        fail("encoder_settings_save_failed");
    }
    EncoderSettingsState written;
    try {
        written = readEncoderSettingsState(access);
    } catch (...) {
        fail("encoder_settings_result_unknown");
    }
    if (written.operationId != request.operationId || written.backend != request.backend ||
        written.adapter != request.adapter)
        fail("encoder_settings_result_unknown");
    return viewOf(access, written, inventory);
}

std::string applyEncoderSettings(const EncoderSettingsStoreAccess& access, const Json& request) {
    if (!access.isAdministrator || !access.isAdministrator()) fail("administrator_required");
    return applyEncoderSettings(access, parseEncoderSettingsRequest(request));
}

std::string applyEncoderSettings(const Json& request) {
    return applyEncoderSettings(platformEncoderSettingsStoreAccess(), request);
}

}  // namespace host
