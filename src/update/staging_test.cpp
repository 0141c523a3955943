/*
 * Tests how staging folders are prepared, swept and removed and how the installer is launched, all
 * against an in-memory file system. A case seeds a FakeStaging with paths and SDDL-described
 * folders, hands its access() callbacks to the function under test, then checks the recorded
 * calls, the paths left over or the facts of a folder. sddlFacts turns the short descriptor texts
 * into those facts and securityMeets judges them. The fake has to outlive the callbacks, which
 * work on its state. Its GUIDs count up from 1, so a test can name a folder before it exists.
 */
#include "update/staging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "foundation/files/data_dir.h"
#include "foundation/text/text.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Splits an environment block at its NULs; each entry must bring its own. For "A=1", NUL, "B=2",
// NUL, NUL the size is 9 and the loop stops at start 8, so start + 1 equals the size. A block
// without the closing NUL, or with anything after it, fails that check.
std::vector<std::u16string> entriesOf(const std::u16string& block) {
    std::vector<std::u16string> entries;
    std::size_t start = 0;
    while (start < block.size() && block[start] != u'\0') {
        const std::size_t end = block.find(u'\0', start);
        entries.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start + 1, block.size()) << "one NUL ends the block";
    return entries;
}

TEST(InstallerLaunch, EnvironmentBlock) {
    const fs::path temp = fs::path(u"C:\\ProgramData\\Zorvane-Updates\\{6B29FC40-CA47-1067-B31D-00DD010662DA}\\temp");
    const std::u16string folder = temp.u16string();
    // The mixed spellings show that names are matched without regard to case: Temp, tmp and TEMP
    // all give way to the new folder. TEMPDIR stays because the whole name has to match, not its
    // beginning.
    const std::vector<std::u16string> service = {
        u"=C:=C:\\Windows", u"Path=C:\\Windows", u"Temp=C:\\Windows\\Temp", u"TEMPDIR=x",
        u"zorvane_host_update_result_protocol=1", u"tmp=y", u"ALLUSERSPROFILE=C:\\ProgramData", u"TEMP=z",
    };
    // The order is part of the expectation: entries are sorted by name without regard to case,
    // which puts "=C:" first because '=' sorts before the letters. The protocol variable passed in
    // as 1 comes out as 2, and each replaced name appears once.
    EXPECT_EQ(entriesOf(installerEnvironmentBlock(service, temp)),
              (std::vector<std::u16string>{u"=C:=C:\\Windows", u"ALLUSERSPROFILE=C:\\ProgramData", u"Path=C:\\Windows",
                                           u"TEMP=" + folder, u"TEMPDIR=x", u"TMP=" + folder,
                                           u"ZORVANE_HOST_UPDATE_RESULT_PROTOCOL=2"}));
}

TEST(InstallerLaunch, CommandLine) {
    const fs::path installer = fs::path(u"C:\\P\\{G}\\Zorvane-Host-1.2.3-windows-x64.exe");
    // The path is expected in quotes although this one has no space, so the switches stay separate
    // arguments for any folder name. The downgrade switch appears only when the second argument is
    // true.
    EXPECT_EQ(installerCommandLine(installer, false), u"\"" + installer.u16string() + u"\" /ZorvaneUpdate /ZorvaneService");
    EXPECT_EQ(installerCommandLine(installer, true),
              u"\"" + installer.u16string() + u"\" /ZorvaneUpdate /ZorvaneService /ZorvaneDowngrade");
}

// The security descriptors as SDDL texts: the staging folders are asked for these two, and the
// fake file system records what a folder got as the facts of a small SDDL reading.
constexpr char kRootSddl[] = "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
// P cuts the folder off from its parent's entries in both texts. OICI here also passes the two
// entries on to files and folders made inside, while the root's entries apply to the root alone.
constexpr char kInheritedSddl[] = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Fails the ProtectedDirectory policy: an ordinary user owns it, it has no P, and Everyone gets
// full access. Tests use it for a folder somebody else made.
constexpr char kUserOwnedSddl[] = "O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-513D:(A;OICI;FA;;;WD)";

