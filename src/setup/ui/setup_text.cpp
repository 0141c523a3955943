#include "setup/ui/setup_text.h"

#include <algorithm>

namespace host::setup {

int textWeight(std::uint32_t flags) {
    if (flags & TextBold) return 700;
    if (flags & TextSemibold) return 600;
    return 400;
}

std::u16string sanitizeDisplayText(std::u16string_view text) {
    constexpr std::size_t kLimit = 4096;
    const bool cut = text.size() > kLimit;
    std::u16string out(text.substr(0, kLimit));
    for (char16_t& c : out) {
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') c = u' ';
    }
    if (cut) {
        if (!out.empty() && out.back() >= 0xD800 && out.back() <= 0xDBFF) out.pop_back();
        out.push_back(u'\u2026');
    }
    return out;
}

std::u16string trimSpacesAndLineBreaks(std::u16string_view text) {
    const auto trimmed = [](char16_t c) { return c == u' ' || c == u'\r' || c == u'\n'; };
    while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
    while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
    return std::u16string(text);
}

std::u16string condenseMessage(std::u16string_view text) {
    const std::u16string clean = sanitizeDisplayText(text);
    std::u16string out;
    out.reserve(clean.size());
    int depth = 0;
    for (char16_t c : clean) {
        if (c == u'{') {
            ++depth;
            continue;
        }
        if (c == u'}' && depth > 0) {
            --depth;
            continue;
        }
        if (depth > 0) continue;
        if (c == u'\r') continue;
        if (c == u'\t' || c == u'\n' || c == u' ') {
            if (out.empty() || out.back() != u' ') out.push_back(u' ');
            continue;
        }
        out.push_back(c);
    }
    return trimSpacesAndLineBreaks(out);
}

std::u16string compactForComparison(std::u16string_view text) {
    static constexpr std::u16string_view kDropped = u" \r\n\t.,:;\u00B7\u2018\u2019'\"()-/";
    std::u16string out;
    for (char16_t c : text) {
        if (kDropped.find(c) == std::u16string_view::npos) out.push_back(c);
    }
    return out;
}

std::u16string appendDirectionParticle(std::u16string_view version) {
    const std::size_t dot = version.rfind(u'.');
    const std::u16string_view last = dot == std::u16string_view::npos ? version : version.substr(dot + 1);
    std::uint64_t value = 0;
    for (char16_t c : last) {
        if (c < u'0' || c > u'9') return std::u16string(version) + u"(으)로";
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
        if (value > 1000000) break;
    }
    const std::uint64_t digit = value % 10;
    return std::u16string(version) + (digit == 0 || digit == 3 || digit == 6 ? u"으로" : u"로");
}

namespace {

void wrapSourceLine(std::u16string_view source, double maxWidth, const TextWidthMeasure& measure,
                    std::vector<std::u16string>& lines) {
    const auto fits = [&](std::u16string_view piece) { return measure(piece) <= maxWidth; };
    std::u16string line;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = source.find(u' ', start);
        const std::u16string_view word =
            source.substr(start, space == std::u16string_view::npos ? std::u16string_view::npos : space - start);
        std::u16string candidate = line.empty() ? std::u16string(word) : line + u' ' + std::u16string(word);
        if (line.empty() || fits(candidate)) {
            line = std::move(candidate);
        } else {
            lines.push_back(std::move(line));
            line = std::u16string(word);
        }
        while (line.size() >= 2 && !fits(line)) {
            std::size_t low = 1;
            std::size_t high = line.size() - 1;
            while (low < high) {
                const std::size_t middle = (low + high + 1) / 2;
                if (fits(std::u16string_view(line).substr(0, middle))) {
                    low = middle;
                } else {
                    high = middle - 1;
                }
            }
            lines.push_back(line.substr(0, low));
            line.erase(0, low);
        }
        if (space == std::u16string_view::npos) break;
        start = space + 1;
    }
    lines.push_back(std::move(line));
}

}  // namespace

std::vector<std::u16string> wrapLines(std::u16string_view text, double maxWidth, const TextWidthMeasure& measure) {
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t feed = text.find(u'\n', start);
        std::u16string_view source =
            text.substr(start, feed == std::u16string_view::npos ? std::u16string_view::npos : feed - start);
        while (!source.empty() && source.back() == u'\r') source.remove_suffix(1);
        wrapSourceLine(source, maxWidth, measure, lines);
        if (feed == std::u16string_view::npos) break;
        start = feed + 1;
    }
    return lines;
}

std::vector<std::u16string> wrapLinesEstimated(std::u16string_view text, double maxWidth, double charWidth) {
    return wrapLines(text, maxWidth,
                     [charWidth](std::u16string_view piece) { return static_cast<double>(piece.size()) * charWidth; });
}

int EstimatedTextMetrics::countWrappedLines(std::u16string_view text, double width, double size, std::uint32_t,
                                            double scale) const {
    if (text.empty()) return 0;
    return static_cast<int>(wrapLinesEstimated(text, width * scale, size * scale).size());
}

}  // namespace host::setup
