/*
 * Appends to a string whose growth goes through room, not through the string's own reallocation,
 * which would free the old block with the secret in it. Each append therefore asks for its
 * worst-case size before it writes.
 */
#include "foundation/crypto/secret_text.h"

#include <algorithm>

#include "foundation/crypto/dpapi.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {

std::string& SecretText::room(std::size_t extra) {
    if (text_.capacity() - text_.size() >= extra) return text_;
    std::string larger;
    // With a capacity of 30, 25 bytes used and 10 more wanted, this reserves max(60, 35) = 60;
    // doubling keeps repeated small appends from copying each time.
    larger.reserve(std::max(text_.capacity() * 2, text_.size() + extra));
    larger.append(text_);
    wipe();
    text_.swap(larger);  // the old block, zeroed, goes with `larger`
    return text_;
}

void SecretText::append(std::string_view bytes) { room(bytes.size()).append(bytes); }

// One UTF-16 unit takes at most 3 bytes in UTF-8; a surrogate pair takes 4 for its two units.
void SecretText::appendUtf8(std::u16string_view text) { appendUtf8Text(room(text.size() * 3), text); }

void SecretText::appendJsonQuoted(std::string_view bytes) { host::appendJsonQuoted(room(bytes.size() * 6 + 2), bytes); }

void SecretText::wipe() noexcept {
    // The whole block, the characters past the size included.
    secureZero(text_.data(), text_.capacity());
    text_.clear();
}

}  // namespace host
