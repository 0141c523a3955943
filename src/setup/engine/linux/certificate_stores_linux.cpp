// The machine's certificate stores on the simulated machine: machine/certificate-stores/<store>/
// holds one certificate a file (PEM or DER); a store without its folder does not exist. A
// certificate's thumbprint is the SHA-1 of its DER form, taken by OpenSSL.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "foundation/platform/linux/linux_root.h"
#include "foundation/text/text.h"
#include "setup/engine/native_display_package.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

std::optional<CertificateThumbprint> thumbprintOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    BIO* memory = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (memory == nullptr) return std::nullopt;
    X509* certificate = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr);
    if (certificate == nullptr) {
        const unsigned char* der = reinterpret_cast<const unsigned char*>(text.data());
        certificate = d2i_X509(nullptr, &der, static_cast<long>(text.size()));
    }
    BIO_free(memory);
    if (certificate == nullptr) return std::nullopt;
    CertificateThumbprint thumbprint{};
    unsigned int length = 0;
    const bool digested = X509_digest(certificate, EVP_sha1(), thumbprint.data(), &length) == 1 && length == 20;
    X509_free(certificate);
    if (!digested) return std::nullopt;
    return thumbprint;
}

}  // namespace

CertificateStores platformCertificateStores() {
    CertificateStores stores;
    stores.holds = [](std::u16string_view store, const CertificateThumbprint& wanted) -> std::optional<bool> {
        const fs::path folder = linuxMachineDir() / "certificate-stores" / toUtf8(store);
        std::error_code error;
        if (!fs::is_directory(folder, error)) return std::nullopt;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (!entry.is_regular_file(error)) continue;
            if (thumbprintOf(entry.path()) == wanted) return true;
        }
        return false;
    };
    return stores;
}

}  // namespace host::setup
