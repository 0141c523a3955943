#include "accounts/rdp_credentials.h"

#include "accounts/autologon/autologon_platform.h"
#include "accounts/local_accounts.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/crypto/secret_text.h"
#include "foundation/files/data_dir.h"
#include "foundation/files/protected_file.h"
#include "foundation/files/temp_leftovers.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr char16_t kDescription[] = u"Zorvane Windows RDP account";
constexpr std::size_t kFileMaxBytes = 16384;

[[noreturn]] void fail(const char* code) { throw RdpCredentialError(code); }

bool printable(std::u16string_view text) {
    for (char16_t c : text) {
        if (c < 32 || c == 127) return false;
    }
    return true;
}

void wipe(std::u16string& text) {
    secureZero(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

}  // namespace

RdpCredentials parseRdpCredentials(const std::string& accountUtf8, const std::string& passwordUtf8) {
    std::optional<std::u16string> account = tryToWide(accountUtf8);
    std::optional<std::u16string> password = tryToWide(passwordUtf8);
    RdpCredentials credentials;
    if (password) {
        credentials.password = autologon::Secret(*password);
        wipe(*password);
    }
    if (!account || !password) fail("rdp_credentials_invalid_input");
    if (account->empty() || account->size() > 256 || credentials.password.empty() ||
        credentials.password.size() > 256 || !printable(*account) || !printable(credentials.password.text())) {
        fail("rdp_credentials_invalid_input");
    }
    credentials.account = *account;
    const std::size_t slash = account->find(u'\\');
    if (slash != std::u16string::npos) {
        credentials.domain = account->substr(0, slash);
        credentials.userName = account->substr(slash + 1);
        if (credentials.userName.find(u'\\') != std::u16string::npos || credentials.domain.empty() ||
            credentials.domain.size() > 255 || credentials.userName.empty() || credentials.userName.size() > 256) {
            fail("rdp_credentials_invalid_input");
        }
    } else {
        credentials.userName = *account;
        // Assigned by count: GCC 12 at -O3 takes a literal's copy here for an overlapping one.
        credentials.domain.assign(account->find(u'@') != std::u16string::npos ? 0 : 1, u'.');
    }
    return credentials;
}

void saveRdpCredentials(const std::string& account, const std::string& password, const std::string& confirmation,
                        const std::function<std::uint32_t(const RdpCredentials&)>& validate,
                        const std::function<void(const RdpCredentials&)>& store) {
    if (password != confirmation) fail("rdp_credentials_confirmation");
    RdpCredentials credentials = parseRdpCredentials(account, password);
    const std::uint32_t code = validate(credentials);
    if (code == 1317 || code == 1323 || code == 1326) fail("rdp_credentials_invalid");
    if ((code >= 1327 && code <= 1331) || code == 1793 || code == 1907 || code == 1909) fail("rdp_account_restricted");
    if (code != 0) fail("rdp_credentials_validation_failed");
    store(credentials);
}

std::uint32_t rdpNetworkLogonCheck(const RdpCredentials& credentials) {
    return autologon::platformAutologonPlatform().logonNetwork(credentials.userName, credentials.domain,
                                                                credentials.password);
}

void storeRdpCredentials(const RdpCredentials& credentials) { storeRdpCredentialsThrough(credentials, platformProtectedFileAccess()); }

void storeRdpCredentialsThrough(const RdpCredentials& credentials, const ProtectedFileAccess& files) {
    std::filesystem::path temp;
    try {
        ensureHostDataDirectories();
        // An earlier store stopped before its move left a protected copy of an older password;
        // a younger temporary may be another settings request's store in the middle of its move.
        removeTempFileLeftovers({rdpCredentialsPath()});
        // The password and the text that carries it are built only in owners that wipe them.
        SecretText password;
        password.appendUtf8(credentials.password.text());
        SecretText text;
        text.append("{\"format\":1,\"username\":");
        text.appendJsonQuoted(toUtf8(credentials.account));
        text.append(",\"password\":");
        text.appendJsonQuoted(password.view());
        text.append("}");
        std::vector<std::uint8_t> blob;
        if (platformDpapiAccess().protect(text.view(), kDescription, true, blob) != 0)
            fail("rdp_credentials_storage_failed");
        const std::filesystem::path path = rdpCredentialsPath();
        temp = path;
        temp += std::filesystem::path(uniqueTempFileName());
        bool written = false;
        {
            OpenAnswer created = files.openFile(nullptr, temp, FileOpenKind::CreateNew);
            if (created.outcome != OpenOutcome::Opened) fail("rdp_credentials_storage_failed");
            written = files.write(created.file, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size())) &&
                      files.flush(created.file);
        }
        if (!written || files.moveReplace(temp, path) != 0) {
            files.removeFile(temp);
            fail("rdp_credentials_storage_failed");
        }
    } catch (const RdpCredentialError&) {
        throw;
    } catch (...) {
        fail("rdp_credentials_storage_failed");
    }
}

