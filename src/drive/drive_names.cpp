#include "drive/drive_names.h"

#include <array>
#include <optional>
#include <stdexcept>

#include "foundation/crypto/dpapi.h"
#include "foundation/platform/hresult_check.h"
#include "foundation/text/text.h"

namespace host::drive {

namespace {

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

bool isReservedDeviceName(std::u16string_view name) {
    std::size_t end = name.find(u'.');
    if (end == std::u16string_view::npos) end = name.size();
    while (end > 0 && name[end - 1] == u' ') --end;
    std::u16string upper(name.substr(0, end));
    for (char16_t& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    for (std::u16string_view reserved : {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"})
        if (upper == reserved) return true;
    if (upper.size() != 4) return false;
    const std::u16string_view stem = std::u16string_view(upper).substr(0, 3);
    if (stem != u"COM" && stem != u"LPT") return false;
    const char16_t last = upper[3];
    return (last >= u'1' && last <= u'9') || last == 0x00B9 || last == 0x00B2 || last == 0x00B3;
}

}  // namespace

bool isValidWideFileName(std::u16string_view name, std::size_t limit) {
    if (name.empty() || name.size() > limit) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        if (c < 0x20) return false;
        if (std::u16string_view(u"<>:\"/\\|?*").find(c) != std::u16string_view::npos) return false;
        if (isHighSurrogate(c)) {
            if (i + 1 >= name.size() || !isLowSurrogate(name[i + 1])) return false;
            ++i;
        } else if (isLowSurrogate(c)) {
            return false;
        }
    }
    const char16_t last = name.back();
    if (last == u'.' || last == u' ') return false;
    return !isReservedDeviceName(name);
}

bool isValidFileName(std::string_view name, std::size_t limit) {
    if (name.empty() || name.size() > 3 * limit) return false;
    const std::optional<std::u16string> wide = tryToWide(name);
    return wide && isValidWideFileName(*wide, limit);
}

std::string drivePathParent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string drivePathName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::u16string> splitDrivePath(std::u16string_view path) {
    std::vector<std::u16string> parts;
    if (path.empty()) return parts;
    if (path.size() > kDrivePathUnits) throw std::runtime_error("drive_invalid_path");
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find(u'/', start);
        const std::u16string_view piece =
            path.substr(start, slash == std::u16string_view::npos ? std::u16string_view::npos : slash - start);
        parts.emplace_back(piece);
        if (!isValidWideFileName(piece, kFileNameUnits) || parts.size() > kDrivePathComponents)
            throw std::runtime_error("drive_invalid_path");
        if (slash == std::u16string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool isValidDrivePath(std::string_view path) {
    if (path.empty()) return true;
    if (path.size() > kDrivePathBytes) return false;
    const std::optional<std::u16string> wide = tryToWide(path);
    if (!wide) return false;
    try {
        splitDrivePath(*wide);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string newShareToken(const CryptoAccess& access) {
    std::array<std::uint8_t, 32> bytes{};
    const std::int32_t status = access.genRandom(bytes);
    if (status < 0) {
        secureZero(bytes.data(), bytes.size());
        throwIfFailed(status, "Drive share token");
    }
    std::string token(kShareTokenPrefix);
    token += encodeBase64Url(bytes);
    secureZero(bytes.data(), bytes.size());
    return token;
}

std::string newShareToken() { return newShareToken(sharedCryptoAccess()); }

bool isShareToken(std::string_view text) {
    if (text.size() != kShareTokenLength || text.substr(0, kShareTokenPrefix.size()) != kShareTokenPrefix) return false;
    for (char c : text.substr(kShareTokenPrefix.size())) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string uploadName(const std::uint8_t (&random)[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string name(kUploadNamePrefix);
    for (std::uint8_t byte : random) {
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    name += kUploadNameSuffix;
    return name;
}

bool isUploadName(std::string_view name) {
    constexpr std::size_t kDigits = 32;
    if (name.size() != kUploadNamePrefix.size() + kDigits + kUploadNameSuffix.size() ||
        !name.starts_with(kUploadNamePrefix) || !name.ends_with(kUploadNameSuffix))
        return false;
    const std::string_view digits = name.substr(kUploadNamePrefix.size(), kDigits);
    return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace host::drive
