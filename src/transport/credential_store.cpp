#include "transport/credential_store.h"

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "transport/broker_origin.h"
#include "foundation/files/temp_leftovers.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

std::atomic<bool> gMachineScope{true};

constexpr char kCredentialFileName[] = "credentials.dpapi";

// Zeroes a text when the holder ends, whatever path leaves the scope.
struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { secureZero(text); }
};

std::string buildPlaintext(const BrokerEndpoint& endpoint, const Credentials& credentials) {
    std::string text = "{\"origin\":" + jsonQuote(endpoint.origin) + ",\"hostId\":" + jsonQuote(credentials.hostId) +
                       ",\"token\":";
    // jsonQuote of a host token is the token in quotes (base64url needs no escaping); building it
    // in place keeps the secret out of temporaries.
    text += '"';
    text += credentials.token;
    text += '"';
    text += ",\"desktopId\":" + jsonQuote(credentials.desktopId);
    if (endpoint.scheme != "https") {
        std::string consent = toUtf8(endpoint.consentOriginW);
        text += ",\"httpConsentOrigin\":" + jsonQuote(consent);
    }
    text += '}';
    return text;
}

std::vector<std::uint8_t> readCredentialFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Protected host credential is invalid");
    std::vector<std::uint8_t> bytes(kCredentialFileMaxBytes + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) throw std::runtime_error("Protected host credential is invalid");
    std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0 || got > kCredentialFileMaxBytes) throw std::runtime_error("Protected host credential is invalid");
    bytes.resize(got);
    return bytes;
}

}  // namespace

bool machineCredentialScope() { return gMachineScope.load(); }
void setMachineCredentialScope(bool machine) { gMachineScope.store(machine); }

const CredentialStore& defaultCredentialStore() {
    static const CredentialStore store{platformCredentialFileAccess(), platformDpapiAccess()};
    return store;
}

std::filesystem::path credentialPath(const CredentialStore& store) {
    return (machineCredentialScope() ? store.files.machineFolder() : store.files.userFolder()) / kCredentialFileName;
}

std::filesystem::path credentialPath() { return credentialPath(defaultCredentialStore()); }

void wipeCredentials(Credentials& credentials) {
    secureZero(credentials.token);
    credentials.token.clear();
    secureZero(credentials.hostId);
    secureZero(credentials.desktopId);
}

void saveHostCredential(const Credentials& credentials, const CredentialStore& store) {
    if (!isHostTokenText(credentials.token)) throw std::runtime_error("Invalid host credential");
    BrokerEndpoint endpoint(credentials.origin, credentials.httpConsentOrigin);
    std::string plaintext = buildPlaintext(endpoint, credentials);
    WipeOnExit wipe{plaintext};

    const bool machine = machineCredentialScope();
    std::vector<std::uint8_t> blob;
    if (std::uint32_t error = store.dpapi.protect(plaintext, kCredentialDescription, machine, blob)) {
        throw WindowsOperationError("Protect host credential", error);
    }
    secureZero(plaintext);

    const std::filesystem::path target = credentialPath(store);
    if (machine) {
        store.files.ensureHostDataDirectories();
    } else {
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) throw std::filesystem::filesystem_error("create_directories", target.parent_path(), ec);
    }
    replaceProtectedFile(store.files, target, blob, "Create protected credential file",
                         "Cannot save protected host credential", "Commit protected credential");
}

void replaceProtectedFile(const CredentialFileAccess& files, const std::filesystem::path& target,
                          const std::vector<std::uint8_t>& blob, const char* createStep, const char* writeFailure,
                          const char* commitStep) {
    // What an earlier writer stopped before its move left (a protected copy of an older secret)
    // goes with this replacement; a younger temporary may be another writer's, between its write
    // and its move (nothing locks the credential, and requests are saved by two processes).
    removeTempFileLeftovers({target});
    std::filesystem::path temp = target;
    temp += files.tempSuffix();
    std::uint32_t createError = 0;
    if (!files.writeNew(temp, blob, createError)) {
        if (createError != 0) throw WindowsOperationError(createStep, createError);
        files.remove(temp);
        throw std::runtime_error(writeFailure);
    }
    if (std::uint32_t error = files.moveReplace(temp, target)) {
        files.remove(temp);
        throw WindowsOperationError(commitStep, error);
    }
}

void saveHostCredential(const Credentials& credentials) { saveHostCredential(credentials, defaultCredentialStore()); }

bool loadHostCredential(Credentials& credentials, const CredentialStore& store) {
    const std::filesystem::path path = credentialPath(store);
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
            ec == std::errc::invalid_argument || ec == std::errc::filename_too_long) {
            return false;
        }
        throw std::filesystem::filesystem_error("exists", path, ec);
    }
    if (!std::filesystem::exists(status)) return false;
    if (machineCredentialScope() && !store.files.isTrusted(path)) {
        throw std::runtime_error("Machine registration permissions must allow only System and Administrators to write");
    }
    std::vector<std::uint8_t> blob = readCredentialFile(path);
    std::string plaintext;
    WipeOnExit wipePlaintext{plaintext};
    if (std::uint32_t error = store.dpapi.unprotect(blob, plaintext)) {
        throw WindowsOperationError("Read protected host credential", error);
    }
    Json document = parseSecretJson(plaintext);
    secureZero(plaintext);
    struct WipeDocument {
        Json& value;
        ~WipeDocument() { wipeJsonStrings(&value); }
    } wipeDocument{document};

    std::u16string origin = toWide(jsonString(&jsonMember(&document, "origin")));
    std::u16string consent = toWide(jsonString(&jsonMember(&document, "httpConsentOrigin")));
    BrokerEndpoint endpoint(origin, consent);
    std::string token = jsonString(&jsonMember(&document, "token"));
    WipeOnExit wipeToken{token};
    if (!isHostTokenText(token)) throw std::runtime_error("Protected host credential is invalid");

    credentials.origin = endpoint.originW;
    credentials.httpConsentOrigin = endpoint.consentOriginW;
    credentials.hostId = jsonString(&jsonMember(&document, "hostId"));
    secureZero(credentials.token);
    credentials.token = token;
    credentials.desktopId = jsonString(&jsonMember(&document, "desktopId"));
    return true;
}

bool loadHostCredential(Credentials& credentials) { return loadHostCredential(credentials, defaultCredentialStore()); }

}  // namespace host
