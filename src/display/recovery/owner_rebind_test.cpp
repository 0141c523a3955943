/*
 * Runs the lease move against an identity file held in memory and a reversible stub in place of
 * the machine's DPAPI. One test moves the lease and repeats the call to see that no second write
 * happens; the other feeds refusals from a table and checks that the file stays untouched. The
 * write counter in MemoryFile is what tells a recognised result from a repeated write.
 */
#include "display/recovery/owner_rebind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

namespace host {
namespace {

constexpr std::uint64_t kBefore = 0x6000000000000001ULL;
constexpr std::uint64_t kReplacement = 0x6000000000000002ULL;

// A reversible stand-in for machine DPAPI: the blob is a tag and the plain bytes.
DpapiAccess taggedDpapi() {
    DpapiAccess dpapi;
    dpapi.protect = [](std::string_view plain, std::u16string_view, bool, std::vector<std::uint8_t>& blob) -> std::uint32_t {
        blob.assign({'D', 'P'});
        blob.insert(blob.end(), plain.begin(), plain.end());
        return 0;
    };
    dpapi.unprotect = [](const std::vector<std::uint8_t>& blob, std::string& plain) -> std::uint32_t {
        // Input that is too short or untagged yields a nonzero status and leaves plain as it was;
        // the size test comes first so that the two tag bytes can be read.
        if (blob.size() < 2 || blob[0] != 'D' || blob[1] != 'P') return 13;
        plain.assign(blob.begin() + 2, blob.end());
        return 0;
    };
    return dpapi;
}

// Records with the same lease and different tokens stand for different owners: byte 63 is what the
// refusal table varies to put a foreign identity on file.
NativeDisplayOwnerRecord owner(std::uint64_t lease, std::uint8_t token = 9) {
    NativeDisplayOwnerRecord record;
    std::memcpy(record.bytes.data(), "ZORVANE1", 8);
    record.setOwnerLease(lease);
    record.bytes[16] = 1;
    record.bytes[24] = 2;
    record.bytes[63] = token;
    return record;
}

// The identity file in memory, counting the writes.
struct MemoryFile {
    std::optional<std::string> text;
    int writes = 0;
    NativeRuntimeJournalAccess access() {
        NativeRuntimeJournalAccess a;
        // Both callbacks hold this object's address, so the MemoryFile has to outlive the access
        // it hands out.
        a.read = [this] { return text; };
        a.replace = [this](const std::optional<std::string>& expected, const std::string& next) {
            // A mismatch returns before the counter moves, so writes counts completed swaps only.
            if (expected != text) return false;
            ++writes;
            text = next;
            return true;
        };
        return a;
    }
};

TEST(OwnerRebindTest, MovesTheLeaseOnceAndRecognisesItsOwnResult) {
    const DpapiAccess dpapi = taggedDpapi();
    const NativeDisplayIdentity before{protectNativeDisplayIdentity(owner(kBefore), dpapi), owner(kBefore)};
    MemoryFile file{before.protectedText};
    const auto always = [] { return true; };
    ASSERT_TRUE(rebindNativeDisplayOwner(file.access(), dpapi, before, kReplacement, always));
    EXPECT_EQ(file.writes, 1);
    EXPECT_EQ(unprotectNativeDisplayIdentity(*file.text, dpapi).owner.ownerLease(), kReplacement);

    // A re-run after a crash finds the file rotated and writes nothing.
    EXPECT_TRUE(rebindNativeDisplayOwner(file.access(), dpapi, before, kReplacement, always));
    EXPECT_EQ(file.writes, 1);
}

TEST(OwnerRebindTest, RefusesWithoutWriting) {
    const DpapiAccess dpapi = taggedDpapi();
    const NativeDisplayIdentity before{protectNativeDisplayIdentity(owner(kBefore), dpapi), owner(kBefore)};
    struct Case {
        const char* name;
        std::uint64_t replacement;
        std::optional<std::string> file;
        std::function<bool()> check;
    };
    // Shared by reference with the last case: the first check() makes it 1 and passes, the second
    // makes it 2 and fails, which lands after the file was read but before replace runs.
    int calls = 0;
    for (const Case& c : std::initializer_list<Case>{
             {"replacement equals before", kBefore, before.protectedText, [] { return true; }},
             {"replacement below the floor", 0x5FFFFFFFFFFFFFFFULL, before.protectedText, [] { return true; }},
             {"another token on file", kReplacement, protectNativeDisplayIdentity(owner(kBefore, 7), dpapi), [] { return true; }},
             {"another lease on file", kReplacement, protectNativeDisplayIdentity(owner(0x6000000000000005ULL), dpapi),
              [] { return true; }},
             {"no file", kReplacement, std::nullopt, [] { return true; }},
             {"check false at once", kReplacement, before.protectedText, [] { return false; }},
             {"check turns false before the write", kReplacement, before.protectedText, [&calls] { return ++calls < 2; }},
         }) {
        SCOPED_TRACE(c.name);
        MemoryFile file{c.file};
        EXPECT_FALSE(rebindNativeDisplayOwner(file.access(), dpapi, before, c.replacement, c.check));
        EXPECT_EQ(file.writes, 0);
        EXPECT_EQ(file.text, c.file);
    }
}

}  // namespace
}  // namespace host