std::optional<RdpCredentials> loadRdpCredentials() {
    const std::filesystem::path path = rdpCredentialsPath();
    const ProtectedFileAccess files = platformProtectedFileAccess();
    if (!files.pathFacts(path)) return std::nullopt;  // other failures propagate as filesystem errors
    if (!isPrivateSystemPath(path)) fail("rdp_credentials_storage_failed");
    OpenAnswer opened = files.openFile(nullptr, path, FileOpenKind::ReadShared);
    if (opened.outcome != OpenOutcome::Opened) fail("rdp_credentials_storage_failed");
    std::string bytes;
    if (!files.read(opened.file, kFileMaxBytes + 1, bytes)) fail("rdp_credentials_storage_failed");
    if (bytes.empty() || bytes.size() > kFileMaxBytes) fail("rdp_credentials_invalid_input");
    std::string plain;
    if (platformDpapiAccess().unprotect(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), plain) != 0) {
        secureZero(plain);
        fail("rdp_credentials_storage_failed");
    }
    Json parsed;
    try {
        parsed = parseSecretJson(plain);
    } catch (...) {
        secureZero(plain);
        throw;
    }
    secureZero(plain);
    struct Wipe {
        Json& json;
        ~Wipe() { wipeJsonStrings(&json); }
    } wipeParsed{parsed};
    const Json& format = jsonMember(&parsed, "format");
    const Json& password = jsonMember(&parsed, "password");
    if (!format.isNumber() || std::get<double>(format) != 1 || !password.isString()) {
        fail("rdp_credentials_invalid_input");
    }
    return parseRdpCredentials(jsonString(&jsonMember(&parsed, "username")), std::get<std::string>(password));
}

RdpCredentialsStatus rdpCredentialsStatus() {
    RdpCredentialsStatus status;
    try {
        std::optional<RdpCredentials> loaded = loadRdpCredentials();
        if (loaded) {
            status.configured = true;
            status.username = toUtf8(loaded->account);
        }
    } catch (const RdpCredentialError& error) {
        status = RdpCredentialsStatus{};
        status.error = std::string(error.what()) == "rdp_credentials_invalid_input" ? "invalid_stored_credentials"
                                                                                      : "storage_unavailable";
    } catch (...) {
        status = RdpCredentialsStatus{};
        status.error = "storage_unavailable";
    }
    return status;
}

void clearRdpCredentials() {
    const std::filesystem::path path = rdpCredentialsPath();
    const ProtectedFileAccess files = platformProtectedFileAccess();
    std::optional<FileFacts> facts;
    try {
        facts = files.pathFacts(path);
    } catch (...) {
        fail("rdp_credentials_storage_failed");
    }
    // A cleared password stays in no stopped store's leftover either; a store in the middle of
    // its move then fails it and says so.
    removeAllTempFileLeftovers({path});
    if (!facts) return;
    if (!isPrivateSystemPath(path) || !files.removeFile(path)) fail("rdp_credentials_storage_failed");
}

bool saveRdpCredentialsAction(const Json& request, const std::string& password, const std::string& confirmation,
                              const std::function<bool()>& notify) {
    saveRdpCredentials(jsonString(&jsonMember(&request, "username")), password, confirmation, rdpNetworkLogonCheck,
                       storeRdpCredentials);
    try {
        return notify();
    } catch (...) {
        return false;
    }
}

std::vector<std::uint8_t> rdpAccountSid() {
    std::optional<RdpCredentials> credentials = loadRdpCredentials();
    if (!credentials) return {};
    std::u16string name = credentials->account;
    const LocalAccountApi api = platformLocalAccountApi();
    if (credentials->domain == u".") {
        const std::optional<std::u16string> computer = api.computerName();
        if (!computer) return {};
        name = *computer + u"\\" + credentials->userName;
    }
    const NameLookup lookup = api.lookupName(name);
    if (lookup.error != 0 || lookup.use != kSidTypeUser || !sidToText(lookup.sid)) return {};
    return lookup.sid;
}

}  // namespace host
