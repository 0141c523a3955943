// The machine's certificate stores with CryptoAPI: each local machine system store opened
// read-only and only when it exists, the certificate looked up by its SHA-1 hash.
#include <windows.h>
#include <wincrypt.h>

#include "setup/engine/native_display_package.h"

namespace host::setup {

CertificateStores platformCertificateStores() {
    CertificateStores stores;
    stores.holds = [](std::u16string_view store, const CertificateThumbprint& wanted) -> std::optional<bool> {
        const std::wstring name(store.begin(), store.end());
        HCERTSTORE opened = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                            CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG |
                                                CERT_STORE_READONLY_FLAG,
                                            name.c_str());
        if (opened == nullptr) return std::nullopt;
        CertificateThumbprint hash = wanted;
        CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
        PCCERT_CONTEXT found = ::CertFindCertificateInStore(opened, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                            CERT_FIND_SHA1_HASH, &blob, nullptr);
        const bool held = found != nullptr;
        if (found != nullptr) ::CertFreeCertificateContext(found);
        ::CertCloseStore(opened, 0);
        return held;
    };
    return stores;
}

}  // namespace host::setup
