// The system's upper-casing of file names, as the C.UTF-8 locale's towupper per UTF-16 unit
// (the Windows call also maps unit by unit and leaves surrogates alone).
#include <locale.h>
#include <wctype.h>

#include "clipboard/model/formats/file_names.h"

namespace host::clipboard {

void upperCaseUnitsInPlace(std::u16string& text) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    for (char16_t& c : text) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (c < 0x80 || utf8 == static_cast<locale_t>(0)) {
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
            continue;
        }
        const wint_t upper = towupper_l(static_cast<wint_t>(c), utf8);
        if (upper <= 0xFFFF && !(upper >= 0xD800 && upper <= 0xDFFF)) c = static_cast<char16_t>(upper);
    }
}

}  // namespace host::clipboard
