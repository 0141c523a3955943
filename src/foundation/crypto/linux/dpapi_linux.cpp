// Data protection of the Linux build. A blob is "ZDP1", the scope byte, a 12-byte nonce, the
// AES-256-GCM ciphertext and its 16-byte tag; the header is authenticated too. The key is 32
// random bytes in a file that only its owner can read: machine scope in the host data
// directory's private folder (made protected when missing), user scope in the user's
// folder under the simulated machine root. A key file that is a link, has other links, is not
// owned by this user or is open to others is refused, never repaired (but for the second name a
// killed writer of an earlier build left, below).
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/files/data_dir.h"
#include "foundation/crypto/dpapi.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/writer_temps.h"

namespace host {
namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidData = 13;
constexpr std::uint32_t kErrorGenFailure = 31;

constexpr char kMagic[4] = {'Z', 'D', 'P', '1'};
constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr char kKeyFileName[] = "dpapi.key";

using Key = std::array<unsigned char, kKeySize>;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::filesystem::path keyFolder(bool machineScope) {
    if (machineScope) return linuxHostDataDir() / "private";
    const passwd* entry = ::getpwuid(::geteuid());
    std::string name = entry != nullptr && entry->pw_name != nullptr && entry->pw_name[0] != '\0'
                           ? std::string(entry->pw_name)
                           : "uid" + std::to_string(::geteuid());
    return linuxUserDir(name) / "AppData" / "Local" / "Zorvane";
}

bool trustedKeyFile(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0 &&
           info.st_nlink == 1 && info.st_size == static_cast<off_t>(kKeySize);
}

std::uint32_t readKey(int dirFd, Key& key) {
    Fd file{::openat(dirFd, kKeyFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) return errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
    if (!trustedKeyFile(file.fd)) return kErrorAccessDenied;
    std::size_t got = 0;
    while (got < kKeySize) {
        ssize_t n = ::read(file.fd, key.data() + got, kKeySize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return kErrorInvalidData;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

// The temporary a key's writer made, named after its process.
const WriterTempPattern& keyTempPattern() {
    static const WriterTempPattern pattern{std::string(".") + kKeyFileName + ".", ".new", false};
    return pattern;
}

// Creates the key when none exists. The new file is published by a rename that never replaces,
// so two processes racing end up with the same key, and at every instant the key has one name:
// a kill at any point leaves either no key or a whole one with one link.
std::uint32_t createKey(int dirFd) {
    Key fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return kErrorGenFailure;
    removeDeadWriterTemps(dirFd, keyTempPattern());
    std::string temp = keyTempPattern().prefix + std::to_string(::getpid()) + keyTempPattern().suffix;
    ::unlinkat(dirFd, temp.c_str(), 0);
    std::uint32_t result = 0;
    {
        Fd file{::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (file.fd < 0) {
            secureZero(fresh.data(), fresh.size());
            return kErrorAccessDenied;
        }
        ssize_t n = ::write(file.fd, fresh.data(), fresh.size());
        if (n != static_cast<ssize_t>(fresh.size()) || ::fsync(file.fd) != 0) result = kErrorGenFailure;
    }
    secureZero(fresh.data(), fresh.size());
    if (result == 0) {
        if (::renameat2(dirFd, temp.c_str(), dirFd, kKeyFileName, RENAME_NOREPLACE) == 0) {
            ::fsync(dirFd);
            return 0;
        }
        // A file system without the flag publishes by link, which never replaces either; a kill
        // before the unlink below leaves the second name that loadKey removes.
        if (errno == EINVAL && ::linkat(dirFd, temp.c_str(), dirFd, kKeyFileName, 0) == 0) {
            ::unlinkat(dirFd, temp.c_str(), 0);
            ::fsync(dirFd);
            return 0;
        }
        // EEXIST: another process published its key first, which every caller then reads.
        if (errno != EEXIST) result = kErrorAccessDenied;
    }
    ::unlinkat(dirFd, temp.c_str(), 0);
    return result;
}

std::uint32_t loadKey(bool machineScope, bool create, Key& key) {
    std::filesystem::path folder;
    try {
        folder = keyFolder(machineScope);
    } catch (const std::exception&) {
        return kErrorPathNotFound;
    }
    if (!machineScope && create) {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        ::chmod(folder.c_str(), 0700);
    }
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0 && errno == ENOENT && machineScope && create) {
        // The machine key is the first thing a fresh machine protects: make the private folder
        // the way every writer of machine state does.
        try {
            ensureHostDataDirectories();
        } catch (const std::exception&) {
            return kErrorPathNotFound;
        }
        dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (dir.fd < 0) return errno == ENOENT ? kErrorPathNotFound : kErrorAccessDenied;
    struct stat info {};
    if (::fstat(dir.fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        return kErrorAccessDenied;
    }
    std::uint32_t result = readKey(dir.fd, key);
    // A key published by link and unlink (as earlier builds did) whose writer was killed between
    // the two keeps a second name, the writer's temporary: with its process gone, that name goes.
    if (result == kErrorAccessDenied && removeDeadWriterTemps(dir.fd, keyTempPattern()) > 0) {
        result = readKey(dir.fd, key);
    }
    if (result == kErrorFileNotFound && create) {
        result = createKey(dir.fd);
        if (result == 0) result = readKey(dir.fd, key);
    }
    return result;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

DpapiAccess linuxDpapiAccess() {
    DpapiAccess access;
    access.protect = [](std::string_view plaintext, std::u16string_view, bool machineScope,
                        std::vector<std::uint8_t>& blob) -> std::uint32_t {
        Key key{};
        if (std::uint32_t error = loadKey(machineScope, true, key)) return error;
        std::vector<std::uint8_t> out(kHeaderSize + kNonceSize + plaintext.size() + kTagSize);
        std::memcpy(out.data(), kMagic, sizeof kMagic);
        out[4] = machineScope ? 1 : 0;
        unsigned char* nonce = out.data() + kHeaderSize;
        unsigned char* cipher = nonce + kNonceSize;
        unsigned char* tag = cipher + plaintext.size();
        CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
        int len = 0;
        bool ok = ctx && RAND_bytes(nonce, kNonceSize) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), kHeaderSize) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), cipher, &len,
                                    reinterpret_cast<const unsigned char*>(plaintext.data()),
                                    static_cast<int>(plaintext.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
        secureZero(key.data(), key.size());
        if (!ok) return kErrorGenFailure;
        blob = std::move(out);
        return 0;
    };
    access.unprotect = [](const std::vector<std::uint8_t>& blob, std::string& plaintext) -> std::uint32_t {
        if (blob.size() < kHeaderSize + kNonceSize + kTagSize || std::memcmp(blob.data(), kMagic, 4) != 0 ||
            blob[4] > 1) {
            return kErrorInvalidData;
        }
        Key key{};
        if (std::uint32_t error = loadKey(blob[4] == 1, false, key)) return error;
        const unsigned char* nonce = blob.data() + kHeaderSize;
        const unsigned char* cipher = nonce + kNonceSize;
        std::size_t cipherSize = blob.size() - kHeaderSize - kNonceSize - kTagSize;
        std::array<unsigned char, kTagSize> tag{};
        std::memcpy(tag.data(), cipher + cipherSize, kTagSize);
        std::string out(cipherSize, '\0');
        CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
        int len = 0;
        bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), kHeaderSize) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, cipher,
                                    static_cast<int>(cipherSize)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
        secureZero(key.data(), key.size());
        if (!ok) {
            secureZero(out);
            return kErrorInvalidData;
        }
        plaintext = std::move(out);
        return 0;
    };
    return access;
}

DpapiAccess platformDpapiAccess() { return linuxDpapiAccess(); }

}  // namespace host
