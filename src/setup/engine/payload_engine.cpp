#include "setup/engine/payload_engine.h"

#include <stdexcept>

#include "foundation/crypto/hash_stream.h"
#include "foundation/text/text.h"

namespace host::setup {

namespace fs = std::filesystem;
using payload::Failure;

namespace {

constexpr std::string_view kRequestInvalid = "payload_request_invalid";

bool isLowerHexText(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<std::uint64_t> parsePlacementSize(std::string_view text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > kMaxPlacementFileSize) return std::nullopt;
    return value;
}

std::optional<std::array<std::uint8_t, 32>> parseDigest(std::string_view text) {
    if (text.size() != 64 || !isLowerHexText(text)) return std::nullopt;
    std::array<std::uint8_t, 32> digest{};
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < 32; ++i)
        digest[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return digest;
}

bool sameText(const fs::path& a, const fs::path& b) { return pathTextEqualIgnoringCase(a, b); }

std::u16string upperKey(const fs::path& path) { return ordinalUpperCase(path.u16string()); }

// One commit's run: the journal, the two folders' final paths, the run tag and the folders
// already verified.
class Placement {
public:
    Placement(const PlacementRecord& record, const PayloadFileAccess& access, const CryptoAccess& crypto,
              PlacementJournal& journal)
        : record_(record), access_(access), crypto_(crypto), journal_(journal) {}

    std::uint64_t run() {
        if (record_.files.empty() || record_.files.size() > kMaxPlacementFiles) throw Failure{std::string(kRequestInvalid)};
        std::unordered_set<std::u16string> seen;
        for (const PlacementFile& file : record_.files) {
            if (file.size > kMaxPlacementFileSize || !seen.insert(ordinalUpperCase(file.relativePath)).second)
                throw Failure{std::string(kRequestInvalid)};
        }
        if (!access_.isCanonicalDrivePath(record_.sourceFolder) || !access_.isCanonicalDrivePath(record_.destinationFolder))
            throw Failure{"payload_unavailable"};
        const std::unique_ptr<PayloadHandle> source =
            openExistingDirectory(access_, record_.sourceFolder, OpenPurpose::DirectoryList);
        sourceFinal_ = finalPathOf(*source);
        requireRealDirectoryChain(access_, record_.destinationFolder, {});
        const std::unique_ptr<PayloadHandle> destination =
            openExistingDirectory(access_, record_.destinationFolder, OpenPurpose::DirectoryListAndReadControl);
        destinationFinal_ = finalPathOf(*destination);
        if (!sameText(longPathOf(access_, record_.destinationFolder), destinationFinal_))
            throw Failure{"payload_link_refused"};
        requireProtectedDirectory(*destination);
        const std::unique_ptr<PayloadHandle> parent = openExistingDirectory(
            access_, parentPathText(record_.destinationFolder), OpenPurpose::DirectoryListAndReadControl);
        requireProtectedDirectory(*parent);
        const std::optional<bool> empty = access_.folderIsEmpty(destinationFinal_);
        if (!empty || !*empty) throw Failure{"payload_destination_not_empty"};
        runTag_ = randomHexTag(crypto_);
        std::uint64_t placed = 0;
        for (const PlacementFile& file : record_.files) {
            placeFile(file);
            ++placed;
        }
        return placed;
    }

private:
    void ensureDirectory(const fs::path& path) {
        const std::u16string key = upperKey(path);
        if (verified_.contains(key)) return;
        const PathAttributes attributes = access_.attributes(path);
        if (attributes.error != OpenError::None) {
            if (attributes.error != OpenError::NotFound && attributes.error != OpenError::PathNotFound)
                throw Failure{"payload_directory_failed"};
            if (!access_.createDirectory(path)) throw Failure{"payload_directory_failed"};
            const std::unique_ptr<PayloadHandle> created = openExistingDirectory(access_, path, OpenPurpose::DirectoryDelete);
            journal_.addDirectory(path, fileIdentityOf(*created));
            if (!sameText(finalPathOf(*created), path)) throw Failure{"payload_link_refused"};
        } else {
            if (attributes.reparsePoint) throw Failure{"payload_link_refused"};
            if (!attributes.directory) throw Failure{"payload_target_unsafe"};
            const std::unique_ptr<PayloadHandle> existing = openExistingDirectory(access_, path, OpenPurpose::DirectoryPlain);
            if (!sameText(finalPathOf(*existing), path)) throw Failure{"payload_link_refused"};
        }
        verified_.insert(key);
    }

