// The host credential: what enrollment (or an approved connection request, or a migration)
// obtained from the broker, kept in one DPAPI-protected file, credentials.dpapi, that only
// SYSTEM and Administrators may write. The service loads it on every pass of its main loop until
// one exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/crypto/dpapi.h"

namespace host {

// All five empty means "no registration".
struct Credentials {
    std::u16string origin;  // normalised broker origin
    std::string hostId;
    std::string token;      // host token, 43 base64url characters; a secret
    std::string desktopId;
    std::u16string httpConsentOrigin;  // empty for https, equal to origin for consented http
};

inline constexpr std::size_t kCredentialFileMaxBytes = 16384;
inline constexpr char16_t kCredentialDescription[] = u"Zorvane host credential";

// Machine scope (the default) or the legacy per-user store. Only the single-threaded
// migration modes switch it, around one load or removal; see UserCredentialScope.
bool machineCredentialScope();
void setMachineCredentialScope(bool machine);

// Switches to user scope for its lifetime and restores machine scope on every path.
class UserCredentialScope {
public:
    UserCredentialScope() { setMachineCredentialScope(false); }
    ~UserCredentialScope() { setMachineCredentialScope(true); }
    UserCredentialScope(const UserCredentialScope&) = delete;
    UserCredentialScope& operator=(const UserCredentialScope&) = delete;
};

// The file steps of the store.
struct CredentialFileAccess {
    // Folder of the machine file (the host data directory's "private") and of the user file.
    std::function<std::filesystem::path()> machineFolder;
    std::function<std::filesystem::path()> userFolder;
    // Creates and protects the host data directories (machine scope, before a write).
    std::function<void()> ensureHostDataDirectories;
    // No link, owned by SYSTEM/Administrators, writable by no one else.
    std::function<bool(const std::filesystem::path&)> isTrusted;
    // Creates `path` (must not exist), writes all bytes and flushes them. 0, or the error code
    // of the creation in `createError`; false from the write/flush step.
    std::function<bool(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                       std::uint32_t& createError)>
        writeNew;
    std::function<void(const std::filesystem::path&)> remove;
    // Replaces `to` with `from`, written through. 0 or the error code.
    std::function<std::uint32_t(const std::filesystem::path& from, const std::filesystem::path& to)> moveReplace;
    // ".{GUID}.new"
    std::function<std::u16string()> tempSuffix;
};

CredentialFileAccess windowsCredentialFileAccess();
CredentialFileAccess linuxCredentialFileAccess();
CredentialFileAccess platformCredentialFileAccess();

// Replaces `target` with `blob` through a temporary sibling (written, flushed, then moved over
// the target); the temporary never outlives a failure. Throws WindowsOperationError
// `createStep` / `commitStep`, or runtime_error `writeFailure`.
void replaceProtectedFile(const CredentialFileAccess& files, const std::filesystem::path& target,
                          const std::vector<std::uint8_t>& blob, const char* createStep, const char* writeFailure,
                          const char* commitStep);

struct CredentialStore {
    CredentialFileAccess files;
    DpapiAccess dpapi;
};
const CredentialStore& defaultCredentialStore();

// The file of the current scope.
std::filesystem::path credentialPath(const CredentialStore& store);
std::filesystem::path credentialPath();

// Atomic replace of the file of the current scope. Throws "Invalid host credential", the origin
// errors, WindowsOperationError "Protect host credential" / "Create protected credential file"
// / "Commit protected credential", "Cannot save protected host credential".
void saveHostCredential(const Credentials& credentials, const CredentialStore& store);
void saveHostCredential(const Credentials& credentials);

// False (record untouched) when no file exists; true with the record filled. Throws on a
// damaged or untrusted file.
bool loadHostCredential(Credentials& credentials, const CredentialStore& store);
bool loadHostCredential(Credentials& credentials);

// Overwrites the token (and the other texts) with zeros.
void wipeCredentials(Credentials& credentials);

}  // namespace host