// Text that is not a known alias comes back unchanged, so a full SID such as the owner in
// kUserOwnedSddl passes straight through.
std::string sidOf(const std::string& text) {
    static const std::map<std::string, std::string> aliases = {
        {"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"WD", "S-1-1-0"}};
    const auto alias = aliases.find(text);
    return alias != aliases.end() ? alias->second : text;
}

// "O:<sid>G:<sid>D:[P](<type>;<flags>;<rights>;;;<sid>)...": types A and D, flags OI, CI, IO and
// ID, rights FA, FR or GA.
SecurityFacts sddlFacts(const std::string& sddl) {
    SecurityFacts facts;
    // Only marks where the owner ends; the group itself is not kept in the facts. In "O:BAG:BAD:P"
    // it is 4, so the owner is the two characters from position 2, BA.
    const std::size_t group = sddl.find("G:");
    const std::size_t dacl = sddl.find("D:");
    facts.ownerSid = sidOf(sddl.substr(2, group - 2));
    facts.daclPresent = true;
    std::size_t at = dacl + 2;
    // The P stands between "D:" and the first bracket, so it has to be stepped over or the entry
    // loop would stop before it began.
    if (sddl[at] == 'P') {
        facts.daclProtected = true;
        ++at;
    }
    static const std::map<std::string, std::uint32_t> rights = {{"FA", 0x1F01FF}, {"FR", 0x120089}, {"GA", 0x10000000}};
    while (at < sddl.size() && sddl[at] == '(') {
        const std::size_t close = sddl.find(')', at);
        std::vector<std::string> parts;
        std::stringstream fields(sddl.substr(at + 1, close - at - 1));
        // Empty fields between semicolons are kept, which is what makes the fixed indexes work:
        // "A;OICI;FA;;;SY" gives six parts, with the SID at index 5.
        for (std::string field; std::getline(fields, field, ';');) parts.push_back(field);
        AccessEntry entry;
        entry.kind = parts[0] == "A" ? AccessEntry::Kind::Allow : AccessEntry::Kind::Deny;
        // Flags are found as substrings, which relies on the texts writing OI before CI: OICI
        // contains neither IO nor ID.
        entry.inheritOnly = parts[1].find("IO") != std::string::npos;
        entry.inherited = parts[1].find("ID") != std::string::npos;
        // at() throws for a rights name missing from the table, so a mistyped descriptor stops the
        // test instead of yielding an empty mask.
        entry.mask = rights.at(parts[2]);
        entry.sid = sidOf(parts[5]);
        facts.entries.push_back(entry);
        at = close + 1;
    }
    return facts;
}

// A file system of paths and kinds, with the security each folder got and failures set per
// path. Whether a folder is protected is the product's own judgement of those facts.
struct FakeStaging {
    // Decides what exists. The map is ordered by path, so listings come out sorted by name, and
    // some sweep cases depend on that order.
    std::map<fs::path, StagedPathKind> paths;
    // Filled only by folder(). A directory put straight into paths has no facts and therefore does
    // not count as protected.
    std::map<fs::path, SecurityFacts> security;
    // A folder created here gets this descriptor instead of the one asked for.
    std::map<fs::path, std::string> ignoresDescriptor;
    std::set<fs::path> stuck;     // cannot be removed or deleted
    std::set<fs::path> nonEmpty;  // a folder with something in it
    // Read only by isTrustedDirectory and independent of the security facts, so a test can mark a
    // subfolder without writing a descriptor for it.
    std::set<fs::path> untrusted;  // a folder others may change
    std::set<fs::path> listed;     // folders whose entries were read
    // Attempts are noted before their outcome is known, by file name only, so refused calls show
    // up here too.
    std::vector<std::string> calls;
    // One pair for each attempted start: whether breakaway was asked for, and the working
    // directory.
    std::vector<std::pair<bool, fs::path>> processes;
    std::uint32_t processError = 0;
    // Returned only for starts that ask for breakaway, ahead of processError; zero means no such
    // error. This lets the first attempt fail and the second succeed.
    std::uint32_t breakawayError = 0;
    int guids = 0;

    // A folder that is there already, with the descriptor it was given.
    void folder(const fs::path& p, const std::string& sddl) {
        // Seeds a folder without adding to calls, so setting up a case does not disturb the
        // sequence it expects. Anything already recorded at the path is overwritten.
        paths[p] = StagedPathKind::Directory;
        security[p] = sddlFacts(sddl);
    }

    // Direct children only: a file in stage/temp counts for temp and not for stage.
    std::vector<fs::path> children(const fs::path& p) const {
        std::vector<fs::path> found;
        for (const auto& [path, kind] : paths) {
            if (path.parent_path() == p) found.push_back(path);
        }
        return found;
    }

    // The callbacks capture this, so several access() results from one fake share the same paths,
    // calls and GUID counter.
    StagingAccess access() {
        StagingAccess a;
        a.createDirectory = [this](const fs::path& p, StagingProtection protection) -> std::uint32_t {
            calls.push_back("create " + p.filename().string());
            // Anything at the path blocks creation, a file or a link as much as a folder. The
            // caller has to find out itself whether what is there will do.
            if (paths.count(p)) return kWindowsAlreadyExists;
            const auto ignored = ignoresDescriptor.find(p);
            // The descriptor is chosen in this order: a per-path override, then the root text,
            // then the inheriting text for other folders.
            folder(p, ignored != ignoresDescriptor.end()                 ? ignored->second
                      : protection == StagingProtection::Root ? kRootSddl
                                                              : kInheritedSddl);
            return 0;
        };
        a.isProtectedDirectory = [this](const fs::path& p) {
            // count() has to come first, because operator[] would add a missing path to the map
            // and so make it exist.
            return paths.count(p) && paths[p] == StagedPathKind::Directory && security.count(p) &&
                   securityMeets(security[p], AccessPolicy::ProtectedDirectory);
        };
        a.removeDirectory = [this](const fs::path& p) {
            calls.push_back("rmdir " + p.filename().string());
            if (!paths.count(p) || stuck.count(p)) return false;
            // A link goes as itself, as RemoveDirectoryW takes a junction away.
            if (paths[p] == StagedPathKind::Link) return paths.erase(p) == 1;
            // A folder counts as full either through the nonEmpty mark or through real children in
            // the map, so a test can use whichever is shorter.
            if (paths[p] != StagedPathKind::Directory || nonEmpty.count(p) || !children(p).empty()) return false;
            paths.erase(p);
            security.erase(p);
            return true;
        };
        a.deleteFile = [this](const fs::path& p) {
            calls.push_back("delete " + p.filename().string());
            // Works on plain files only; a folder or a link is refused and stays where it is.
            if (!paths.count(p) || paths[p] != StagedPathKind::Other || stuck.count(p)) return false;
            paths.erase(p);
            return true;
        };
        a.moveFile = [this](const fs::path& from, const fs::path& to) {
            calls.push_back("move " + from.filename().string() + " " + to.filename().string());
            // An occupied target makes the move fail, and nothing is overwritten.
            if (!paths.count(from) || paths.count(to)) return false;
            // Only this one entry moves. Paths below it keep their old keys, so a case that moves
            // a full folder uses the nonEmpty mark instead of children.
            paths[to] = paths[from];
            paths.erase(from);
            if (security.count(from)) security[to] = security[from];
            security.erase(from);
            // The marks belong to what was moved away. Left in place, they would also apply to the
            // new folder created under the old name.
            stuck.erase(from);
            nonEmpty.erase(from);
            return true;
        };
        a.newBracedGuid = [this]() -> std::optional<std::string> {
            // One digit completes the last group of twelve, so the text has the right length for
            // the first nine GUIDs. The first is 1, because the counter is raised before use.
            return "{00000000-0000-0000-0000-00000000000" + std::to_string(++guids) + "}";
        };
        a.kindOf = [this](const fs::path& p) { return paths.count(p) ? paths[p] : StagedPathKind::Missing; };
        a.listFolder = [this](const fs::path& p) -> std::optional<std::vector<StagedEntry>> {
            // Noted before the kind is checked, so even a refused attempt to list a link or a file
            // is visible to the tests.
            listed.insert(p);
            if (!paths.count(p) || paths[p] != StagedPathKind::Directory) return std::nullopt;
            std::vector<StagedEntry> entries;
            // Entries carry the bare name and not the full path, so the caller has to join it to
            // the folder it listed.
            for (const fs::path& child : children(p)) entries.push_back({child.filename(), paths[child]});
            return entries;
        };
        a.isTrustedDirectory = [this](const fs::path& p) {
            return paths.count(p) && paths[p] == StagedPathKind::Directory && !untrusted.count(p);
        };
        a.environmentStrings = [] { return std::vector<std::u16string>{u"A=1"}; };
        a.createProcess = [this](const fs::path&, const std::u16string&, bool breakaway, const std::u16string&,
                                 const fs::path& directory) {
            processes.emplace_back(breakaway, directory);
            // With breakawayError 5 and processError 0, a breakaway start returns 5 and a plain
            // one returns 0.
            return breakaway && breakawayError ? breakawayError : processError;
        };
        return a;
    }
};

// A relative path that serves only as a key in the fake's maps.
const fs::path kRoot = fs::path("ProgramData") / "Zorvane-Updates";

TEST(StagingRoot, WhatIsInTheWayIsReplaced) {
    struct Case {
        const char* name;
        std::function<void(FakeStaging&)> setUp;
        bool ok;
        std::vector<std::string> calls;
    };
    // Together the call lists show the ladder: create, and if something unsuitable is there,
    // rmdir, then delete, then move aside, then create again. It stops at the first step that
    // clears the path. A folder that already meets the policy costs just the one refused create.
    // Being owned by SYSTEM or readable by Users is enough to be replaced.
    const Case cases[] = {
        {"absent", [](FakeStaging&) {}, true, {"create Zorvane-Updates"}},
        {"protected already", [](FakeStaging& f) { f.folder(kRoot, kRootSddl); }, true, {"create Zorvane-Updates"}},
        {"a plain file", [](FakeStaging& f) { f.paths[kRoot] = StagedPathKind::Other; }, true,
         {"create Zorvane-Updates", "rmdir Zorvane-Updates", "delete Zorvane-Updates", "create Zorvane-Updates"}},
        {"an unprotected empty folder", [](FakeStaging& f) { f.folder(kRoot, kUserOwnedSddl); }, true,
         {"create Zorvane-Updates", "rmdir Zorvane-Updates", "create Zorvane-Updates"}},
        {"owned by SYSTEM, its entries as made",
         [](FakeStaging& f) { f.folder(kRoot, "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)"); }, true,
         {"create Zorvane-Updates", "rmdir Zorvane-Updates", "create Zorvane-Updates"}},
        {"Users may also read", [](FakeStaging& f) { f.folder(kRoot, std::string(kRootSddl) + "(A;;FR;;;BU)"); }, true,
         {"create Zorvane-Updates", "rmdir Zorvane-Updates", "create Zorvane-Updates"}},
        {"its entries inherited", [](FakeStaging& f) { f.folder(kRoot, "O:BAG:BAD:(A;ID;FA;;;SY)(A;ID;FA;;;BA)"); }, true,
         {"create Zorvane-Updates", "rmdir Zorvane-Updates", "create Zorvane-Updates"}},
        {"a foreign folder with files",
         [](FakeStaging& f) {
             f.folder(kRoot, kUserOwnedSddl);
             // The mark makes rmdir fail, and delete refuses a folder, so moving it aside is the
             // only step left.
             f.nonEmpty.insert(kRoot);
         },
         true,
         {"create Zorvane-Updates", "rmdir Zorvane-Updates", "delete Zorvane-Updates",
          "move Zorvane-Updates Zorvane-Updates.untrusted-{00000000-0000-0000-0000-000000000001}",
          "create Zorvane-Updates"}},
        {"a folder that cannot be moved",
         [](FakeStaging& f) {
             f.folder(kRoot, kUserOwnedSddl);
             f.nonEmpty.insert(kRoot);
             // Occupies the name the folder would be moved to, which is known because the fake's
             // first GUID ends in 1. The move fails and the function has to throw.
             f.paths[fs::path(kRoot) += ".untrusted-{00000000-0000-0000-0000-000000000001}"] = StagedPathKind::Other;
         },
         false, {}},
        {"a file system that never protects it",
         [](FakeStaging& f) {
             f.folder(kRoot, kUserOwnedSddl);
             // Removal works here, but the new folder again gets the user's descriptor. The
             // function must check what it made and throw.
             f.ignoresDescriptor[kRoot] = kUserOwnedSddl;
         },
         false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case starts with no calls and with the GUID counter at zero, which
        // the expected names depend on.
        FakeStaging fake;
        c.setUp(fake);
        if (c.ok) {
            ensureProtectedStagingDirectory(fake.access(), kRoot, StagingProtection::Root);
            EXPECT_EQ(fake.calls, c.calls);
            // The call list does not show which descriptor a folder ended up with, so the facts
            // are checked separately.
            EXPECT_TRUE(securityMeets(fake.security[kRoot], AccessPolicy::ProtectedDirectory));
        } else {
            EXPECT_THROW(ensureProtectedStagingDirectory(fake.access(), kRoot, StagingProtection::Root),
                         std::runtime_error);
        }
    }
}

TEST(StagingRoot, ANewStagingFolderPerUpdate) {
    // The name the first GUID yields. It holds for the cases with a replaced root as well, since
    // those roots are empty and go by rmdir without using up a GUID for a move.
    const fs::path first = kRoot / "{00000000-0000-0000-0000-000000000001}";
    struct Case {
        const char* name;
        std::function<void(FakeStaging&)> setUp;
        bool ok;
    };
    const Case cases[] = {
        {"a fresh machine", [](FakeStaging&) {}, true},
        {"a root owned by SYSTEM", [](FakeStaging& f) { f.folder(kRoot, "O:SYG:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)"); }, true},
        {"a root Users may read", [](FakeStaging& f) { f.folder(kRoot, std::string(kRootSddl) + "(A;;FR;;;BU)"); }, true},
        {"a staging folder of that GUID is in use",
         [&](FakeStaging& f) {
             f.folder(kRoot, kRootSddl);
             f.folder(first, kInheritedSddl);
             f.paths[first / "installer.exe"] = StagedPathKind::Other;
             // Keeps the sweep from clearing the folder first. The folder itself meets the policy,
             // so the throw shows that an existing staging folder is not reused.
             f.stuck.insert(first / "installer.exe");
         },
         false},
        {"a staging folder made without protection", [&](FakeStaging& f) { f.ignoresDescriptor[first] = kUserOwnedSddl; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStaging fake;
        c.setUp(fake);
        if (!c.ok) {
            EXPECT_THROW(prepareStagingDirectory(fake.access(), kRoot), std::runtime_error);
            continue;
        }
        EXPECT_EQ(prepareStagingDirectory(fake.access(), kRoot), first);
        EXPECT_TRUE(securityMeets(fake.security[kRoot], AccessPolicy::ProtectedDirectory));
        // Has to be checked before the second call, whose sweep takes the empty first folder away
        // together with its facts.
        EXPECT_TRUE(securityMeets(fake.security[first], AccessPolicy::ProtectedDirectory));
        // Each update its own folder.
        EXPECT_EQ(prepareStagingDirectory(fake.access(), kRoot), kRoot / "{00000000-0000-0000-0000-000000000002}");
    }
}

TEST(InstallerLaunch, TempFolderAndBreakaway) {
    // Neither this folder nor the root is seeded, because the fake creates a folder without asking
    // for its parent.
    const fs::path stage = kRoot / "{G}";
    const fs::path installer = stage / "Zorvane-Host-1.2.3-windows-x64.exe";
    struct Case {
        const char* name;
        std::function<void(FakeStaging&)> setUp;
        bool launched;
        // The breakaway flag of each attempted start, in order; empty when the launch gave up
        // before starting anything.
        std::vector<bool> breakaways;
        bool tempLeft;
    };
    // Only a denied breakaway leads to a second start, without the flag; error 2 ends the launch
    // after one. A temp folder this launch made is removed on failure, but one that was there
    // before is left alone.
    const Case cases[] = {
        {"started", [](FakeStaging&) {}, true, {true}, true},
        {"job denies breakaway", [](FakeStaging& f) { f.breakawayError = kWindowsAccessDenied; }, true, {true, false}, true},
        {"cannot start", [](FakeStaging& f) { f.processError = 2; }, false, {true}, false},
        {"temp folder exists", [&](FakeStaging& f) { f.paths[stage / "temp"] = StagedPathKind::Directory; }, false, {}, true},
        {"temp folder not protected", [&](FakeStaging& f) { f.ignoresDescriptor[stage / "temp"] = kUserOwnedSddl; }, false, {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStaging fake;
        c.setUp(fake);
        EXPECT_EQ(launchInstaller(fake.access(), installer, stage, false), c.launched);
        std::vector<bool> breakaways;
        for (const auto& [breakaway, directory] : fake.processes) {
            breakaways.push_back(breakaway);
            // The installer runs in the staging folder itself, not in temp.
            EXPECT_EQ(directory, stage);
        }
        EXPECT_EQ(breakaways, c.breakaways);
        EXPECT_EQ(fake.paths.count(stage / "temp") == 1, c.tempLeft);
    }
}

TEST(StagingCleanup, ALeftoverKeepsItsFoldersForThirtyPasses) {
    FakeStaging fake;
    const fs::path stage = kRoot / "{G}";
    fake.paths = {{stage, StagedPathKind::Directory},
                  {stage / "result.json", StagedPathKind::Other},
                  {stage / "installer.exe", StagedPathKind::Other},
                  {stage / "temp", StagedPathKind::Directory}};
    // While these marks stand, rmdir fails for both folders, however many passes run.
    fake.nonEmpty = {stage, stage / "temp"};  // the installer left a file in temp
    // Order matters: a folder can only go once it is empty, so files come first, then temp, then
    // the folder around it. The 0 is the number of passes made so far.
    StagingCleanup cleanup{{stage / "result.json", stage / "installer.exe", stage / "temp", stage}, 0};
    cleanupStagingPass(fake.access(), cleanup);
    EXPECT_EQ(cleanup.paths, (std::vector<fs::path>{stage / "temp", stage}));
    // Runs well past the limit to show that the counter stops there.
    for (int i = 0; i < 40; ++i) cleanupStagingPass(fake.access(), cleanup);
    EXPECT_EQ(cleanup.passes, kCleanupPasses);
    const auto removals = std::count(fake.calls.begin(), fake.calls.end(), "rmdir temp");
    // One attempt for each counted pass, the first included; after the limit the folder is not
    // tried again.
    EXPECT_EQ(removals, kCleanupPasses);
    // Once the leftover is gone, one pass empties the list.
    fake.nonEmpty.clear();
    // Without the reset the count would still be at its limit and the pass would not try anything.
    cleanup.passes = 0;
    cleanupStagingPass(fake.access(), cleanup);
    EXPECT_TRUE(cleanup.paths.empty());
    EXPECT_TRUE(fake.paths.empty());
}

// What a kill, a power cut or a failed update left in the staging root goes at the service's
// start, except the folder a pending update names and anything that is not the host's to
// walk. Names: staging folders G1 to G3 in the braced form.
TEST(StagingSweep, LeftoverStagingFoldersGoAndNothingElse) {
    const fs::path g1 = kRoot / "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    const fs::path g2 = kRoot / "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
    const fs::path lower = kRoot / "{3b241101-e2bb-4255-8caf-4136c566a962}";
    const fs::path installer = "Zorvane-Host-1.2.3-windows-x64.exe";
    struct Case {
        const char* name;
        std::function<void(FakeStaging&)> setUp;
        // An empty path means that no update is pending and nothing is spared.
        fs::path keep;
        // Counts whole staging folders, not the files in them: a folder with nested content still
        // counts as 1, and one that could only be partly emptied as 0.
        std::size_t removed;
        std::set<fs::path> left;  // besides the root
    };
    const Case cases[] = {
        {"a download cut short",
         [&](FakeStaging& f) {
             f.folder(g1, kInheritedSddl);
             f.paths[g1 / installer] = StagedPathKind::Other;
         },
         {}, 1, {}},
        {"a failed update's leftovers, temp still full",
         [&](FakeStaging& f) {
             f.folder(g1, kInheritedSddl);
             for (const char* file : {"result.json", "failure-diagnostic.json", "Zorvane-Host-1.2.3-windows-x64.exe"})
                 f.paths[g1 / file] = StagedPathKind::Other;
             // Two levels of folders show that the sweep works from the inside out.
             f.paths[g1 / "temp"] = StagedPathKind::Directory;
             f.paths[g1 / "temp" / "setup"] = StagedPathKind::Directory;
             f.paths[g1 / "temp" / "setup" / "Install.ps1"] = StagedPathKind::Other;
             f.paths[g1 / "temp" / "install.log"] = StagedPathKind::Other;
         },
         {}, 1, {}},
        {"the pending update's folder stays",
         [&](FakeStaging& f) {
             f.folder(g1, kInheritedSddl);
             f.paths[g1 / installer] = StagedPathKind::Other;
             // A second folder beside the kept one proves that the sweep still ran: g2 goes and g1
             // stays with its content.
             f.folder(g2, kInheritedSddl);
         },
         g1, 1, {g1, g1 / installer}},
        {"a lower-case GUID is a staging folder too", [&](FakeStaging& f) { f.folder(lower, kInheritedSddl); }, {}, 1, {}},
        {"other names stay",
         [&](FakeStaging& f) {
             // Near misses: a suffix after the brace, a last group one digit short, no braces, and
             // lastly a file where a folder is needed.
             f.folder(kRoot / "{6B29FC40-CA47-1067-B31D-00DD010662DA}.old", kInheritedSddl);
             f.folder(kRoot / "{6B29FC40-CA47-1067-B31D-00DD010662D}", kInheritedSddl);
             f.folder(kRoot / "6B29FC40-CA47-1067-B31D-00DD010662DA", kInheritedSddl);
             f.paths[g2] = StagedPathKind::Other;  // a file of a staging folder's name
         },
         {}, 0,
         {kRoot / "{6B29FC40-CA47-1067-B31D-00DD010662DA}.old", kRoot / "{6B29FC40-CA47-1067-B31D-00DD010662D}",
          kRoot / "6B29FC40-CA47-1067-B31D-00DD010662DA", g2}},
        {"a link of a staging folder's name in the root stays", [&](FakeStaging& f) { f.paths[g1] = StagedPathKind::Link; },
         {}, 0, {g1}},
        {"a link inside goes as a link, never entered",
         [&](FakeStaging& f) {
             f.folder(g1, kInheritedSddl);
             f.paths[g1 / "temp"] = StagedPathKind::Link;
         },
         {}, 1, {}},
        {"a staging folder others could write into is not walked",
         [&](FakeStaging& f) {
             // The name fits, but the folder's own facts fail the policy, so even the installer
             // inside is left.
             f.folder(g1, kUserOwnedSddl);
             f.paths[g1 / installer] = StagedPathKind::Other;
         },
         {}, 0, {g1, g1 / installer}},
        {"a running installer keeps its folder whole",
         [&](FakeStaging& f) {
             f.folder(g1, kInheritedSddl);
             f.paths[g1 / installer] = StagedPathKind::Other;
             // The installer has to be tried before anything else in the folder. Setup.log sorts
             // ahead of it and would be gone if entries were simply deleted in listing order.
             f.stuck.insert(g1 / installer);
             f.paths[g1 / "Setup.log"] = StagedPathKind::Other;  // listed before the installer
             f.paths[g1 / "temp"] = StagedPathKind::Directory;
             f.paths[g1 / "temp" / "Install.ps1"] = StagedPathKind::Other;
         },
         {}, 0, {g1, g1 / installer, g1 / "Setup.log", g1 / "temp", g1 / "temp" / "Install.ps1"}},
        {"a running setup program keeps what is beside it",
         [&](FakeStaging& f) {
             f.folder(g1, kInheritedSddl);
             f.paths[g1 / installer] = StagedPathKind::Other;
             f.paths[g1 / "temp"] = StagedPathKind::Directory;
             f.paths[g1 / "temp" / "Install.ps1"] = StagedPathKind::Other;
             f.paths[g1 / "temp" / "ZorvaneHostSetup.exe"] = StagedPathKind::Other;
             // The installer beside temp does go, but inside temp the program is tried before its
             // neighbours, so Install.ps1 stays although it sorts first.
             f.stuck.insert(g1 / "temp" / "ZorvaneHostSetup.exe");
         },
         {}, 0, {g1, g1 / "temp", g1 / "temp" / "Install.ps1", g1 / "temp" / "ZorvaneHostSetup.exe"}},
        {"a subfolder others can change is not entered",
         [&](FakeStaging& f) {
             f.folder(g1, kInheritedSddl);
             f.paths[g1 / "result.json"] = StagedPathKind::Other;
             f.paths[g1 / "temp"] = StagedPathKind::Directory;
             // result.json is still deleted; temp and its file stay, which keeps g1 and makes the
             // count 0.
             f.untrusted.insert(g1 / "temp");
             f.paths[g1 / "temp" / "x"] = StagedPathKind::Other;
         },
         {}, 0, {g1, g1 / "temp", g1 / "temp" / "x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStaging fake;
        // The root has to be protected before the case is set up, or the sweep would not look into
        // it at all.
        fake.folder(kRoot, kRootSddl);
        c.setUp(fake);
        EXPECT_EQ(sweepStagingFolders(fake.access(), kRoot, c.keep), c.removed);
        std::set<fs::path> left;
        for (const auto& [path, kind] : fake.paths) {
            if (path != kRoot) left.insert(path);
        }
        EXPECT_EQ(left, c.left);
        for (const auto& [path, kind] : fake.paths) {
            if (kind == StagedPathKind::Link) {
                EXPECT_FALSE(fake.listed.count(path)) << "followed " << path;
            }
        }
        EXPECT_FALSE(fake.listed.count(g1 / "temp") && fake.untrusted.count(g1 / "temp")) << "entered what others can change";
    }
}

// A root that others could write into may hold anything a user planted: nothing in it is read.
TEST(StagingSweep, AnUnprotectedRootIsNotLookedInto) {
    FakeStaging fake;
    fake.folder(kRoot, kUserOwnedSddl);
    const fs::path stage = kRoot / "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    // This folder would be swept under a protected root, so only the root's descriptor can be what
    // holds the sweep back.
    fake.folder(stage, kInheritedSddl);
    EXPECT_EQ(sweepStagingFolders(fake.access(), kRoot, {}), 0u);
    // Covers the root as well, since even a refused listing would have been noted.
    EXPECT_TRUE(fake.listed.empty());
    EXPECT_TRUE(fake.paths.count(stage));
}

// A new update sweeps the root before it makes its own folder.
TEST(StagingSweep, ANewStagingFolderComesAfterTheSweep) {
    FakeStaging fake;
    fake.folder(kRoot, kRootSddl);
    const fs::path old = kRoot / "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    fake.folder(old, kInheritedSddl);
    fake.paths[old / "Zorvane-Host-1.2.3-windows-x64.exe"] = StagedPathKind::Other;
    const fs::path stage = prepareStagingDirectory(fake.access(), kRoot);
    // Still the first GUID: neither the sweep nor a root that is already protected uses one.
    EXPECT_EQ(stage, kRoot / "{00000000-0000-0000-0000-000000000001}");
    EXPECT_EQ(fake.children(kRoot), std::vector<fs::path>{stage});
}

}  // namespace
}  // namespace host
