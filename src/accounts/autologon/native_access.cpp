#include "accounts/autologon/native_access.h"

#include <algorithm>
#include <system_error>

#include "accounts/autologon/recovery_record.h"
// The machine-wide named mutex with its protected access list is the broker's connection lock.
#include "servicecontrol/connection_lock.h"
#include "foundation/crypto/crypto.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/files/data_dir.h"
#include "foundation/files/protected_file.h"
#include "foundation/files/temp_leftovers.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/text.h"

namespace host::autologon {
namespace {

constexpr std::uint32_t kErrorMoreData = 234;
constexpr char16_t kRecordDescription[] = u"Zorvane Windows automatic login recovery v1";
constexpr char16_t kKeyDescription[] = u"Zorvane Windows automatic login revision key v1";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyFileMaxBytes = 4096;

[[noreturn]] void unavailableState() { throw Failure("state_unavailable"); }
[[noreturn]] void unavailableStorage() { throw Failure("storage_unavailable"); }

// Whether something (a link included) is at the path; other errors propagate.
bool somethingAt(const ProtectedFileAccess& files, const std::filesystem::path& path) {
    return files.pathFacts(path).has_value();
}

// The whole protected file of at most maxBytes + 1 bytes: no value when missing. Refuses
// (storage_unavailable) a file or folder that is not private.
std::optional<std::string> readPrivateFile(const std::filesystem::path& path, std::size_t maxBytes) {
    const ProtectedFileAccess files = platformProtectedFileAccess();
    std::optional<FileFacts> facts;
    try {
        facts = files.pathFacts(path);
    } catch (...) {
        unavailableStorage();
    }
    if (!facts) return std::nullopt;
    if (!isPrivateSystemPath(path) || !isPrivateSystemPath(path.parent_path())) unavailableStorage();
    OpenAnswer opened = files.openFile(nullptr, path, FileOpenKind::ReadShared);
    if (opened.outcome == OpenOutcome::Missing) return std::nullopt;
    if (opened.outcome != OpenOutcome::Opened) unavailableStorage();
    std::string bytes;
    if (!files.read(opened.file, maxBytes + 1, bytes)) unavailableStorage();
    return bytes;
}

// Replaces the file with the blob through a private temporary sibling moved over it. Every
// caller holds the autologon lock, so what a sibling of the file is now was left by a writer
// stopped before its move; it goes first.
void replacePrivateFile(const ProtectedFileAccess& files, const std::filesystem::path& path,
                        const std::vector<std::uint8_t>& blob) {
    removeAllTempFileLeftovers({path});
    std::filesystem::path temp = path;
    temp += std::filesystem::path(uniqueTempFileName());
    {
        OpenAnswer created = files.openFile(nullptr, temp, FileOpenKind::CreateNew);
        if (created.outcome != OpenOutcome::Opened) unavailableStorage();
        const std::string_view bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
        if (!files.write(created.file, bytes) || !files.flush(created.file)) {
            created.file.reset();
            files.removeFile(temp);
            unavailableStorage();
        }
    }
    if (!isPrivateSystemPath(temp) || files.moveReplace(temp, path) != 0) {
        files.removeFile(temp);
        unavailableStorage();
    }
}

void checkWritablePlace(const std::filesystem::path& path) {
    ensureHostDataDirectories();
    if (!isPrivateSystemPath(path.parent_path())) unavailableStorage();
    const ProtectedFileAccess files = platformProtectedFileAccess();
    if (somethingAt(files, path) && !isPrivateSystemPath(path)) unavailableStorage();
}

WinlogonValue readWinlogonValue(const AutologonPlatform& platform, std::u16string_view name) {
    RegistryRead read = platform.queryValue(kWinlogonKey, name, true);
    if (read.error == kErrorFileNotFound) return {};
    if (read.error != 0 || read.size > kWinlogonValueMaxBytes || read.data.size() != read.size) unavailableState();
    WinlogonValue value;
    value.present = true;
    value.type = read.type;
    value.data = std::move(read.data);
    return value;
}

// A policy value with at least one non-zero byte; a missing value does not block.
bool policyValueSet(const AutologonPlatform& platform, std::u16string_view name) {
    const RegistryRead read = platform.queryValue(kPoliciesSystemKey, name, true);
    if (read.error == kErrorFileNotFound) return false;
    if (read.error != 0 || read.size > kWinlogonValueMaxBytes) unavailableState();
    return std::any_of(read.data.begin(), read.data.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace

std::filesystem::path autologonRecordPath() { return hostDataDirectory() / "private" / "windows-autologon.dpapi"; }

std::filesystem::path autologonRevisionKeyPath() {
    return hostDataDirectory() / "private" / "windows-autologon-revision.key";
}

bool readLogonPolicyBlocks(const AutologonPlatform& platform) {
    const std::uint32_t system = platform.openKey(kPoliciesSystemKey);
    if (system == 0) {
        if (policyValueSet(platform, u"LegalNoticeCaption") || policyValueSet(platform, u"LegalNoticeText")) {
            return true;
        }
        if (policyValueSet(platform, u"scforceoption")) return true;
    } else if (system != kErrorFileNotFound && system != kErrorPathNotFound) {
        unavailableState();
    }
    const std::uint32_t eas = platform.openKey(kEasPoliciesKey);
    if (eas == kErrorFileNotFound || eas == kErrorPathNotFound) return false;
    if (eas != 0) unavailableState();
    std::uint32_t subkeys = 0;
    std::uint32_t values = 0;
    if (platform.keyCounts(kEasPoliciesKey, subkeys, values) != 0) unavailableState();
    return subkeys != 0 || values != 0;
}

Snapshot readPlatformSnapshot(const AutologonPlatform& platform) {
    if (platform.openKey(kWinlogonKey) != 0) unavailableState();
    Snapshot snapshot;
    for (std::size_t i = 0; i < kDefaultPassword; ++i) {
        snapshot.values[i] = readWinlogonValue(platform, kWinlogonValueNames[i]);
    }
    const RegistryRead password = platform.queryValue(kWinlogonKey, kWinlogonValueNames[kDefaultPassword], false);
    if (password.error == 0) {
        snapshot.values[kDefaultPassword].present = true;
        snapshot.values[kDefaultPassword].type = password.type;
        snapshot.defaultPasswordSize = password.size;
    } else if (password.error != kErrorFileNotFound && password.error != kErrorMoreData) {
        unavailableState();
    } else if (password.error == kErrorMoreData) {
        // Only the size of this value matters; any size is fine.
        snapshot.values[kDefaultPassword].present = true;
        snapshot.values[kDefaultPassword].type = password.type;
        snapshot.defaultPasswordSize = password.size;
    }
    LsaRead lsa = platform.retrieveLsaPassword();
    struct Wipe {
        std::vector<std::uint8_t>& bytes;
        ~Wipe() { secureZero(bytes); }
    } wipe{lsa.bytes};
    if (lsa.openError != 0) unavailableState();
    if (lsa.error == kErrorFileNotFound) {
        snapshot.lsaPresent = false;
    } else {
        if (lsa.error != 0 || !lsa.hasData) unavailableState();
        if (lsa.bytes.size() > kWinlogonValueMaxBytes || lsa.bytes.size() % 2 != 0) unavailableState();
        if (!lsa.bytes.empty() && !lsa.hasBuffer) unavailableState();
        std::u16string text(lsa.bytes.size() / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<char16_t>(lsa.bytes[2 * i] | lsa.bytes[2 * i + 1] << 8);
        }
        snapshot.lsaPresent = true;
        snapshot.lsaPassword = Secret(text);
        secureZero(text.data(), text.size() * sizeof(char16_t));
    }
    snapshot.policyBlocks = readLogonPolicyBlocks(platform);
    return snapshot;
}

NativeAccess::NativeAccess() : NativeAccess(platformAutologonPlatform(), platformLocalAccountApi()) {}

NativeAccess::NativeAccess(AutologonPlatform platform, LocalAccountApi accounts)
    : NativeAccess(std::move(platform), std::move(accounts), platformProtectedFileAccess()) {}

NativeAccess::NativeAccess(AutologonPlatform platform, LocalAccountApi accounts, ProtectedFileAccess files)
    : platform_(std::move(platform)), accounts_(std::move(accounts)), files_(std::move(files)) {}

NativeAccess::~NativeAccess() {
    guard_.reset();
    secureZero(revisionKey_);
}

bool NativeAccess::isAdministrator() { return isProcessAdministrator(); }

bool NativeAccess::tryLock() {
    ConnectionGuardPtr previous = std::move(guard_);
    previous.reset();
    guard_ = acquireConnectionLock(kAutologonLockName, 0);
    return guard_ != nullptr;
}

void NativeAccess::unlock() { guard_.reset(); }

void releaseAutologonLock(NativeAccess& access) { access.unlock(); }

Snapshot NativeAccess::readSnapshot() { return readPlatformSnapshot(platform_); }

std::optional<Record> NativeAccess::readRecord() {
    std::optional<std::string> blob = readPrivateFile(autologonRecordPath(), kRecordBufferReserve);
    if (!blob) return std::nullopt;
    if (blob->empty() || blob->size() > kRecordBufferReserve) throw Failure("recovery_invalid");
    const DpapiAccess dpapi = platformDpapiAccess();
    std::string plain;
    const std::vector<std::uint8_t> bytes(blob->begin(), blob->end());
    if (dpapi.unprotect(bytes, plain) != 0) {
        secureZero(plain);
        unavailableStorage();
    }
    if (plain.size() > kRecordMaxBytes) {
        secureZero(plain);
        throw Failure("recovery_invalid");
    }
    RecordBuffer copy;
    copy.bytes.assign(plain.begin(), plain.end());
    secureZero(plain);
    return decodeRecoveryRecord(copy.bytes);
}

void NativeAccess::writeRecord(const Record& record) {
    const std::filesystem::path path = autologonRecordPath();
    checkWritablePlace(path);
    RecordBuffer plain;
    encodeRecoveryRecord(plain.bytes, record);
    std::vector<std::uint8_t> blob;
    const std::string_view text(reinterpret_cast<const char*>(plain.bytes.data()), plain.bytes.size());
    if (platformDpapiAccess().protect(text, kRecordDescription, true, blob) != 0) unavailableStorage();
    replacePrivateFile(files_, path, blob);
}

void NativeAccess::deleteRecord() {
    const std::filesystem::path path = autologonRecordPath();
    const ProtectedFileAccess files = platformProtectedFileAccess();
    // A cleared record's password stays in no stopped write's leftover either (the autologon
    // lock keeps every other writer out).
    removeAllTempFileLeftovers({path});
    if (!somethingAt(files, path)) return;
    if (!isPrivateSystemPath(path) || !files.removeFile(path)) unavailableStorage();
}

std::string NativeAccess::revision(const Snapshot& snapshot, const std::optional<Record>& record) {
    if (revisionKey_.size() != kKeyBytes) {
        const std::filesystem::path path = autologonRevisionKeyPath();
        const DpapiAccess dpapi = platformDpapiAccess();
        std::optional<std::string> blob = readPrivateFile(path, kKeyFileMaxBytes);
        if (!blob) {
            // Made once: every caller holds the autologon lock here, so no two processes race.
            checkWritablePlace(path);
            std::string key(kKeyBytes, '\0');
            if (sharedCryptoAccess().genRandom(std::span(reinterpret_cast<std::uint8_t*>(key.data()), key.size())) < 0) {
                unavailableStorage();
            }
            std::vector<std::uint8_t> protectedKey;
            const std::uint32_t error = dpapi.protect(key, kKeyDescription, true, protectedKey);
            secureZero(key);
            if (error != 0) unavailableStorage();
            replacePrivateFile(files_, path, protectedKey);
            blob = readPrivateFile(path, kKeyFileMaxBytes);
            if (!blob) unavailableStorage();
        }
        std::string key;
        if (blob->empty() || blob->size() > kKeyFileMaxBytes ||
            dpapi.unprotect(std::vector<std::uint8_t>(blob->begin(), blob->end()), key) != 0 || key.size() != kKeyBytes) {
            secureZero(key);
            unavailableStorage();
        }
        revisionKey_.assign(key.begin(), key.end());
        secureZero(key);
    }
    return revisionText(snapshot, record, revisionKey_);
}

Account NativeAccess::verifyCredentials(const std::u16string& userName, const Secret& password) {
    const Account account = resolveLocalAccount(userName, accounts_);
    if (!account.usable) throw Failure("account_restricted");
    const LogonAnswer answer = platform_.logonInteractive(account.userName, account.domain, password);
    if (answer.error == 1326 || answer.error == 1323) throw Failure("credentials_rejected");
    if (answer.error != 0) throw Failure("account_restricted");
    if (answer.tokenSid.empty() || answer.tokenSid != account.sid) throw Failure("account_changed");
    if (resolveLocalAccount(userName, accounts_).sid != account.sid) throw Failure("account_changed");
    return account;
}

Account NativeAccess::lookupAccount(const std::u16string& userName) {
    try {
        return resolveLocalAccount(userName, accounts_);
    } catch (const Failure& failure) {
        const std::string code = failure.what();
        if (code == "account_invalid" || code == "local_account_required") return {};
        throw;
    }
}

LogonObservation NativeAccess::observeLogon(const Account& account) { return platform_.observeLogon(account); }

void NativeAccess::writeWinlogonValue(std::size_t index, const WinlogonValue& value) {
    if (index >= kWinlogonValueCount) throw Failure("invalid_request");
    if (index == kDefaultPassword && (value.present || value.type != 0 || !value.data.empty())) {
        throw Failure("invalid_request");
    }
    std::uint32_t openError = 0;
    const std::uint32_t error = platform_.writeWinlogonValue(kWinlogonValueNames[index], value, openError);
    if (openError != 0) unavailableState();
    if (error != 0) throw Failure("write_failed");
}

void NativeAccess::storeLsaPassword(bool present, const Secret& password) {
    std::uint32_t openError = 0;
    std::uint32_t error = 0;
    if (password.size() > 256) throw Failure("invalid_credentials");
    static const std::u16string none;
    // The secret's own storage goes to the call: a temporary copy would escape the wiping.
    platform_.storeLsaPassword(present, present ? password.text() : none, openError, error);
    if (openError != 0) unavailableState();
    if (error != 0) throw Failure("write_failed");
}

}  // namespace host::autologon
