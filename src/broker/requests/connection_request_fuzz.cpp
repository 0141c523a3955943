// libFuzzer target for what a connection request reads from outside: the broker's status
// responses (applied to a pending request, as a creation answer or a later one), the stored
// plaintext of the request file, and (first byte 4 modulo 8) the file itself as the store loads
// it, its protection taken off as the identity. Every refusal must be a std::runtime_error that
// leaves the request as it was; an accepted response must leave a consistent request, alive for
// at most a day whatever its expiry; an accepted stored text must write back to a text that
// reads back the same; every file the store refuses must be refused as damaged, and one it
// accepts must be read as its text is.
// Fuzz sources: connection_request.cpp connection_request_codes.cpp broker_origin.cpp
// Fuzz sources: broker_http.cpp url_ascii_linux.cpp credential_store.cpp dpapi.cpp json.cpp
// Fuzz sources: broker_health_reply.cpp text.cpp windows_error.cpp ipv6_groups.cpp
// Fuzz sources: time/clocks.cpp time/linux/clocks.cpp hresult_check.cpp connection_request_store.cpp
// Fuzz sources: temp_leftovers.cpp secret_text.cpp
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker/requests/connection_request.h"

namespace {

using namespace host;

ConnectionRequest pending(bool creation) {
    ConnectionRequest r;
    r.origin = u"https://broker.example";
    r.requestKey = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
    if (!creation) r.requestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    r.hostname = "PC-1";
    r.machineUuid = "4c4c4544-0042-3510-8052-b4c04f4b4d32";
    r.version = "1.0.0";
    return r;
}

void applyResponse(std::string_view text, bool creation, bool cancelled) {
    Json response;
    try {
        response = parseControlJson(text);
    } catch (const std::runtime_error&) {
        return;
    }
    ConnectionRequest r = pending(creation);
    if (cancelled) r.status = "cancelled";
    const std::string before = connectionRequestStateJson(r);
    try {
        r.applyStatus(response, creation, 1767225600000ULL);
    } catch (const std::runtime_error&) {
        if (connectionRequestStateJson(r) != before) std::abort();
        return;
    }
    if (r.requestId.empty() || r.failures != 0 || r.nextAttempt < 1767225603000ULL) std::abort();
    // Whatever the broker's expiry, the request lives on for at most a day.
    if (r.expires <= 1767225600000ULL || r.expires > 1767225600000ULL + 86400000ULL) std::abort();
    if ((r.status == "rejected" || r.status == "expired") && !r.requestKey.empty()) std::abort();
    if (r.status == "approved" && !creation && !isHostTokenText(r.approvedCredentials.token)) std::abort();
    if (!creation && !r.approvedCredentials.token.empty() && r.status != "approved") std::abort();
}

void readStored(std::string_view text) {
    ConnectionRequest r;
    try {
        r = parseConnectionRequestState(text);
    } catch (const std::runtime_error&) {
        return;
    }
    const std::string written = connectionRequestStateJson(r);
    if (connectionRequestStateJson(parseConnectionRequestState(written)) != written) std::abort();
}

// One file per process, written for an input and removed after it.
const std::filesystem::path& storeFile() {
    static const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                              ("zorvane-connection-request-fuzz-" + std::to_string(::getpid()) + ".dpapi");
    return path;
}

void loadStored(std::string_view bytes) {
    std::ofstream(storeFile(), std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ConnectionRequestStore store;
    store.path = [] { return storeFile(); };
    store.isPrivate = [](const std::filesystem::path&) { return true; };
    store.dpapi.unprotect = [](const std::vector<std::uint8_t>& blob, std::string& plaintext) {
        plaintext.assign(blob.begin(), blob.end());
        return 0u;
    };
    std::optional<ConnectionRequest> loaded;
    try {
        loaded = loadConnectionRequest(store);
    } catch (const DamagedConnectionRequest&) {
        std::filesystem::remove(storeFile());
        return;
    }
    std::filesystem::remove(storeFile());
    if (!loaded || connectionRequestStateJson(*loaded) != connectionRequestStateJson(parseConnectionRequestState(bytes)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 8) {
        case 0:
            readStored(text);
            break;
        case 4:
            loadStored(text);
            break;
        default:
            applyResponse(text, data[0] % 4 == 1, data[0] % 8 >= 4);
            break;
    }
    return 0;
}
