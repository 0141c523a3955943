#include "accounts/autologon/recovery_record.h"

#include "foundation/crypto/crypto.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/platform/hresult_check.h"
#include "foundation/text/text.h"

namespace host::autologon {
namespace {

[[noreturn]] void invalid() { throw Failure("recovery_invalid"); }

void appendRoom(const std::vector<std::uint8_t>& buffer, std::size_t more) {
    if (more > kRecordBufferReserve || buffer.size() > kRecordBufferReserve - more) invalid();
}

struct Cursor {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    std::size_t left() const { return bytes.size() - at; }
};

std::uint32_t readRecoveryUint32(Cursor& cursor) {
    if (cursor.left() < 4) invalid();
    const auto* p = cursor.bytes.data() + cursor.at;
    cursor.at += 4;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool readBool(Cursor& cursor) {
    const std::uint32_t value = readRecoveryUint32(cursor);
    if (value > 1) invalid();
    return value == 1;
}

std::string readRecoveryUtf8(Cursor& cursor) {
    const std::uint32_t size = readRecoveryUint32(cursor);
    if (size > kRecordTextMaxBytes || size > cursor.left()) invalid();
    std::string text(reinterpret_cast<const char*>(cursor.bytes.data() + cursor.at), size);
    cursor.at += size;
    return text;
}

std::u16string readRecoveryString(Cursor& cursor) {
    std::string utf8 = readRecoveryUtf8(cursor);
    std::optional<std::u16string> text;
    try {
        text = tryToWide(utf8);
    } catch (...) {
        secureZero(utf8);
        throw;
    }
    secureZero(utf8);
    // Bytes that are no UTF-8 are a damaged record like any other.
    if (!text) invalid();
    return std::move(*text);
}

Snapshot decodeSnapshot(Cursor& cursor) {
    Snapshot snapshot;
    for (WinlogonValue& value : snapshot.values) {
        value.present = readBool(cursor);
        value.type = readRecoveryUint32(cursor);
        const std::uint32_t size = readRecoveryUint32(cursor);
        if (size > kWinlogonValueMaxBytes || size > cursor.left()) invalid();
        if (!value.present && (value.type != 0 || size != 0)) invalid();
        value.data.assign(cursor.bytes.begin() + static_cast<std::ptrdiff_t>(cursor.at),
                          cursor.bytes.begin() + static_cast<std::ptrdiff_t>(cursor.at + size));
        cursor.at += size;
    }
    snapshot.lsaPresent = readBool(cursor);
    snapshot.lsaPassword = Secret(readRecoveryString(cursor));
    snapshot.policyBlocks = readBool(cursor);
    if (!snapshot.lsaPresent && !snapshot.lsaPassword.empty()) invalid();
    return snapshot;
}

bool absent(const WinlogonValue& value) { return !value.present; }

// The per-snapshot rules shared by the record checks.
bool snapshotWithinLimits(const Snapshot& s, std::size_t lsaMaxUnits) {
    if (!s.lsaPresent && !s.lsaPassword.empty()) return false;
    if (s.lsaPassword.size() > lsaMaxUnits) return false;
    if (!s.values[kDefaultPassword].data.empty()) return false;
    if (absent(s.values[kDefaultPassword]) && s.defaultPasswordSize != 0) return false;
    for (const WinlogonValue& value : s.values) {
        if (value.data.size() > kWinlogonValueMaxBytes) return false;
    }
    return true;
}

bool ownedCommitted(const Snapshot& committed) {
    return committed.lsaPresent && !committed.lsaPassword.empty() &&
           committed.values[kAutoAdminLogon] == winlogonStringValue(u"1");
}

}  // namespace

RecordBuffer::~RecordBuffer() {
    bytes.resize(bytes.capacity());
    secureZero(bytes);
}

void appendRecoveryUint32(std::vector<std::uint8_t>& buffer, std::uint32_t value) {
    appendRoom(buffer, 4);
    for (int shift = 0; shift < 32; shift += 8) buffer.push_back(static_cast<std::uint8_t>(value >> shift));
}

void appendRecoveryUtf8(std::vector<std::uint8_t>& buffer, std::string_view text) {
    if (text.size() > kRecordTextMaxBytes) invalid();
    appendRoom(buffer, 4 + text.size());
    appendRecoveryUint32(buffer, static_cast<std::uint32_t>(text.size()));
    buffer.insert(buffer.end(), text.begin(), text.end());
}

void appendRecoveryString(std::vector<std::uint8_t>& buffer, std::u16string_view text) {
    std::string utf8 = toUtf8(text);
    try {
        appendRecoveryUtf8(buffer, utf8);
    } catch (...) {
        secureZero(utf8);
        throw;
    }
    secureZero(utf8);
}

void encodeSnapshot(std::vector<std::uint8_t>& buffer, const Snapshot& snapshot) {
    for (std::size_t i = 0; i < kWinlogonValueCount; ++i) {
        const WinlogonValue& value = snapshot.values[i];
        appendRecoveryUint32(buffer, value.present ? 1 : 0);
        appendRecoveryUint32(buffer, value.type);
        if (value.data.size() > kWinlogonValueMaxBytes) invalid();
        if (i == kDefaultPassword && !value.data.empty()) invalid();
        appendRoom(buffer, 4 + value.data.size());
        appendRecoveryUint32(buffer, static_cast<std::uint32_t>(value.data.size()));
        buffer.insert(buffer.end(), value.data.begin(), value.data.end());
    }
    appendRecoveryUint32(buffer, snapshot.lsaPresent ? 1 : 0);
    appendRecoveryString(buffer, snapshot.lsaPassword.text());
    appendRecoveryUint32(buffer, snapshot.policyBlocks ? 1 : 0);
}

void encodeRecoveryRecord(std::vector<std::uint8_t>& buffer, const Record& record) {
    appendRecoveryUint32(buffer, record.version);
    appendRecoveryUtf8(buffer, record.operationId);
    appendRecoveryUtf8(buffer, record.action);
    appendRecoveryUtf8(buffer, record.state);
    appendRecoveryString(buffer, record.account.userName);
    appendRecoveryString(buffer, record.account.domain);
    appendRecoveryString(buffer, record.account.sid);
    appendRecoveryUint32(buffer, record.account.usable ? 1 : 0);
    encodeSnapshot(buffer, record.baseline);
    encodeSnapshot(buffer, record.committed);
    encodeSnapshot(buffer, record.pending);
    appendRecoveryUint32(buffer, record.stepPending ? 1 : 0);
    if (record.version == 2) {
        appendRecoveryUint32(buffer, record.baseline.defaultPasswordSize);
        appendRecoveryUint32(buffer, record.committed.defaultPasswordSize);
        appendRecoveryUint32(buffer, record.pending.defaultPasswordSize);
    }
    if (buffer.size() > kRecordMaxBytes) invalid();
}

Record decodeRecoveryRecord(std::span<const std::uint8_t> bytes) {
    Cursor cursor{bytes};
    Record record;
    record.version = readRecoveryUint32(cursor);
    record.operationId = readRecoveryUtf8(cursor);
    record.action = readRecoveryUtf8(cursor);
    record.state = readRecoveryUtf8(cursor);
    record.account.userName = readRecoveryString(cursor);
    record.account.domain = readRecoveryString(cursor);
    record.account.sid = readRecoveryString(cursor);
    record.account.usable = readBool(cursor);
    record.baseline = decodeSnapshot(cursor);
    record.committed = decodeSnapshot(cursor);
    record.pending = decodeSnapshot(cursor);
    record.stepPending = readBool(cursor);
    if (record.version == 2) {
        record.baseline.defaultPasswordSize = readRecoveryUint32(cursor);
        record.committed.defaultPasswordSize = readRecoveryUint32(cursor);
        record.pending.defaultPasswordSize = readRecoveryUint32(cursor);
    } else if (record.version != 1) {
        invalid();
    }
    if (cursor.left() != 0) invalid();
    return record;
}

bool isSnapshotClean(const Snapshot& s) {
    return isAutologonOff(s) && !s.lsaPresent && absent(s.values[kForceAutoLogon]) &&
           absent(s.values[kAutoLogonCount]) && absent(s.values[kDefaultPassword]) && s.defaultPasswordSize == 0;
}

bool sameSnapshotIgnoringPolicy(const Snapshot& a, const Snapshot& b) {
    return a.values == b.values && a.defaultPasswordSize == b.defaultPasswordSize && a.lsaPresent == b.lsaPresent &&
           a.lsaPassword == b.lsaPassword;
}

void validateRecoveryRecord(const Record& r) {
    if ((r.version != 1 && r.version != 2) || !isCanonicalGuidText(r.operationId)) invalid();
    if (r.action != "apply" && r.action != "disable") invalid();
    if (r.state != "changing" && r.state != "owned" && r.state != "disabled") invalid();
    if (r.account.sid.empty() && (r.version != 2 || r.action == "apply" || r.state == "owned")) invalid();
    if (!isSnapshotClean(r.baseline)) invalid();
    if (r.version == 1) {
        if (r.committed.values[kDefaultPassword].present || r.pending.values[kDefaultPassword].present) invalid();
        for (std::size_t i : {std::size_t{kForceAutoLogon}, std::size_t{kAutoLogonCount}}) {
            if (!(r.baseline.values[i] == r.committed.values[i]) || !(r.baseline.values[i] == r.pending.values[i])) {
                invalid();
            }
        }
    }
    const std::size_t lsaMax = r.version == 2 ? 2048 : 256;
    for (const Snapshot* s : {&r.baseline, &r.committed, &r.pending}) {
        if (!snapshotWithinLimits(*s, lsaMax)) invalid();
    }
    if (r.state == "owned") {
        const Snapshot& c = r.committed;
        if (r.action != "apply" || r.stepPending || !ownedCommitted(c) || c.lsaPassword.size() > 256 ||
            c.values[kForceAutoLogon].present || c.values[kAutoLogonCount].present ||
            c.values[kDefaultPassword].present) {
            invalid();
        }
    }
    if (r.state == "disabled" && (r.stepPending || !isSnapshotClean(r.committed))) invalid();
}

bool isRecordSettled(const Record& r) {
    if (r.version != 1 && r.version != 2) return false;
    if (!isCanonicalGuidText(r.operationId) || r.stepPending) return false;
    if ((r.version == 1 || r.state == "owned") &&
        (r.account.userName.empty() || r.account.domain.empty() || r.account.sid.empty())) {
        return false;
    }
    if (r.account.userName.size() > 256 || r.account.domain.size() > 256 || r.account.sid.size() > 256) return false;
    if (!isSnapshotClean(r.baseline)) return false;
    if (!sameSnapshotIgnoringPolicy(r.committed, r.pending)) return false;
    const Snapshot& c = r.committed;
    if (c.values[kForceAutoLogon].present || c.values[kAutoLogonCount].present || c.values[kDefaultPassword].present) {
        return false;
    }
    for (const Snapshot* s : {&r.baseline, &r.committed, &r.pending}) {
        if (s->lsaPresent ? s->lsaPassword.size() > 256 : !s->lsaPassword.empty()) return false;
        if (!s->values[kDefaultPassword].data.empty() || s->defaultPasswordSize != 0) return false;
    }
    if (r.state == "owned") return r.action == "apply" && ownedCommitted(c);
    if (r.state == "disabled") return r.action == "disable" && isSnapshotClean(c);
    return false;
}

void appendRevisionInput(std::vector<std::uint8_t>& buffer, const Snapshot& snapshot,
                         const std::optional<Record>& record) {
    constexpr std::string_view label = kRevisionLabel;
    appendRecoveryUint32(buffer, static_cast<std::uint32_t>(label.size()));
    appendRoom(buffer, label.size());
    buffer.insert(buffer.end(), label.begin(), label.end());
    encodeSnapshot(buffer, snapshot);
    appendRecoveryUint32(buffer, snapshot.defaultPasswordSize);
    appendRecoveryUint32(buffer, record ? 1 : 0);
    if (record) encodeRecoveryRecord(buffer, *record);
}

std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    const CryptoAccess& crypto = sharedCryptoAccess();
    std::array<std::uint8_t, 64> block{};
    std::array<std::uint8_t, 32> hashedKey{};
    if (key.size() > block.size()) {
        hashedKey = sha256DigestNamed(key, crypto, "Hash request code");
        key = hashedKey;
    }
    const auto digestOf = [&](std::uint8_t pad, std::span<const std::uint8_t> message) {
        std::array<std::uint8_t, 64> padded{};
        for (std::size_t i = 0; i < padded.size(); ++i) padded[i] = (i < key.size() ? key[i] : 0) ^ pad;
        CryptoHandle provider = nullptr;
        throwIfFailed(crypto.openAlgorithmProvider(u"SHA256", provider), "Request code SHA256 provider");
        struct Closer {
            const CryptoAccess& access;
            CryptoHandle provider;
            CryptoHandle hash = nullptr;
            std::array<std::uint8_t, 64>& padded;
            ~Closer() {
                if (hash != nullptr) access.destroyHash(hash);
                access.closeAlgorithmProvider(provider);
                secureZero(padded.data(), padded.size());
            }
        } closer{crypto, provider, nullptr, padded};
        std::uint32_t objectLength = 0;
        throwIfFailed(crypto.objectLength(provider, objectLength), "Hash request code");
        std::vector<std::uint8_t> object(objectLength);
        throwIfFailed(crypto.createHash(provider, object, closer.hash), "Hash request code");
        throwIfFailed(crypto.hashData(closer.hash, padded), "Hash request code");
        throwIfFailed(crypto.hashData(closer.hash, message), "Hash request code");
        std::array<std::uint8_t, 32> digest{};
        throwIfFailed(crypto.finishHash(closer.hash, digest), "Hash request code");
        return digest;
    };
    std::array<std::uint8_t, 32> inner = digestOf(0x36, data);
    std::array<std::uint8_t, 32> outer = digestOf(0x5c, inner);
    secureZero(inner.data(), inner.size());
    secureZero(hashedKey.data(), hashedKey.size());
    return outer;
}

std::string revisionText(const Snapshot& snapshot, const std::optional<Record>& record,
                         std::span<const std::uint8_t> machineKey) {
    if (machineKey.size() != 32) throw Failure("storage_unavailable");
    RecordBuffer buffer;
    appendRevisionInput(buffer.bytes, snapshot, record);
    return lowerHex(hmacSha256(machineKey, buffer.bytes));
}

bool isLowerHex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace host::autologon