    void placeFile(const PlacementFile& file) {
        const std::u16string& relative = file.relativePath;
        fs::path parentFolder = destinationFinal_;
        for (std::size_t bar = relative.find(u'\\'); bar != std::u16string::npos; bar = relative.find(u'\\', bar + 1)) {
            parentFolder = joinRelative(destinationFinal_, std::u16string_view(relative).substr(0, bar));
            ensureDirectory(parentFolder);
        }
        const std::size_t lastBar = relative.rfind(u'\\');
        const std::u16string name = lastBar == std::u16string::npos ? relative : relative.substr(lastBar + 1);
        const fs::path sourcePath = joinRelative(sourceFinal_, relative);
        const fs::path targetPath = joinRelative(destinationFinal_, relative);
        const fs::path temporaryPath = joinRelative(parentFolder, name + u"." + runTag_ + u".zorvane-new");

        Opened source = access_.open(sourcePath, OpenPurpose::SourceRead);
        if (!source.handle)
            throw Failure{source.error == OpenError::SharingViolation ? "payload_source_busy" : "payload_source_missing"};
        const AttributeTag sourceTag = attributeTagOf(*source.handle);
        if (sourceTag.directory || sourceTag.reparsePoint || !sameText(finalPathOf(*source.handle), sourcePath))
            throw Failure{"payload_source_invalid"};
        const std::optional<std::uint64_t> sourceSize = source.handle->size();
        if (!sourceSize || *sourceSize != file.size) throw Failure{"payload_size_mismatch"};
        const std::optional<std::uint64_t> written = source.handle->lastWriteTime();

        Opened temporary = access_.open(temporaryPath, OpenPurpose::CreateNewExclusive);
        if (!temporary.handle) throw Failure{"payload_write_failed"};
        PayloadHandle& out = *temporary.handle;
        journal_.setPendingFile(temporaryPath, fileIdentityOf(out));
        if (!sameText(finalPathOf(out), temporaryPath)) throw Failure{"payload_link_refused"};

        std::optional<HashStream> hash;
        try {
            hash.emplace(crypto_, u"SHA256", "payload_hash_unavailable");
        } catch (const std::runtime_error&) {
            throw Failure{"payload_hash_unavailable"};
        }
        std::vector<std::uint8_t> buffer(payload::kPayloadReadBlock);
        std::uint64_t total = 0;
        for (;;) {
            const std::optional<std::size_t> got = source.handle->read(buffer);
            if (!got) throw Failure{"payload_source_unreadable"};
            if (*got == 0) break;
            total += *got;
            if (total > file.size) throw Failure{"payload_size_mismatch"};
            const std::span<const std::uint8_t> bytes(buffer.data(), *got);
            try {
                hash->update(bytes);
            } catch (const std::runtime_error&) {
                throw Failure{"payload_hash_unavailable"};
            }
            if (!out.write(bytes)) throw Failure{"payload_write_failed"};
        }
        if (total != file.size) throw Failure{"payload_size_mismatch"};
        std::vector<std::uint8_t> digest;
        try {
            digest = hash->finish(32);
        } catch (const std::runtime_error&) {
            throw Failure{"payload_hash_unavailable"};
        }
        if (!std::equal(digest.begin(), digest.end(), file.sha256.begin(), file.sha256.end()))
            throw Failure{"payload_hash_mismatch"};
        if (written) out.setLastWriteTime(*written);
        if (!out.flush()) throw Failure{"payload_write_failed"};
        if (sha256OfHandle(out, file.size) != file.sha256) throw Failure{"payload_verify_failed"};

        const Opened target = access_.open(targetPath, OpenPurpose::ProbeTarget);
        if (target.handle) throw Failure{"payload_destination_not_empty"};
        if (target.error == OpenError::SharingViolation) throw Failure{"payload_target_busy"};
        if (target.error != OpenError::NotFound) throw Failure{"payload_target_unsafe"};
        if (!renameByHandle(out, targetPath)) throw Failure{"payload_write_failed"};
        journal_.commitPendingFile(targetPath);
    }

