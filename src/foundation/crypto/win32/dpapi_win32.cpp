#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>

#include "foundation/crypto/dpapi.h"

namespace host {

DpapiAccess windowsDpapiAccess() {
    DpapiAccess access;
    access.protect = [](std::string_view plaintext, std::u16string_view description, bool machineScope,
                        std::vector<std::uint8_t>& blob) -> std::uint32_t {
        std::wstring text(description.begin(), description.end());
        DATA_BLOB input{static_cast<DWORD>(plaintext.size()),
                        reinterpret_cast<BYTE*>(const_cast<char*>(plaintext.data()))};
        DATA_BLOB output{};
        DWORD flags = CRYPTPROTECT_UI_FORBIDDEN | (machineScope ? CRYPTPROTECT_LOCAL_MACHINE : 0);
        if (!CryptProtectData(&input, text.c_str(), nullptr, nullptr, nullptr, flags, &output)) {
            return GetLastError();
        }
        blob.assign(output.pbData, output.pbData + output.cbData);
        LocalFree(output.pbData);
        return 0;
    };
    access.unprotect = [](const std::vector<std::uint8_t>& blob, std::string& plaintext) -> std::uint32_t {
        DATA_BLOB input{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
        DATA_BLOB output{};
        if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
            return GetLastError();
        }
        plaintext.assign(reinterpret_cast<const char*>(output.pbData), output.cbData);
        SecureZeroMemory(output.pbData, output.cbData);
        LocalFree(output.pbData);
        return 0;
    };
    return access;
}

DpapiAccess platformDpapiAccess() { return windowsDpapiAccess(); }

}  // namespace host
