// The administrator's side of encoder.json: the strict reader behind the settings view and the
// one writer of the file. A change is guarded against lost updates by a revision (the SHA-256 of
// the file's bytes), against retries by the operation identifier it leaves in the file, and
// against concurrent writers by an exclusive lock file; the new text is written beside the file
// and moved over it, so readers see the old or the new file and never a mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto/crypto.h"
#include "foundation/text/json.h"
#include "foundation/files/protected_file.h"
#include "media/encode/gpu/gpu_encoder.h"

namespace host {

inline constexpr std::string_view kEncoderSettingsFileName = "encoder.json";
inline constexpr std::string_view kEncoderSettingsLockName = "encoder-settings.lock";
inline constexpr std::size_t kEncoderSettingsMaxBytes = 8192;
// The text whose SHA-256 is the revision of a missing encoder.json.
inline constexpr std::string_view kEncoderSettingsAbsentMarker = "Zorvane.encoder-settings.absent.v1";
// Owner and group Administrators; full access for SYSTEM and Administrators, read and execute
// for Users, inherited by files and folders.
inline constexpr std::string_view kEncoderSettingsDirectorySddl =
    "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)";
// The lock file and the new content file: full access for SYSTEM and Administrators, read for Users.
inline constexpr std::string_view kEncoderSettingsFileSddl = "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GR;;;BU)";

// What the strict reader returns.
struct EncoderSettingsState {
    Json document = JsonObject{};   // the parsed object (empty when the file is missing)
    std::string text;               // the file's bytes (empty when missing)
    std::string backend = "x264";   // "auto", "gpu", "x264" or "mft"
    std::string operationId;        // the accepted "zorvaneEncoderOperation", or empty
    std::string revision;           // 64 lower-case hexadecimal digits
    std::optional<std::uint64_t> adapter;  // only with backend "gpu", never 0
};

// One change as the settings RPC hands it over.
struct EncoderSettingsRequest {
    std::string backend;
    std::string operationId;
    std::string expectedRevision;
    std::optional<std::uint64_t> adapter;
    bool confirmed = false;
};

// The operating system calls behind the store. Paths are full paths.
struct EncoderSettingsStoreAccess {
    // The host data directory (its parent is the product folder).
    std::function<std::filesystem::path()> dataDirectory;
    // Attributes without following a link at the end; nothing when the file or the path is not
    // found. Any other failure throws.
    std::function<std::optional<FileFacts>(const std::filesystem::path&)> pathFacts;
    // isTrustedSystemPath.
    std::function<bool(const std::filesystem::path&)> trusted;
    // CreateDirectoryW with the directory descriptor: 0 or the Windows error code. Throws
    // "encoder_settings_unavailable" when the descriptor cannot be built.
    std::function<std::uint32_t(const std::filesystem::path&)> createDirectory;
    // At most `limit` bytes of the file, without following a link; nothing when the read
    // stops before the end of the file or before `limit` bytes.
    std::function<std::optional<std::string>(const std::filesystem::path&, std::size_t limit)> readFile;
    // Opens the lock file, creating it with the file descriptor, for read and write without
    // sharing and without following a link; an empty file when that fails (another change holds
    // it). Throws "encoder_settings_unavailable" when the descriptor cannot be built.
    std::function<NativeFile(const std::filesystem::path&)> openLock;
    // Creates the file only when it does not exist, with the file descriptor, write and delete
    // access, no sharing, write-through; an empty file on failure.
    std::function<NativeFile(const std::filesystem::path&)> createNew;
    std::function<bool(const NativeFile&, std::string_view bytes)> write;  // every byte or false
    std::function<bool(const NativeFile&)> flush;
    // Marks the open file (created at `path`) for deletion and closes it.
    std::function<void(NativeFile&, const std::filesystem::path& path)> discard;
    // MoveFileExW with replace and write-through: 0 or the Windows error code.
    std::function<std::uint32_t(const std::filesystem::path& from, const std::filesystem::path& to)> moveReplace;
    std::function<bool(const std::filesystem::path&)> removeFile;
    // The names of the plain files in a folder (not followed into links).
    std::function<std::vector<std::string>(const std::filesystem::path& folder)> listFiles;
    // uniqueTempFileName, as UTF-8.
    std::function<std::string()> tempSuffix;
    CryptoAccess crypto;
    // The GPU inventory; throws when it cannot be read.
    std::function<std::vector<gpu::Adapter>()> listAdapters;
    std::function<bool()> isAdministrator;
    // readOperationalEvents; throws when the log cannot be read.
    std::function<std::string()> readOperationalEvents;
};

EncoderSettingsStoreAccess platformEncoderSettingsStoreAccess();
// The file calls of this build's binding (win32/ or linux/) that the protected files do not
// offer: createDirectory, readFile, openLock, createNew, discard and listFiles.
void bindEncoderSettingsFiles(EncoderSettingsStoreAccess& access);

std::filesystem::path encoderSettingsPath(const EncoderSettingsStoreAccess& access);
std::filesystem::path encoderSettingsPath();

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits. Throws
// "encoder_settings_unavailable" when hashing fails.
std::string encoderSettingsRevision(std::string_view bytes, const CryptoAccess& crypto);
std::string encoderSettingsRevision(std::string_view bytes);

// The JSON string value holding the text.
std::string jsonStringValue(std::string_view text);

// The product folder under ProgramData and the host data directory, in that order: each must
// be a trusted directory that is no link; with `create` a missing one is made with the
// directory descriptor. Throws "encoder_settings_untrusted" or "encoder_settings_unavailable".
void ensureEncoderSettingsDirectories(const EncoderSettingsStoreAccess& access, bool create);

// Throws a reason code: "encoder_settings_unavailable", "encoder_settings_untrusted",
// "encoder_settings_invalid", or the JSON parser's own text.
EncoderSettingsState readEncoderSettingsState(const EncoderSettingsStoreAccess& access);
EncoderSettingsState readEncoderSettingsState();

// A reason code, or the empty text when the request may be decided.
std::string validateEncoderSettingsRequest(const EncoderSettingsRequest& request);
// "apply", "duplicate" or a reason code. The candidates are the non-zero LUIDs of the
// inventory's NVIDIA, AMD and Intel adapters.
std::string decideEncoderSettingsChange(const EncoderSettingsState& state, const EncoderSettingsRequest& request,
                                        const std::vector<std::uint64_t>& candidateLuids);

// The "encoderSettings" answer: the settings view of the current state. Throws a reason code.
std::string encoderSettingsView(const EncoderSettingsStoreAccess& access);
std::string encoderSettingsView();

// The request members of "applyEncoderSettings": exactly "action", "operationId",
// "expectedRevision", "backend", "adapterId" (a formatLuid text or null) and "confirmed".
// Throws "encoder_settings_invalid_request".
EncoderSettingsRequest parseEncoderSettingsRequest(const Json& request);

// Applies a change and answers the settings view of the new (or, for a retried change, the
// unchanged) state. Throws a reason code; encoder.json is left as it was on every failure
// but "encoder_settings_result_unknown". Changes of several processes exclude each other:
// the second gets "encoder_settings_busy".
std::string applyEncoderSettings(const EncoderSettingsStoreAccess& access, const EncoderSettingsRequest& request);
// The settings RPC's form: the caller must be an administrator ("administrator_required"),
// then the request object is parsed and applied.
std::string applyEncoderSettings(const EncoderSettingsStoreAccess& access, const Json& request);
std::string applyEncoderSettings(const Json& request);

}  // namespace host
