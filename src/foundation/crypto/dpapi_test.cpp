/*
 * Checks data protection through the binding of the running platform: round trips in both scopes,
 * damaged blobs and, on Linux, the rules for the key file. The fixture prepares the private folder
 * and holds the access table its tests call. The Linux tests alter the key or its folder between
 * calls and expect Win32 codes, 5 for access denied and 13 for invalid data. Their steps depend on
 * order, since a later one needs the key or blob an earlier one left.
 */
#include "foundation/crypto/dpapi.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "foundation/platform/linux/linux_root.h"
#endif

namespace host {
namespace {

class DpapiTest : public LinuxRootTest {
protected:
    // The mode is set outright because create_directories leaves it to the umask, and the Linux
    // binding refuses a folder that group or others may write.
    DpapiTest() : access(platformDpapiAccess()) {
#ifndef _WIN32
        // The machine key lives in the host data directory's private folder, which must exist.
        std::filesystem::create_directories(linuxHostDataDir() / "private");
        ::chmod((linuxHostDataDir() / "private").c_str(), 0700);
#endif
    }
    DpapiAccess access;
};

TEST_F(DpapiTest, RoundTripInBothScopes) {
    for (bool machine : {true, false}) {
        SCOPED_TRACE(machine ? "machine" : "user");
        const std::string secret = "{\"token\":\"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE\"}";
        std::vector<std::uint8_t> blob;
        ASSERT_EQ(access.protect(secret, u"Zorvane host credential", machine, blob), 0u);
        ASSERT_FALSE(blob.empty());
        EXPECT_EQ(std::string(blob.begin(), blob.end()).find("AbCdEf"), std::string::npos) << "no plaintext in the blob";
        std::string plaintext;
        ASSERT_EQ(access.unprotect(blob, plaintext), 0u);
        EXPECT_EQ(plaintext, secret);

        // The Linux binding ignores the description, so there the two blobs differ by their random
        // nonce and what follows from it.
        std::vector<std::uint8_t> again;
        ASSERT_EQ(access.protect(secret, u"", machine, again), 0u);
        EXPECT_NE(again, blob) << "every blob has its own nonce";
    }
}

TEST_F(DpapiTest, DamagedBlobsAreRefused) {
    std::vector<std::uint8_t> blob;
    ASSERT_EQ(access.protect("secret", u"", true, blob), 0u);
    std::vector<std::vector<std::uint8_t>> damaged;
    // An empty blob, then one cut in half. On Linux "secret" makes 5 + 12 + 6 + 16 = 39 bytes; the
    // half, 19, is below the 33 of an empty plaintext and is refused before the key is loaded.
    damaged.push_back({});
    damaged.push_back(std::vector<std::uint8_t>(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(blob.size() / 2)));
    if (!runningUnderWine()) {
        // Wine does not check the integrity of its blobs: a changed byte still decrypts.
        auto flipped = blob;
        // In the 39-byte Linux blob the last byte belongs to the tag and byte 19, the middle, to
        // the ciphertext (17 to 22). GCM refuses a change in either.
        flipped.at(flipped.size() - 1) ^= 1;
        damaged.push_back(flipped);
        auto flippedMiddle = blob;
        flippedMiddle.at(flippedMiddle.size() / 2) ^= 0x80;
        damaged.push_back(flippedMiddle);
    }
    for (const auto& bytes : damaged) {
        SCOPED_TRACE(bytes.size());
        // A failed call must leave the caller's string alone; the Linux binding moves its result
        // out only after the tag has verified.
        std::string plaintext = "untouched";
        EXPECT_NE(access.unprotect(bytes, plaintext), 0u);
        EXPECT_EQ(plaintext, "untouched");
    }
}

#ifndef _WIN32
TEST_F(DpapiTest, LinuxKeyFileMustBePrivate) {
    std::vector<std::uint8_t> blob;
    ASSERT_EQ(access.protect("secret", u"", true, blob), 0u);
    const std::filesystem::path key = linuxHostDataDir() / "private" / "dpapi.key";
    ASSERT_TRUE(std::filesystem::exists(key));
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ::chmod(key.c_str(), 0644);
    std::string plaintext;
    // Reading by others is enough for a refusal: 0644 & 077 is 044, not zero. The mode is not
    // repaired, so the test sets it back itself.
    EXPECT_EQ(access.unprotect(blob, plaintext), 5u);
    ::chmod(key.c_str(), 0600);

    const std::filesystem::path link = linuxHostDataDir() / "private" / "other.key";
    std::filesystem::rename(key, link);
    // The link leads to a valid key, yet O_NOFOLLOW makes the open fail.
    std::filesystem::create_symlink(link, key);
    EXPECT_NE(access.unprotect(blob, plaintext), 0u) << "a linked key is not followed";
    // remove deletes the link and not its target, so the rename brings back the same key and the
    // old blob opens again.
    std::filesystem::remove(key);
    std::filesystem::rename(link, key);
    EXPECT_EQ(access.unprotect(blob, plaintext), 0u);

    ::chmod((linuxHostDataDir() / "private").c_str(), 0777);
    // The refusal comes before `blob` is written, so it still holds the old blob that the last
    // steps need.
    EXPECT_EQ(access.protect("secret", u"", true, blob), 5u) << "a folder others may write is refused";
    ::chmod((linuxHostDataDir() / "private").c_str(), 0700);

    // A machine that lost its key cannot read old blobs; protecting makes a new folder and key.
    std::filesystem::remove_all(linuxHostDataDir() / "private");
    std::vector<std::uint8_t> fresh;
    EXPECT_EQ(access.protect("secret", u"", true, fresh), 0u);
    // The old blob is whole but was sealed under the lost key, so its tag does not verify.
    // Protecting has to come first: unprotect makes no folder, and without one it would answer 3.
    EXPECT_EQ(access.unprotect(blob, plaintext), 13u);
    EXPECT_EQ(access.unprotect(fresh, plaintext), 0u);
}

// A writer of the key killed after it published the key by link but before it removed its
// temporary (as earlier builds published it) left the key with a second name; one killed before
// it published left a cut temporary. With the writer gone, both go; a live writer's stays.
TEST_F(DpapiTest, LinuxKeyWritersKilledMidwayLeaveNothingThatBlocksTheKey) {
    const std::filesystem::path folder = linuxHostDataDir() / "private";
    // The id of a process that has ended. The child is waited for because a zombie still holds its
    // id, and it leaves by _exit so that it runs none of the test program's exit handlers.
    const pid_t ended = [] {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        int status = 0;
        ::waitpid(child, &status, 0);
        return child;
    }();
    // The name createKey gives its temporary: process 4321 would use .dpapi.key.4321.new.
    const auto tempOf = [&](pid_t process) { return folder / (".dpapi.key." + std::to_string(process) + ".new"); };
    // Counts the names of the file without following a link; 0 means there is no such name.
    const auto links = [](const std::filesystem::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_nlink : 0;
    };

    std::vector<std::uint8_t> blob;
    ASSERT_EQ(access.protect("secret", u"", true, blob), 0u);
    const std::filesystem::path key = folder / "dpapi.key";
    std::string plaintext;

    // A live writer's second name: the key is refused as it stands.
    std::filesystem::create_hard_link(key, tempOf(::getppid()));
    EXPECT_EQ(access.unprotect(blob, plaintext), 5u);
    EXPECT_TRUE(std::filesystem::exists(tempOf(::getppid())));
    std::filesystem::remove(tempOf(::getppid()));

    // Two links make the first read fail; loadKey then removes the ended writer's name and reads
    // the key again.
    std::filesystem::create_hard_link(key, tempOf(ended));
    EXPECT_EQ(access.unprotect(blob, plaintext), 0u);
    EXPECT_EQ(plaintext, "secret");
    EXPECT_FALSE(std::filesystem::exists(tempOf(ended)));
    EXPECT_EQ(links(key), 1u);

    // With no key left, protect goes through createKey, which clears the temporaries of ended
    // writers before it writes its own.
    std::filesystem::remove(key);
    std::ofstream(tempOf(ended)) << "cut";
    std::vector<std::uint8_t> fresh;
    EXPECT_EQ(access.protect("secret", u"", true, fresh), 0u);
    EXPECT_FALSE(std::filesystem::exists(tempOf(ended)));
    EXPECT_EQ(links(key), 1u);
    // The temporary of protect itself must be gone too. The key's own name has no leading dot, so
    // it does not match.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().string().rfind(".dpapi.key.", 0), std::string::npos) << entry.path();
    }
}
#endif

TEST(SecureZero, ClearsEveryByte) {
    std::string secret = "token";
    secureZero(secret);
    // The bytes are overwritten but the length stays 5.
    EXPECT_EQ(secret, std::string(5, '\0'));
}

}  // namespace
}  // namespace host
