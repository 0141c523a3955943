/*
 * Checks the owner record's rules, its encrypted journal and the file stamp. The record tests
 * start from one minimal valid record and break a single rule at a time. The journal tests work on
 * real files in a temporary root, some with wrapped callbacks that count calls or step in between
 * a read and a write. The stamp reader is also a tool here: an unchanged stamp shows that a second
 * load wrote nothing.
 */
#include "display/journals/owner_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

#include "display/journals/machine_file_stamp.h"
#include "foundation/platform/linux_root_testing.h"

#ifndef _WIN32
#include <sys/stat.h>

#include "foundation/platform/linux/linux_root.h"
#endif

namespace host {
namespace {

namespace fs = std::filesystem;

// Sits on the edge of validity: the lease is exactly the minimum, the instance words are 1 and 2,
// and the owner id has one nonzero byte. Changing one byte is therefore enough to break a rule.
NativeDisplayOwnerRecord validRecord() {
    NativeDisplayOwnerRecord record;
    std::memcpy(record.bytes.data(), "ZORVANE1", 8);
    record.setOwnerLease(0x6000000000000000ULL);
    record.bytes[16] = 1;
    record.bytes[24] = 2;
    record.bytes[63] = 9;
    return record;
}

TEST(HeldOwnerRecord, ItsBytesAreZeroOnceItIsGone) {
    // The object is built in a buffer that outlives it, so the bytes can still be looked at after
    // the explicit destructor call. Checking the whole buffer works because the 64 record bytes
    // are all the class holds.
    alignas(HeldOwnerRecord) unsigned char storage[sizeof(HeldOwnerRecord)];
    const NativeDisplayOwnerRecord record = validRecord();
    auto* held = new (storage) HeldOwnerRecord(record);
    EXPECT_EQ(held->get().bytes, record.bytes);
    held->~HeldOwnerRecord();
    for (std::size_t i = 0; i < sizeof(storage); ++i) ASSERT_EQ(storage[i], 0u) << "byte " << i;
}

// Catches only what derives from std::exception; anything else escapes and fails the test.
std::string ownerIdentityErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(OwnerRecordTest, ValidityAndSameness) {
    struct Case {
        const char* name;
        std::function<void(NativeDisplayOwnerRecord&)> change;
        bool valid;
    };
    // Each row changes a fresh validRecord. Zeroing byte 16 makes the first instance word 0,
    // setting byte 24 to 1 makes both words 1, and zeroing byte 63 empties the owner id.
    const Case cases[] = {
        {"as built", [](NativeDisplayOwnerRecord&) {}, true},
        {"lease just below the floor", [](NativeDisplayOwnerRecord& r) { r.setOwnerLease(0x5FFFFFFFFFFFFFFFULL); }, false},
        {"wrong magic", [](NativeDisplayOwnerRecord& r) { r.bytes[7] = '2'; }, false},
        {"first instance word zero", [](NativeDisplayOwnerRecord& r) { r.bytes[16] = 0; }, false},
        {"equal instance words", [](NativeDisplayOwnerRecord& r) { r.bytes[24] = 1; }, false},
        {"owner id all zero", [](NativeDisplayOwnerRecord& r) { r.bytes[63] = 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeDisplayOwnerRecord record = validRecord();
        c.change(record);
        EXPECT_EQ(isValidNativeDisplayOwner(record), c.valid);
        if (!c.valid) {
            // Its protect fails the test when called, which pins the order: validity is checked
            // before anything reaches DPAPI.
            DpapiAccess never;
            never.protect = [](std::string_view, std::u16string_view, bool, std::vector<std::uint8_t>&) -> std::uint32_t {
                ADD_FAILURE() << "protected an invalid record";
                return 1;
            };
            EXPECT_EQ(ownerIdentityErrorOf([&] { protectNativeDisplayIdentity(record, never); }), "native_display_identity_invalid");
        }
    }
    // Another lease alone leaves the identity the same; one changed byte in the owner id, 9 to 8,
    // does not.
    NativeDisplayOwnerRecord other = validRecord();
    other.setOwnerLease(0x7000000000000000ULL);
    EXPECT_TRUE(sameNativeDisplayIdentity(validRecord(), other));
    other.bytes[63] = 8;
    EXPECT_FALSE(sameNativeDisplayIdentity(validRecord(), other));
}

class OwnerIdentityJournalTest : public LinuxRootTest {
protected:
    OwnerIdentityJournalTest() {
#ifndef _WIN32
        fs::create_directories(linuxHostDataDir() / "private");
        ::chmod((linuxHostDataDir() / "private").c_str(), 0700);
#endif
        folder = root.path() / "journals";
        fs::create_directories(folder);
        file = folder / "native-display.dpapi";
    }
    // The path predicate says yes to everything, so a temporary folder is accepted. The dpapi
    // given here serves the validator only; a journal takes its own separately.
    NativeRuntimeJournalAccess access(DpapiAccess dpapi = platformDpapiAccess()) const {
        return nativeDisplayIdentityFileAccess(file.u16string(), [](const std::u16string&) { return true; },
                                               platformJournalFileSystem(), std::move(dpapi));
    }
    fs::path folder;
    fs::path file;
};

// The second load goes through a new journal object, so what it returns must come from the file
// and not from memory.
TEST_F(OwnerIdentityJournalTest, CreatedOnceThenOnlyRead) {
    NativeDisplayIdentityJournal journal(access());
    const NativeDisplayIdentity first = journal.loadOrCreate();
    EXPECT_TRUE(isValidNativeDisplayOwner(first.owner));
    EXPECT_GE(first.owner.ownerLease(), kMinimumOwnerLease);
    const std::optional<MachineFileStamp> stamp = readMachineFileStamp(file.u16string());
    // Needed before the comparison below, since two missing stamps would compare equal and prove
    // nothing.
    ASSERT_TRUE(stamp);
    const NativeDisplayIdentity second = NativeDisplayIdentityJournal(access()).loadOrCreate();
    EXPECT_EQ(second.protectedText, first.protectedText);
    EXPECT_EQ(second.owner.bytes, first.owner.bytes);
    EXPECT_EQ(readMachineFileStamp(file.u16string()), stamp) << "the stored identity was written again";
    EXPECT_EQ(journal.readRequired().owner.bytes, first.owner.bytes);

    // A stored identity with another lease is still only read.
    NativeDisplayOwnerRecord moved = first.owner;
    // Flipping the lowest bit gives another lease that is still valid: the floor has that bit
    // clear, so no value at or above it can drop below.
    moved.setOwnerLease(first.owner.ownerLease() ^ 1);
    const std::string reprotected = protectNativeDisplayIdentity(moved);
    // The swap names the current text as the expected one, which is how an existing file gets
    // replaced.
    ASSERT_TRUE(access().replace(first.protectedText, reprotected));
    EXPECT_EQ(NativeDisplayIdentityJournal(access()).loadOrCreate().owner.ownerLease(), moved.ownerLease());
    EXPECT_EQ(access().read(), reprotected);
}

TEST_F(OwnerIdentityJournalTest, BadFilesAreRefused) {
    EXPECT_EQ(ownerIdentityErrorOf([&] { NativeDisplayIdentityJournal(access()).readRequired(); }), "native_display_identity_missing");
    const NativeDisplayIdentity stored = NativeDisplayIdentityJournal(access()).loadOrCreate();

    // A torn blob does not decrypt.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << stored.protectedText.substr(0, stored.protectedText.size() - 5);
    const std::string torn = ownerIdentityErrorOf([&] { NativeDisplayIdentityJournal(access()).loadOrCreate(); });
    // Only the start of the message is compared, because the error number after it is not fixed
    // here.
    EXPECT_EQ(torn.rfind("Unprotect native display owner (Windows ", 0), 0u) << torn;

    // A file over the cap is refused before anything is decrypted.
    int unprotects = 0;
    // The counting copy goes to both the access and the journal below, so a decryption by either
    // would show.
    DpapiAccess counted = platformDpapiAccess();
    counted.unprotect = [&, inner = counted.unprotect](const std::vector<std::uint8_t>& blob, std::string& plain) {
        ++unprotects;
        return inner(blob, plain);
    };
    // One byte more than the cap of 8192. The error comes from reading the journal, before the
    // identity code sees the text.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(8193, 'x');
    EXPECT_EQ(ownerIdentityErrorOf([&] { NativeDisplayIdentityJournal(access(counted), counted, platformCryptoAccess()).loadOrCreate(); }),
              "native_display_journal_unreadable");
    EXPECT_EQ(unprotects, 0);

    // A record that decrypts but is not 64 valid bytes.
    std::vector<std::uint8_t> blob;
    // Encrypted properly, so decryption succeeds and the refusal comes from the length: 63 bytes
    // instead of 64.
    ASSERT_EQ(platformDpapiAccess().protect(std::string(63, 'Z'), u"x", true, blob), 0u);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(blob.begin(), blob.end());
    EXPECT_EQ(ownerIdentityErrorOf([&] { NativeDisplayIdentityJournal(access()).loadOrCreate(); }), "native_display_identity_invalid");
    // The expected text equals what the file holds, yet the swap is refused, as the text does not
    // pass the validator.
    EXPECT_FALSE(access().replace(std::string(blob.begin(), blob.end()), std::string(blob.begin(), blob.end())));

    // Differs from the required name by one capital letter, and is refused while the access is
    // being built, before any read.
    EXPECT_EQ(ownerIdentityErrorOf([&] { nativeDisplayIdentityFileAccess((folder / "Native-display.dpapi").u16string(),
                                                            [](const std::u16string&) { return true; }); }),
              "native_display_identity_path_invalid");
}

TEST_F(OwnerIdentityJournalTest, ALosingCreatorFails) {
    // Another service stores its identity between this one's read and its write.
    const NativeDisplayIdentity theirs = NativeDisplayIdentityJournal(access()).loadOrCreate();
    // Only the stored text of the other identity is kept; with the file gone, the read in
    // loadOrCreate finds nothing and takes the creating path.
    fs::remove(file);
    NativeRuntimeJournalAccess raced = access();
    // Puts the other identity in place just before the real replace runs, which still expects no
    // file.
    raced.replace = [&, inner = raced.replace](const std::optional<std::string>& expected, const std::string& text) {
        std::ofstream(file, std::ios::binary) << theirs.protectedText;
        return inner(expected, text);
    };
    EXPECT_EQ(ownerIdentityErrorOf([&] { NativeDisplayIdentityJournal(raced).loadOrCreate(); }), "native_display_identity_save_failed");
    // The loser must leave the winner's file as it was.
    EXPECT_EQ(access().read(), theirs.protectedText);
}

TEST(MachineFileStampTest, FollowsTheFileNotItsName) {
    ScopedLinuxRoot root;
    const fs::path a = root.path() / "a.txt";
    const fs::path b = root.path() / "b.txt";
    std::ofstream(a, std::ios::binary) << "same";
    std::ofstream(b, std::ios::binary) << "same";
    EXPECT_FALSE(readMachineFileStamp((root.path() / "absent").u16string()));
    EXPECT_TRUE(readMachineFileStamp(root.path().u16string())) << "a folder has a stamp";
    const std::optional<MachineFileStamp> before = readMachineFileStamp(a.u16string());
    ASSERT_TRUE(before);
    { std::ifstream(a).get(); }
    // The stamp has no access time, so a read does not show in it.
    EXPECT_EQ(readMachineFileStamp(a.u16string()), before) << "reading changes nothing";
    // With equal size and equal write time, those two fields cannot tell the files apart. After
    // the rename the name a.txt leads to the other file, and its file id gives it away.
    fs::last_write_time(b, fs::last_write_time(a));
    fs::rename(b, a);
    const std::optional<MachineFileStamp> after = readMachineFileStamp(a.u16string());
    ASSERT_TRUE(after);
    EXPECT_NE(after->fileId, before->fileId);
    EXPECT_NE(after, before);
    // The size grows from 4 to 8 bytes, so the stamps differ even if the clock has not visibly
    // moved.
    std::ofstream(a, std::ios::binary | std::ios::app) << "more";
    EXPECT_NE(readMachineFileStamp(a.u16string()), after);
}

}  // namespace
}  // namespace host
