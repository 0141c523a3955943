// What every message of the clipboard protocol shares: the message opening, the strict base64
// of chunk data, the SHA-256 text of an item, the pull request id test, and the reason codes
// with the mappings that turn an internal failure into the reason the peer is told and into the
// small numbers diagnostics carry. Everything is pure except the SHA-256, which uses the
// system's hash provider.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto/crypto.h"
#include "foundation/text/text.h"  // appendBase64

namespace host {

// Chunk sizes: with the rich-formats profile, and without it (and every lock-step sender).
inline constexpr std::size_t kRichChunkBytes = 46080;
inline constexpr std::size_t kPlainChunkBytes = 32768;

// The worker's fixed failure sentences (besides the reason codes).
inline constexpr char kInvalidClipboardTransfer[] = "Invalid clipboard transfer";
inline constexpr char kInvalidChunkSize[] = "Invalid clipboard chunk size";
inline constexpr char kNoncanonicalBase64[] = "Noncanonical clipboard base64";
inline constexpr char kUnsupportedClipboardPacket[] = "Unsupported clipboard packet";
inline constexpr char kClipboardWorkerStopped[] = "Clipboard worker stopped";
inline constexpr char kClipboardWindowClassFailed[] = "Clipboard window class failed";

// {"type":<type>,"requestId":<id>  — both through jsonQuote, no closing brace.
std::string clipboardMessagePrefix(std::string_view type, std::string_view requestId);

// The one canonical text of at most maxBytes bytes. Throws "Invalid clipboard chunk size" for a
// length that is 0, not a multiple of 4, or too long for maxBytes, before decoding; throws
// "Noncanonical clipboard base64" for any other character, misplaced padding or non-zero pad
// bits.
std::vector<std::uint8_t> decodeClipboardBase64(std::string_view text, std::size_t maxBytes);

// SHA-256 as 64 lower-case hexadecimal digits. Each failing step throws through throwIfFailed
// with "Clipboard SHA256 provider/size/create/data/finish".
std::string clipboardSha256Hex(std::span<const std::uint8_t> bytes);
std::string clipboardSha256Hex(std::span<const std::uint8_t> bytes, const CryptoAccess& access);

// "pull", 'c' or 'h', '-', then 1..999999999 without a leading zero.
bool isPullRequestId(std::string_view requestId);

// 1..78 by the fixed cause list, 255 for any other text.
std::uint32_t clipboardCauseCode(std::string_view failure);
// 0 for the empty text, 1..21 for the public reasons, 99 for anything else.
std::uint32_t clipboardFailureCode(std::string_view reason);
// The public reason of a failed request (the first matching rule).
const char* clipboardPeerReason(std::string_view reason, bool isRead, bool limitsProfile, bool scaleProfile);
// The public reason of a failed pull.
const char* clipboardPullFailureReason(std::string_view failure);
// Throws "clipboard_changed" when current differs from expected; "unsupported_clipboard_format"
// when the formats hold a file class (bits 1, 2, 4) or neither text (8) nor an image (16).
void requireUnchangedClipboard(std::uint32_t expected, std::uint32_t current, std::uint32_t formatBits);
// "clipboard_transport_closed", "clipboard_pair_timeout", "clipboard_timeout".
bool isRetryableClipboardReason(std::string_view reason);

}  // namespace host
