// The stored connection request (DPAPI, private folder), the approval that becomes the
// registration, and the bindings of ConnectionAccess.
#include <cerrno>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "transport/broker_http.h"
#include "broker/requests/connection_request.h"
#include "broker/requests/connection_request_codes.h"
#include "broker/enrollment/enrollment.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"
#include "settings/machine_settings.h"
#include "foundation/platform/product_version.h"
#include "foundation/time/clocks.h"

namespace host {
namespace {


struct WipeString {
    std::string& text;
    ~WipeString() { secureZero(text); }
};

bool absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

std::vector<std::uint8_t> readRequestFile(const std::filesystem::path& path) {
    auto unreadable = [&path] {
        const int error = errno != 0 ? errno : EIO;
        return std::filesystem::filesystem_error("Read private connection request", path,
                                                 std::error_code(error, std::generic_category()));
    };
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw unreadable();
    std::vector<std::uint8_t> bytes(kConnectionRequestFileMaxBytes + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) throw unreadable();
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0 || got > kConnectionRequestFileMaxBytes) {
        throw DamagedConnectionRequest("Invalid protected connection request");
    }
    bytes.resize(got);
    return bytes;
}

// The host id of the stored registration, or empty; the loaded token is wiped.
std::string storedHostId() {
    Credentials current;
    try {
        if (!loadHostCredential(current)) return {};
    } catch (const std::exception&) {
        wipeCredentials(current);
        return {};
    }
    std::string id = current.hostId;
    wipeCredentials(current);
    return id;
}

}  // namespace

std::filesystem::path connectionRequestPath() { return hostDataDirectory() / "private" / kConnectionRequestFileName; }

ConnectionRequestStore platformConnectionRequestStore() {
    ConnectionRequestStore store;
    store.files = platformCredentialFileAccess();
    store.dpapi = platformDpapiAccess();
    store.path = [] { return connectionRequestPath(); };
    store.isPrivate = [](const std::filesystem::path& p) { return isPrivateSystemPath(p); };
    return store;
}

std::optional<ConnectionRequest> loadConnectionRequest(const ConnectionRequestStore& store) {
    const std::filesystem::path path = store.path();
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (ec) {
        if (absent(ec)) return std::nullopt;
        throw std::filesystem::filesystem_error("Query private connection request", path, ec);
    }
    if (!std::filesystem::exists(status)) return std::nullopt;
    if (!store.isPrivate(path)) throw std::runtime_error("Unsafe connection request permissions");
    std::vector<std::uint8_t> blob = readRequestFile(path);
    std::string plaintext;
    WipeString wipe{plaintext};
    if (std::uint32_t error = store.dpapi.unprotect(blob, plaintext)) {
        throw WindowsOperationError("Read private connection request", error);
    }
    try {
        return parseConnectionRequestState(plaintext);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw DamagedConnectionRequest(e.what());
    }
}

std::optional<ConnectionRequest> loadConnectionRequest() {
    return loadConnectionRequest(platformConnectionRequestStore());
}

void saveConnectionRequest(const ConnectionRequest& request, const ConnectionRequestStore& store) {
    store.files.ensureHostDataDirectories();
    std::string plaintext = connectionRequestStateJson(request);
    WipeString wipe{plaintext};
    std::vector<std::uint8_t> blob;
    if (std::uint32_t error = store.dpapi.protect(plaintext, kConnectionRequestDescription, true, blob)) {
        throw WindowsOperationError("Protect connection request", error);
    }
    secureZero(plaintext);
    replaceProtectedFile(store.files, store.path(), blob, "Create private connection request",
                         "Cannot save private connection request", "Commit private connection request");
}

void saveConnectionRequest(const ConnectionRequest& request) {
    saveConnectionRequest(request, platformConnectionRequestStore());
}

void saveApprovedRegistration(const Credentials& credentials, const std::string& baseHostId) {
    Credentials previous;
    struct WipePrevious {
        Credentials& value;
        ~WipePrevious() { wipeCredentials(value); }
    } wipePrevious{previous};
    bool loaded = false;
    try {
        loaded = loadHostCredential(previous);
    } catch (const std::exception&) {
        loaded = false;
    }
    const std::string current = loaded ? previous.hostId : std::string();
    // The same approval stored before (a commit that saved the registration but not the
    // request) is no change of registration.
    if (current != baseHostId && !(loaded && previous.hostId == credentials.hostId)) {
        throw std::runtime_error("Registration changed during approval");
    }
    saveHostCredential(credentials);
    try {
        saveMachineSettings(credentials);
    } catch (...) {
        if (loaded) {
            saveHostCredential(previous);
        } else {
            std::error_code ec;
            std::filesystem::remove(credentialPath(), ec);
            if (ec && !absent(ec)) throw std::runtime_error("Registration rollback failed");
        }
        throw;
    }
}

ConnectionAccess nativeConnectionAccess() {
    ConnectionAccess access;
    access.acquireStateLock = [](std::uint32_t timeoutMs) {
        return acquireConnectionLock(kConnectionStateLockName, timeoutMs);
    };
    access.acquireNetworkLock = [](std::uint32_t timeoutMs) {
        return acquireConnectionLock(kConnectionNetworkLockName, timeoutMs);
    };
    access.loadRequest = [] { return loadConnectionRequest(); };
    access.saveRequest = [](const ConnectionRequest& r) { saveConnectionRequest(r); };
    access.postRequest = [](const BrokerEndpoint& endpoint, std::u16string_view path, std::string_view body) {
        return postBrokerJson(endpoint, path, body, kConnectionRequestHeaders);
    };
    access.saveApproval = [](const Credentials& c, const std::string& base) { saveApprovedRegistration(c, base); };
    access.currentHostId = storedHostId;
    access.machineUuid = [] { return readSmbiosUuid(); };
    access.nowMs = [] { return currentUnixMs(); };
    access.tickMs = [] { return machineTickMilliseconds(); };
    static const auto reckoning = std::make_shared<ConnectionClockReckoning>();
    access.reckoning = reckoning;
    return access;
}

std::string connectionStatusText() { return connectionStatusText(nativeConnectionAccess()); }

bool requestConnection(std::u16string_view origin, std::u16string_view consentOrigin) {
    if (!isProcessAdministrator()) throw std::runtime_error(kAdministratorRequired);
    probeBrokerVersion(origin, consentOrigin);
    const MachineIdentityAccess machine = platformMachineIdentityAccess();
    std::u16string name;
    if (std::uint32_t error = machine.computerName(name)) throw WindowsOperationError("Read request hostname", error);
    const ConnectionAccess access = nativeConnectionAccess();
    std::string code = newRequestCode();
    WipeString wipe{code};
    const std::string uuid = readSmbiosUuid(machine);
    createConnectionRequest(access, origin, toUtf8(name), uuid, std::string(kProductVersion), code, consentOrigin);
    secureZero(code);
    return connectionRequestStep(access);
}

}  // namespace host
