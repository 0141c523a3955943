#include "foundation/platform/hresult_check.h"

#include <stdexcept>

namespace host {

std::string hresultFailureText(std::string_view step, std::int32_t hr) {
    static constexpr char kDigits[] = "0123456789abcdef";
    auto value = static_cast<std::uint32_t>(hr);
    char hex[8];
    int n = 0;
    do {
        hex[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::string text(step);
    text += " (0x";
    while (n > 0) text += hex[--n];
    text += ')';
    return text;
}

void throwIfFailed(std::int32_t hr, std::string_view step) {
    if (hr < 0) throw std::runtime_error(hresultFailureText(step, hr));
}

}  // namespace host