    const PlacementRecord& record_;
    const PayloadFileAccess& access_;
    const CryptoAccess& crypto_;
    PlacementJournal& journal_;
    fs::path sourceFinal_;
    fs::path destinationFinal_;
    std::u16string runTag_;
    std::unordered_set<std::u16string> verified_;
};

}  // namespace

bool isSetupVersionText(std::string_view text) {
    int groups = 0;
    std::size_t digits = 0;
    for (const char c : text) {
        if (c == '.') {
            if (digits == 0) return false;
            ++groups;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 6) return false;
        } else {
            return false;
        }
    }
    return digits > 0 && groups == 2;
}

bool isReservedDeviceName(std::u16string_view component) {
    std::u16string stem(component.substr(0, component.find(u'.')));
    for (char16_t& c : stem) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    for (const std::u16string_view name : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"}) {
        if (stem == name) return true;
    }
    return stem.size() == 4 && (stem.starts_with(u"COM") || stem.starts_with(u"LPT")) && stem[3] >= u'0' &&
           stem[3] <= u'9';
}

std::optional<std::u16string> normalizeRelativePath(std::u16string_view path) {
    if (path.empty() || path.size() > 1024) return std::nullopt;
    std::u16string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < path.size() && path[end] != u'/' && path[end] != u'\\') ++end;
        const std::u16string_view component = path.substr(start, end - start);
        if (component.empty() || component == u"." || component == u".." || component.size() > 255 ||
            component.front() == u' ' || component.back() == u' ' || component.back() == u'.')
            return std::nullopt;
        for (const char16_t c : component) {
            if (c < 32 || std::u16string_view(u"\"*:<>?|").find(c) != std::u16string_view::npos) return std::nullopt;
        }
        if (isReservedDeviceName(component)) return std::nullopt;
        if (!out.empty()) out += u'\\';
        out += component;
        if (end == path.size()) break;
        start = end + 1;
    }
    return out;
}

std::string payloadErrorReply(std::string_view code) { return "payload-v1|error|" + std::string(code) + "\n"; }

void PlacementJournal::setPendingFile(const fs::path& path, const FileIdentity& identity) {
    pending_ = Entry{Kind::PlacedFile, path, identity};
}

void PlacementJournal::commitPendingFile(const fs::path& target) {
    if (!pending_) return;
    entries_.push_back(Entry{Kind::PlacedFile, target, pending_->identity});
    pending_.reset();
}

void PlacementJournal::addDirectory(const fs::path& path, const FileIdentity& identity) {
    entries_.push_back(Entry{Kind::CreatedDirectory, path, identity});
}

bool PlacementJournal::rollback(const PayloadFileAccess& access) {
    bool ok = true;
    try {
        if (pending_) {
            const Entry pending = *pending_;
            pending_.reset();
            if (!deleteIfSameFile(access, pending.path, pending.identity)) ok = false;
        }
        while (!entries_.empty()) {
            const Entry entry = entries_.back();
            entries_.pop_back();
            Opened opened = access.open(entry.path, OpenPurpose::ForDelete);
            if (!opened.handle) {
                if (opened.error != OpenError::NotFound) ok = false;
                continue;
            }
            if (!(fileIdentityOf(*opened.handle) == entry.identity) || !deleteByHandle(*opened.handle)) ok = false;
        }
    } catch (...) {
        ok = false;
    }
    entries_.clear();
    pending_.reset();
    return ok;
}

void PlacementJournal::finish() {
    entries_.clear();
    pending_.reset();
}

PlacementResult runPlacement(const PlacementRecord& record, const PayloadFileAccess& access, const CryptoAccess& crypto) {
    PlacementResult result;
    PlacementJournal journal;
    try {
        result.placed = Placement(record, access, crypto, journal).run();
        journal.finish();
        result.ok = true;
        return result;
    } catch (const Failure& failure) {
        result.error = failure.code;
    } catch (...) {
        result.error = "payload_failed";
    }
    journal.rollback(access);
    result.placed = 0;
    return result;
}

