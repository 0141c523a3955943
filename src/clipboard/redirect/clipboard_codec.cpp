#include "clipboard/redirect/clipboard_codec.h"

#include <stdexcept>

#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {


// The value of a base64 character, or -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

template <std::size_t N>
std::uint32_t positionIn(const std::array<std::string_view, N>& list, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (list[i] == text) return static_cast<std::uint32_t>(i + 1);
    return 0;
}

// The diagnostics numbers: positions in these lists are part of the "clip.diag" vocabulary.
constexpr std::array<std::string_view, 78> kCauseTable = {
    "Invalid clipboard transfer", "Invalid clipboard chunk size", "Noncanonical clipboard base64",
    "Unsupported clipboard packet", "Clipboard worker stopped", "Clipboard window class failed",
    "clipboard_allocation_failed", "clipboard_busy", "clipboard_cancelled", "clipboard_changed",
    "clipboard_chunk_limit", "clipboard_chunk_out_of_order_or_bounds", "clipboard_data_bounds",
    "clipboard_depth_limit", "clipboard_disk_full", "clipboard_duplicate_file_name", "clipboard_empty",
    "clipboard_empty_failed", "clipboard_entry_count_limit", "clipboard_expiry_busy", "clipboard_expiry_invalid",
    "clipboard_file_count_limit", "clipboard_file_list_invalid", "clipboard_file_locked",
    "clipboard_file_name_or_size_limit", "clipboard_file_not_complete", "clipboard_file_not_materialized",
    "clipboard_file_path_invalid", "clipboard_file_unavailable", "clipboard_format_not_allowed",
    "clipboard_hash_create_failed", "clipboard_hash_finish_failed", "clipboard_hash_mismatch",
    "clipboard_hash_property_failed", "clipboard_hash_provider_failed", "clipboard_hash_update_failed",
    "clipboard_html_invalid", "clipboard_image_invalid", "clipboard_image_too_large", "clipboard_invalid_unicode",
    "clipboard_lock_failed", "clipboard_offer_expired", "clipboard_owner_not_this_process",
    "clipboard_owner_unavailable", "clipboard_path_too_long", "clipboard_policy_denied",
    "clipboard_private_acl_failed", "clipboard_regular_files_only", "clipboard_rtf_invalid",
    "clipboard_selected_file_changed", "clipboard_selected_file_unavailable", "clipboard_text_not_terminated",
    "clipboard_text_too_large", "clipboard_text_too_large_or_invalid", "clipboard_timeout",
    "clipboard_total_size_limit", "clipboard_transfer_directory_failed", "clipboard_transfer_directory_lock_failed",
    "clipboard_transfer_directory_untrusted", "clipboard_transfer_failed", "clipboard_transfer_file_create_failed",
    "clipboard_transfer_flush_failed", "clipboard_transfer_hash_mismatch", "clipboard_transfer_id_failed",
    "clipboard_transfer_not_active", "clipboard_transfer_not_complete", "clipboard_transfer_parent_invalid",
    "clipboard_transfer_parent_not_absolute", "clipboard_transfer_parent_untrusted",
    "clipboard_transfer_write_failed", "clipboard_transport_closed", "clipboard_unexpected_ack",
    "clipboard_user_identity_failed", "clipboard_user_token_failed", "clipboard_window_full",
    "clipboard_write_failed", "unsupported_clipboard_format", "clipboard_desktop_unavailable",
};

constexpr std::array<std::string_view, 21> kPublicReasons = {
    "clipboard_empty", "clipboard_busy", "unsupported_clipboard_format", "clipboard_read_failed",
    "clipboard_write_failed", "clipboard_file_unavailable", "clipboard_transfer_failed", "no_interactive_session",
    "clipboard_cancelled", "clipboard_policy_denied", "clipboard_changed", "clipboard_limits_exceeded",
    "clipboard_disk_full", "clipboard_file_locked", "clipboard_selected_file_changed", "clipboard_offer_expired",
    "clipboard_path_too_long", "clipboard_text_too_large", "clipboard_entry_count_limit", "clipboard_depth_limit",
    "clipboard_image_too_large",
};

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> list) {
    for (std::string_view s : list)
        if (s == text) return true;
    return false;
}

}  // namespace

std::string clipboardMessagePrefix(std::string_view type, std::string_view requestId) {
    return "{\"type\":" + jsonQuote(type) + ",\"requestId\":" + jsonQuote(requestId);
}

