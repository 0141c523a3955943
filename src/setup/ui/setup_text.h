// Text handling of the setup windows that needs no fonts: cleaning texts from the install
// script for display, condensing them to one line, loose comparison, the Korean particle after a
// version, and line wrapping over a width measure that the caller supplies (DirectWrite, GDI or
// the one-em-per-unit estimate). Pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace host::setup {

// Flags of a queued text item.
inline constexpr std::uint32_t TextBold = 0x01;
inline constexpr std::uint32_t TextCenter = 0x02;
inline constexpr std::uint32_t TextVerticalCenter = 0x04;
inline constexpr std::uint32_t TextRight = 0x08;
inline constexpr std::uint32_t TextSingleLine = 0x10;
inline constexpr std::uint32_t TextSemibold = 0x20;
inline constexpr std::uint32_t TextMonospace = 0x40;

// 700 for bold, 600 for semibold, else 400.
int textWeight(std::uint32_t flags);

// Control characters other than TAB, LF and CR become spaces; beyond 4096 units the text is cut
// (never inside a surrogate pair) and ends with U+2026.
std::u16string sanitizeDisplayText(std::u16string_view text);
// One line: brace groups dropped, CRs dropped, each run of blanks, tabs and line feeds one space,
// trimmed. An unmatched "}" stays.
std::u16string condenseMessage(std::u16string_view text);
// Spaces, CRs and LFs off both ends; tabs stay.
std::u16string trimSpacesAndLineBreaks(std::u16string_view text);
// The text without blanks, line breaks and the punctuation that rewording changes.
std::u16string compactForComparison(std::u16string_view text);
// The version followed by "으로", "로" or "(으)로" as its last number is read aloud.
std::u16string appendDirectionParticle(std::u16string_view version);

// Width of a piece of text in pixels.
using TextWidthMeasure = std::function<double(std::u16string_view)>;

// Lines of the text within maxWidth pixels: hard breaks at LF (trailing CRs dropped), soft
// breaks at single spaces (the space at a break is dropped), and a word wider than the box split
// into the longest prefixes that fit (at least one code unit each). An empty text is one empty
// line.
std::vector<std::u16string> wrapLines(std::u16string_view text, double maxWidth, const TextWidthMeasure& measure);
// The same with every code unit charWidth pixels wide.
std::vector<std::u16string> wrapLinesEstimated(std::u16string_view text, double maxWidth, double charWidth);

// Counts the lines a text takes in a box; sizes and widths in DIP. The windows use the
// DirectWrite measure of the painting; tests and machines without it use the estimate.
class TextMetrics {
public:
    virtual ~TextMetrics() = default;
    // 0 for an empty text.
    virtual int countWrappedLines(std::u16string_view text, double width, double size, std::uint32_t flags,
                                  double scale) const = 0;
};

// One em per code unit at the pixel size.
class EstimatedTextMetrics : public TextMetrics {
public:
    int countWrappedLines(std::u16string_view text, double width, double size, std::uint32_t flags,
                          double scale) const override;
};

}  // namespace host::setup
