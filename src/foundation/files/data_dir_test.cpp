/*
 * Checks the path helpers, the access list judgements and the making of the host data directories
 * on values held in memory. The path tests are tables of strings. Each security test starts from
 * one good set of facts, lets every case change its own copy through a lambda, and compares the
 * verdict with the expected one. The directory tests pass in a table of fake calls that answers
 * from a map and logs what was asked, so the order of the steps can be compared exactly.
 */
#include "foundation/files/data_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {
namespace {

TEST(ExtendedLengthPath, PrefixesAbsolutePathsOnly) {
    struct Case {
        std::u16string input;
        std::u16string expected;
    };
    const std::vector<Case> cases = {
        {u"C:/a/b", u"\\\\?\\C:\\a\\b"},
        {u"\\\\server\\share\\x", u"\\\\?\\UNC\\server\\share\\x"},
        {u"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},
        {u"\\\\.\\pipe\\x", u"\\\\.\\pipe\\x"},
        {u"a/b", u"a\\b"},
        {u"C:", u"C:"},
        {u"C:x", u"C:x"},
        {u"\\rooted", u"\\rooted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input.begin(), c.input.end()));
        EXPECT_EQ(extendedLengthPath(c.input), c.expected);
    }
}

// Two spellings are equal when they normalise to the same text. In C:\a\.\b\..\c the dot is
// dropped and ".." cancels b, which leaves C:\a\c; a ".." directly under the root has nothing to
// cancel, so C:\..\a is C:\a. Doubled and trailing separators do not count.
TEST(PathsEqualIgnoringCase, NormalisesOnTheTextAlone) {
    struct Case {
        std::u16string a;
        std::u16string b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {u"C:\\Program Files\\Zorvane", u"c:/program files/ZORVANE", true},
        {u"C:\\a\\.\\b\\..\\c", u"C:\\a\\c", true},
        {u"C:\\a\\\\c\\", u"C:\\a\\c", true},
        {u"C:\\..\\a", u"C:\\a", true},
        {u"C:\\a", u"D:\\a", false},
        {u"C:\\a\\b", u"C:\\a", false},
        {u"\\\\server\\share\\x", u"\\\\SERVER\\Share\\x", true},
        {u"C:\\\u00c4", u"C:\\\u00e4", false},  // only ASCII letters fold
    };
    for (const Case& c : cases) {
        // Narrows each UTF-16 unit to one char. That garbles the non-ASCII case in the trace, but
        // only the label is affected, not the comparison.
        SCOPED_TRACE(std::string(c.a.begin(), c.a.end()));
        EXPECT_EQ(pathsEqualIgnoringCase(c.a, c.b), c.equal);
    }
}

// Fields not set here keep the defaults of AccessEntry. Cases that need a deny, object or other
// entry take this result and change its kind.
AccessEntry allow(std::string sid, std::uint32_t mask, bool inheritOnly = false) {
    AccessEntry entry;
    entry.kind = AccessEntry::Kind::Allow;
    entry.sid = std::move(sid);
    entry.mask = mask;
    entry.inheritOnly = inheritOnly;
    return entry;
}

// Asks two questions of the same facts: trusted is about who can change the object, private also
// about who can read it. The starting list lets users read and execute, so it is trusted but not
// private, and only the case that takes that entry away is both.
TEST(SecurityJudgement, TrustedAndPrivate) {
    constexpr std::uint32_t kFullAccess = 0x1F01FF;
    constexpr std::uint32_t kReadExecute = 0x1200A9;
    const std::string users = "S-1-5-32-545";
    // The users entry has to stay last, because the "private folder" case removes it with
    // pop_back.
    const SecurityFacts protectedHost{std::string(kAdministratorsSid), true,
                                      {allow(std::string(kSystemSid), kFullAccess),
                                       allow(std::string(kAdministratorsSid), kFullAccess),
                                       allow(users, kReadExecute)}};
    struct Case {
        const char* name;
        std::function<void(SecurityFacts&)> change;
        bool trusted;
        bool isPrivate;
    };
    const std::vector<Case> cases = {
        {"host data directory", [](SecurityFacts&) {}, true, false},
        {"private folder", [](SecurityFacts& f) { f.entries.pop_back(); }, true, true},
        {"owned by a user", [](SecurityFacts& f) { f.ownerSid = "S-1-5-21-1-2-3-1001"; }, false, false},
        {"owned by SYSTEM", [](SecurityFacts& f) { f.ownerSid = std::string(kSystemSid); }, true, false},
        {"NULL DACL", [](SecurityFacts& f) { f.daclPresent = false; f.entries.clear(); }, false, false},
        {"users may write", [&](SecurityFacts& f) { f.entries.push_back(allow(users, 0x2)); }, false, false},
        {"users may append", [&](SecurityFacts& f) { f.entries.push_back(allow(users, 0x4)); }, false, false},
        {"generic write", [&](SecurityFacts& f) { f.entries.push_back(allow(users, 0x40000000)); }, false, false},
        {"inherit-only write for users",
         [&](SecurityFacts& f) { f.entries.push_back(allow(users, 0x2, true)); }, true, false},
        {"delete child alone", [&](SecurityFacts& f) { f.entries.push_back(allow(users, 0x40)); }, true, false},
        {"deny entries are ignored",
         [&](SecurityFacts& f) {
             // A deny entry grants nothing, so even a full mask for users must leave the verdict
             // alone.
             AccessEntry deny = allow(users, 0x1F01FF);
             deny.kind = AccessEntry::Kind::Deny;
             f.entries.push_back(deny);
         },
         true, false},
        {"object allow entry",
         [&](SecurityFacts& f) {
             // The entry names SYSTEM, which already has full access here, so neither the account
             // nor the rights can be the reason for the refusal: the kind of entry alone is.
             AccessEntry object = allow(std::string(kSystemSid), 0x1);
             object.kind = AccessEntry::Kind::ObjectAllow;
             f.entries.push_back(object);
         },
         false, false},
        {"unreadable entry",
         [&](SecurityFacts& f) {
             // What an unreadable entry grants is unknown, so it has to count against the object
             // instead of being skipped.
             AccessEntry broken;
             broken.readable = false;
             f.entries.push_back(broken);
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecurityFacts facts = protectedHost;
        c.change(facts);
        EXPECT_EQ(securityIsTrusted(facts), c.trusted);
        EXPECT_EQ(securityIsPrivate(facts), c.isPrivate);
    }
}

// This policy is far narrower than the trusted one. Administrators must be the owner (SYSTEM will
// not do), the list must be cut off from inheritance and hold no inherited entry, and SYSTEM and
// Administrators must both have full access with nobody else listed. A repeated entry for SYSTEM
// changes nothing.
TEST(SecurityJudgement, ProtectedDirectory) {
    constexpr std::uint32_t kFullAccess = 0x1F01FF;
    const std::string users = "S-1-5-32-545";
    SecurityFacts staging{std::string(kAdministratorsSid), true,
                          {allow(std::string(kSystemSid), kFullAccess), allow(std::string(kAdministratorsSid), kFullAccess)}};
    staging.daclProtected = true;
    struct Case {
        const char* name;
        std::function<void(SecurityFacts&)> change;
        bool isProtected;
    };
    // The cases rely on the order of the list above: entries[0] is SYSTEM and entries[1] is
    // Administrators. Taking DELETE from Administrators turns 0x1F01FF into 0x1E01FF, and that
    // single missing right is enough to fail.
    const std::vector<Case> cases = {
        {"as made", [](SecurityFacts&) {}, true},
        {"owned by SYSTEM", [](SecurityFacts& f) { f.ownerSid = std::string(kSystemSid); }, false},
        {"inheriting", [](SecurityFacts& f) { f.daclProtected = false; }, false},
        {"users may read", [&](SecurityFacts& f) { f.entries.push_back(allow(users, 0x1200A9)); }, false},
        {"an inherited entry", [](SecurityFacts& f) { f.entries[0].inherited = true; }, false},
        {"Administrators without DELETE", [](SecurityFacts& f) { f.entries[1].mask = kFullAccess & ~0x10000u; }, false},
        {"no SYSTEM entry", [](SecurityFacts& f) { f.entries.erase(f.entries.begin()); }, false},
        {"a deny entry", [](SecurityFacts& f) { f.entries[0].kind = AccessEntry::Kind::Deny; }, false},
        {"no entries", [](SecurityFacts& f) { f.entries.clear(); }, false},
        {"two entries for SYSTEM", [&](SecurityFacts& f) { f.entries.push_back(f.entries[0]); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecurityFacts facts = staging;
        c.change(facts);
        EXPECT_EQ(securityMeets(facts, AccessPolicy::ProtectedDirectory), c.isProtected);
        // The other policies keep their own rules on the same facts.
        EXPECT_EQ(securityMeets(facts, AccessPolicy::TrustedSystemPath), securityIsTrusted(facts));
    }
}

// The driver package folder: everyone may read, only SYSTEM, Administrators and
// TrustedInstaller may change it.
TEST(SecurityJudgement, AdministratorControlled) {
    // On rights for other accounts this policy is stricter than the trusted verdict: delete child
    // (0x40) alone leaves a directory trusted in the first judgement test, but is refused here.
    constexpr std::uint32_t kFullAccess = 0x1F01FF;
    const std::string users = "S-1-5-11";
    const SecurityFacts package{std::string(kAdministratorsSid), true,
                                {allow(std::string(kSystemSid), kFullAccess),
                                 allow(std::string(kAdministratorsSid), kFullAccess),
                                 allow(std::string(kTrustedInstallerSid), kFullAccess), allow("S-1-1-0", 0x1200A9)}};
    struct Case {
        const char* name;
        std::function<void(SecurityFacts&)> change;
        bool controlled;
    };
    // A NULL DACL and an empty one are opposites: without a list Windows grants everyone
    // everything, while a list with no entries grants nobody anything. So the first fails and the
    // second passes.
    const std::vector<Case> cases = {
        {"as shipped", [](SecurityFacts&) {}, true},
        {"owned by TrustedInstaller", [](SecurityFacts& f) { f.ownerSid = std::string(kTrustedInstallerSid); }, true},
        {"owned by a user", [](SecurityFacts& f) { f.ownerSid = "S-1-5-21-1-2-3-1001"; }, false},
        {"NULL DACL", [](SecurityFacts& f) { f.daclPresent = false; f.entries.clear(); }, false},
        {"empty DACL", [](SecurityFacts& f) { f.entries.clear(); }, true},
        {"write data for authenticated users", [&](SecurityFacts& f) { f.entries.push_back(allow(users, 0x2)); }, false},
        {"delete child for authenticated users", [&](SecurityFacts& f) { f.entries.push_back(allow(users, 0x40)); },
         false},
        {"write attributes", [&](SecurityFacts& f) { f.entries.push_back(allow(users, 0x100)); }, false},
        {"generic all", [&](SecurityFacts& f) { f.entries.push_back(allow(users, 0x10000000)); }, false},
        {"read and execute only", [&](SecurityFacts& f) { f.entries.push_back(allow(users, 0x1200A9)); }, true},
        {"inherit-only write", [&](SecurityFacts& f) { f.entries.push_back(allow(users, 0x2, true)); }, true},
        {"deny entry",
         [&](SecurityFacts& f) {
             AccessEntry deny = allow(users, kFullAccess);
             deny.kind = AccessEntry::Kind::Deny;
             f.entries.push_back(deny);
         },
         true},
        {"object allow entry",
         [&](SecurityFacts& f) {
             AccessEntry object = allow(std::string(kSystemSid), 0x1);
             object.kind = AccessEntry::Kind::ObjectAllow;
             f.entries.push_back(object);
         },
         false},
        {"other entry type",
         [&](SecurityFacts& f) {
             // As with the object entry, SYSTEM is named so that only the kind can cause the
             // refusal. An entry type the judgement does not know must not pass as harmless.
             AccessEntry other = allow(std::string(kSystemSid), 0x1);
             other.kind = AccessEntry::Kind::Other;
             f.entries.push_back(other);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecurityFacts facts = package;
        c.change(facts);
        EXPECT_EQ(securityMeets(facts, AccessPolicy::AdministratorControlled), c.controlled);
    }
}

// Records what ensureProtectedDirectory asks of the system.
struct FakeDirectories {
    // A path that is not in the map counts as Missing, so a test lists only what exists
    // beforehand. The fake create call does not add to it.
    std::map<std::filesystem::path, PathState> states;
    // One line for each call in the order made, such as "create /pd/Zorvane users"; the ending "
    // users" appears when ordinary users may read the directory.
    std::vector<std::string> calls;

    // The lambdas hold a pointer to this object, so the table must not be used after the fake is
    // gone. The readSecurity call is left unset.
    DataDirectoryAccess access() {
        DataDirectoryAccess access;
        access.knownFolder = [](KnownFolder) { return std::filesystem::path("/pd"); };
        access.pathState = [this](const std::filesystem::path& path) {
            const auto found = states.find(path);
            return found == states.end() ? PathState::Missing : found->second;
        };
        access.createProtectedDirectory = [this](const std::filesystem::path& path, bool read) {
            calls.push_back("create " + path.generic_string() + (read ? " users" : ""));
        };
        access.restrictDirectory = [this](const std::filesystem::path& path, bool read) {
            calls.push_back("restrict " + path.generic_string() + (read ? " users" : ""));
        };
        return access;
    }
};

// Each level is created and then restricted before the next one is begun, so no child is made
// below a parent that is still open. The first level exists already and is restricted all the
// same, which corrects a directory that was there before with other permissions. Only the
// innermost one is closed to users.
TEST(EnsureHostDataDirectories, ProtectsEachLevel) {
    FakeDirectories fake;
    fake.states["/pd/Zorvane"] = PathState::Directory;
    ensureHostDataDirectories(fake.access());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{
                              "create /pd/Zorvane users", "restrict /pd/Zorvane users",
                              "create /pd/Zorvane/Host users", "restrict /pd/Zorvane/Host users",
                              "create /pd/Zorvane/Host/private", "restrict /pd/Zorvane/Host/private"}));
}

// The bad object sits on the second level. The first level gives one create and one restrict,
// hence two calls, and the refusal must come before anything is done to the second.
TEST(EnsureHostDataDirectories, RefusesAFileOrALink) {
    for (const PathState state : {PathState::File, PathState::ReparsePoint}) {
        FakeDirectories fake;
        fake.states["/pd/Zorvane/Host"] = state;
        try {
            ensureHostDataDirectories(fake.access());
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Refusing an unsafe host data directory");
        }
        EXPECT_EQ(fake.calls.size(), 2u);  // only ProgramData\Zorvane was touched
    }
}

}  // namespace
}  // namespace host