std::vector<std::uint8_t> decodeClipboardBase64(std::string_view text, std::size_t maxBytes) {
    const std::size_t length = text.size();
    if (length == 0 || length % 4 != 0 || length / 4 > (maxBytes + 2) / 3) throw std::runtime_error(kInvalidChunkSize);
    std::size_t pad = 0;
    if (text[length - 1] == '=') pad = text[length - 2] == '=' ? 2 : 1;
    const std::size_t size = length / 4 * 3 - pad;
    if (size > maxBytes) throw std::runtime_error(kInvalidChunkSize);
    std::vector<std::uint8_t> out;
    out.reserve(size);
    for (std::size_t g = 0; g < length; g += 4) {
        const bool last = g + 4 == length;
        int v[4];
        for (int k = 0; k < 4; ++k) {
            const bool padded = last && k >= 4 - static_cast<int>(pad);
            v[k] = padded ? 0 : base64Value(text[g + k]);
            if (v[k] < 0) throw std::runtime_error(kNoncanonicalBase64);
        }
        const std::uint32_t bits = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                   (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        if (last && pad == 2 && (v[1] & 0x0F) != 0) throw std::runtime_error(kNoncanonicalBase64);
        if (last && pad == 1 && (v[2] & 0x03) != 0) throw std::runtime_error(kNoncanonicalBase64);
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (!(last && pad == 2)) out.push_back(static_cast<std::uint8_t>(bits >> 8));
        if (!(last && pad >= 1)) out.push_back(static_cast<std::uint8_t>(bits));
    }
    return out;
}

std::string clipboardSha256Hex(std::span<const std::uint8_t> bytes) {
    return clipboardSha256Hex(bytes, sharedCryptoAccess());
}

std::string clipboardSha256Hex(std::span<const std::uint8_t> bytes, const CryptoAccess& access) {
    return sha256HexNamed(bytes, access, "Clipboard SHA256");
}

bool isPullRequestId(std::string_view id) {
    if (id.size() < 7 || id.size() > 15) return false;
    if (id.substr(0, 4) != "pull" || (id[4] != 'c' && id[4] != 'h') || id[5] != '-') return false;
    if (id[6] < '1' || id[6] > '9') return false;
    for (std::size_t i = 7; i < id.size(); ++i)
        if (id[i] < '0' || id[i] > '9') return false;
    return true;
}

std::uint32_t clipboardCauseCode(std::string_view failure) {
    const std::uint32_t n = positionIn(kCauseTable, failure);
    return n == 0 ? 255 : n;
}

std::uint32_t clipboardFailureCode(std::string_view reason) {
    if (reason.empty()) return 0;
    const std::uint32_t n = positionIn(kPublicReasons, reason);
    return n == 0 ? 99 : n;
}

const char* clipboardPeerReason(std::string_view reason, bool isRead, bool limitsProfile, bool scaleProfile) {
    if (reason == "clipboard_desktop_unavailable") return "no_interactive_session";
    if (reason == "clipboard_changed") return "clipboard_changed";
    if (reason == "clipboard_busy") return "clipboard_busy";
    if (reason == "clipboard_policy_denied") return "clipboard_policy_denied";
    if (reason == "clipboard_disk_full") return limitsProfile ? "clipboard_disk_full" : "clipboard_write_failed";
    if (scaleProfile) {
        for (const char* r : {"clipboard_path_too_long", "clipboard_text_too_large", "clipboard_entry_count_limit",
                              "clipboard_depth_limit", "clipboard_image_too_large"})
            if (reason == r) return r;
    }
    if (isOneOf(reason, {"clipboard_text_too_large", "clipboard_file_count_limit", "clipboard_file_name_or_size_limit",
                         "clipboard_total_size_limit", "clipboard_image_too_large", "clipboard_entry_count_limit",
                         "clipboard_depth_limit", "clipboard_path_too_long"})) {
        if (limitsProfile) return "clipboard_limits_exceeded";
        return isRead ? "clipboard_read_failed" : "clipboard_write_failed";
    }
    if (!isRead) return "clipboard_write_failed";
    if (reason == "clipboard_file_locked") return limitsProfile ? "clipboard_file_locked" : "clipboard_file_unavailable";
    if (reason == "unsupported_clipboard_format" || reason == "clipboard_regular_files_only")
        return "unsupported_clipboard_format";
    if (reason == "clipboard_selected_file_unavailable" || reason == "clipboard_selected_file_changed")
        return "clipboard_file_unavailable";
    return "clipboard_read_failed";
}

const char* clipboardPullFailureReason(std::string_view failure) {
    for (const char* r : {"clipboard_selected_file_changed", "clipboard_offer_expired", "clipboard_file_locked",
                          "clipboard_policy_denied"})
        if (failure == r) return r;
    if (failure == "clipboard_selected_file_unavailable") return "clipboard_file_unavailable";
    return "clipboard_transfer_failed";
}

void requireUnchangedClipboard(std::uint32_t expected, std::uint32_t current, std::uint32_t formatBits) {
    if (current != expected) throw std::runtime_error("clipboard_changed");
    if ((formatBits & 7u) == 0 && (formatBits & (8u | 16u)) != 0) return;
    throw std::runtime_error("unsupported_clipboard_format");
}

bool isRetryableClipboardReason(std::string_view reason) {
    return reason == "clipboard_transport_closed" || reason == "clipboard_pair_timeout" || reason == "clipboard_timeout";
}

}  // namespace host
