// The install script's requests on the setup pipe ("-6|" lines) and the payload placement
// behind "place-v1", "file" and "commit": program files are copied from the payload folder into
// a fresh protected stage folder, checked for size and SHA-256 on the way in and again on disk,
// and everything a failed run created is removed again through the journal.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "foundation/crypto/crypto.h"
#include "setup/engine/payload_files.h"

namespace host::setup {

// The folders the requests act on; a known folder the shell cannot give stays empty.
struct SetupPaths {
    std::filesystem::path payloadSource;  // the program's folder + "bin"
    std::filesystem::path programFiles;
    std::filesystem::path publicDesktop;
    std::filesystem::path commonStartup;
};

SetupPaths loadSetupPaths();

inline constexpr std::string_view kSetupProductVersion = "1.0.0";
inline constexpr std::size_t kMaxPlacementFiles = 100000;
inline constexpr std::uint64_t kMaxPlacementFileSize = 4294967296ull;

// Three groups of 1 to 6 decimal digits separated by ".".
bool isSetupVersionText(std::string_view text);
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9, any ASCII case, any extension.
bool isReservedDeviceName(std::u16string_view component);
// The relative path of a "file" request with "\" separators, or nothing.
std::optional<std::u16string> normalizeRelativePath(std::u16string_view path);
std::string payloadErrorReply(std::string_view code);

struct PlacementFile {
    std::u16string relativePath;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 32> sha256{};
};

struct PlacementRecord {
    std::filesystem::path sourceFolder;
    std::filesystem::path destinationFolder;
    std::vector<PlacementFile> files;
};

struct PlacementResult {
    bool ok = false;
    std::string error;
    std::uint64_t placed = 0;
};

// Every directory and file one run created and still owns, newest last, and the temporary file
// being written.
class PlacementJournal {
public:
    enum class Kind : std::uint32_t { CreatedDirectory = 0, PlacedFile = 1 };
    struct Entry {
        Kind kind;
        std::filesystem::path path;
        FileIdentity identity;
    };

    void setPendingFile(const std::filesystem::path& path, const FileIdentity& identity);
    // The pending file, now at `target`, becomes a placed file.
    void commitPendingFile(const std::filesystem::path& target);
    void addDirectory(const std::filesystem::path& path, const FileIdentity& identity);
    // Removes what this run created, newest first, each only while it is still the object the
    // run made; true when every step worked. The journal is empty afterwards.
    bool rollback(const PayloadFileAccess& access);
    void finish();
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    std::optional<Entry> pending_;
};

PlacementResult runPlacement(const PlacementRecord& record, const PayloadFileAccess& access, const CryptoAccess& crypto);

// One script run's request handler. The extension handler serves the "pnp-" and "winfsp-"
// kinds; it returns false for a kind it does not serve.
class PayloadEngine {
public:
    using ExtensionHandler = std::function<bool(const std::vector<std::string>& fields, std::string& reply)>;
    // Answers the reply line of a "shortcut-v1" request (kind, version).
    using ShortcutHandler = std::function<std::string(std::string_view kind, std::string_view version)>;

    PayloadEngine(SetupPaths paths, PayloadFileAccess access, const CryptoAccess& crypto);

    void setExtensionHandler(ExtensionHandler handler) { extension_ = std::move(handler); }
    void setShortcutHandler(ShortcutHandler handler) { shortcut_ = std::move(handler); }

    // False when the line (without its line feed) is not a request; else true with the reply
    // to send, empty when the request gets none.
    bool handleLine(std::string line, std::string& reply);

    std::string beginPlacement(const std::vector<std::string>& fields);
    std::string addPlacementFile(const std::vector<std::string>& fields);

    const SetupPaths& paths() const { return paths_; }
    const PayloadFileAccess& access() const { return access_; }
    const CryptoAccess& crypto() const { return crypto_; }

private:
    std::string commit();

    ExtensionHandler extension_;
    ShortcutHandler shortcut_;
    SetupPaths paths_;
    PayloadFileAccess access_;
    const CryptoAccess& crypto_;
    bool collecting_ = false;
    std::string pendingError_;
    PlacementRecord record_;
    std::unordered_set<std::u16string> announced_;  // upper-cased
};

}  // namespace host::setup