PayloadEngine::PayloadEngine(SetupPaths paths, PayloadFileAccess access, const CryptoAccess& crypto)
    : paths_(std::move(paths)), access_(std::move(access)), crypto_(crypto) {}

bool PayloadEngine::handleLine(std::string line, std::string& reply) {
    reply.clear();
    if (line.size() <= 2 || line.compare(0, 3, "-6|") != 0) return false;
    if (line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::size_t position = 0;
    for (;;) {
        const std::size_t bar = line.find('|', position);
        if (bar == std::string::npos) {
            fields.push_back(line.substr(position));
            break;
        }
        fields.push_back(line.substr(position, bar - position));
        position = bar + 1;
        if (fields.size() == 7) break;
    }
    const std::string kind = fields.size() > 1 ? fields[1] : std::string();

    if (!collecting_) {
        if (kind == "place-v1") {
            collecting_ = true;
            pendingError_ = beginPlacement(fields);
        } else if (kind == "file" || kind == "commit") {
            reply = payloadErrorReply(kRequestInvalid);
        } else if (kind == "shortcut-v1" && fields.size() == 4) {
            reply = shortcut_ ? shortcut_(fields[2], fields[3]) : payloadErrorReply("payload_unavailable");
        } else if (!extension_ || !extension_(fields, reply)) {
            reply = payloadErrorReply(kRequestInvalid);
        }
        return true;
    }
    if (kind == "file") {
        if (pendingError_.empty()) pendingError_ = addPlacementFile(fields);
    } else if (kind == "commit") {
        reply = fields.size() == 2 ? commit() : payloadErrorReply(kRequestInvalid);
    } else if (pendingError_.empty()) {
        pendingError_ = kRequestInvalid;
    }
    return true;
}

std::string PayloadEngine::beginPlacement(const std::vector<std::string>& fields) {
    record_ = PlacementRecord{};
    announced_.clear();
    if (fields.size() != 5) return std::string(kRequestInvalid);
    const std::string& version = fields[3];
    if (!isSetupVersionText(version) || version != kSetupProductVersion) return "payload_version_invalid";
    if (!access_.isCanonicalDrivePath(paths_.payloadSource) || !access_.isCanonicalDrivePath(paths_.programFiles))
        return "payload_unavailable";
    const std::string& token = fields[4];
    if (fields[2] != "host-stage" || token.size() != 32 || !isLowerHexText(token)) return std::string(kRequestInvalid);
    record_.sourceFolder = paths_.payloadSource;
    record_.destinationFolder =
        paths_.programFiles / "Zorvane" / "Host" / (".stage-" + version + "-" + token) / "bin";
    return {};
}

std::string PayloadEngine::addPlacementFile(const std::vector<std::string>& fields) {
    if (fields.size() != 5 || record_.files.size() >= kMaxPlacementFiles) return std::string(kRequestInvalid);
    PlacementFile file;
    const std::optional<std::uint64_t> size = parsePlacementSize(fields[2]);
    const std::optional<std::array<std::uint8_t, 32>> digest = parseDigest(fields[3]);
    const std::optional<std::u16string> wide = tryToWide(fields[4]);
    if (!size || !digest || !wide) return std::string(kRequestInvalid);
    std::optional<std::u16string> relative = normalizeRelativePath(*wide);
    if (!relative || !announced_.insert(ordinalUpperCase(*relative)).second) return std::string(kRequestInvalid);
    file.relativePath = std::move(*relative);
    file.size = *size;
    file.sha256 = *digest;
    record_.files.push_back(std::move(file));
    return {};
}

std::string PayloadEngine::commit() {
    collecting_ = false;
    std::string reply;
    if (!pendingError_.empty()) {
        reply = payloadErrorReply(pendingError_);
        pendingError_.clear();
    } else {
        const PlacementResult result = runPlacement(record_, access_, crypto_);
        reply = result.ok ? "payload-v1|ok|" + std::to_string(result.placed) + "|0\n" : payloadErrorReply(result.error);
    }
    record_ = PlacementRecord{};
    return reply;
}

}  // namespace host::setup
