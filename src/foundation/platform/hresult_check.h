// The failure convention for COM and Media Foundation results: a negative HRESULT becomes a
// runtime error naming the step, with the code in hexadecimal. Portable: an HRESULT is passed
// as its 32-bit signed value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host {

// "<step> (0x<code>)": the code as unsigned lower-case hexadecimal without leading zeros.
std::string hresultFailureText(std::string_view step, std::int32_t hr);

// Throws std::runtime_error(hresultFailureText(step, hr)) when hr is negative; otherwise
// does nothing (S_OK and the positive success codes such as S_FALSE pass).
void throwIfFailed(std::int32_t hr, std::string_view step);

}  // namespace host
