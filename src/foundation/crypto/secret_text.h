// A UTF-8 text that holds a secret on its way somewhere (a password into a protected file).
// Its owner, not the allocator, overwrites its bytes with zeros whenever the block that holds
// them is given back: when it grows, when it is wiped and when it is destroyed. So no copy
// outlives it in freed memory in any build, whether or not the process zeroes released memory
// (released_memory.h; the sanitizer builds keep their runtime's allocator and do not).
// Build a secret's text only through its appends: every other way makes temporaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace host {

class SecretText {
public:
    SecretText() = default;
    ~SecretText() { wipe(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    void append(std::string_view bytes);
    // UTF-16 as UTF-8; throws "Invalid Unicode text" as toUtf8 does.
    void appendUtf8(std::u16string_view text);
    // The bytes as a JSON string literal, as jsonQuote writes it.
    void appendJsonQuoted(std::string_view bytes);

    std::string_view view() const { return text_; }
    std::size_t size() const { return text_.size(); }
    // Zeroes the whole block and empties the text; the block is kept.
    void wipe() noexcept;

private:
    // text_ with room for `extra` more bytes: a block too small is replaced, the old one zeroed.
    std::string& room(std::size_t extra);
    std::string text_;
};

}  // namespace host
