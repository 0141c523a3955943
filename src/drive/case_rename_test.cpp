#include "drive/case_rename.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "drive/drive_names.h"
#include "drive/webdav/dav_platform.h"

namespace host::drive {
namespace {

std::string folded(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A client's folder tree by path, its file system telling case apart or not; one that does not
// keeps each name as written and finds it in any case. `strict`: it refuses a rename that does
// not replace onto a name that exists, even the source's own (some clients ask before they move).
struct Client {
    bool foldsCase = false;
    bool strict = false;
    std::size_t pageSize = 256;
    std::string listError;
    std::map<std::string, std::string> files;  // path -> content
    std::vector<std::string> calls;

    std::map<std::string, std::string>::iterator find(const std::string& path) {
        if (!foldsCase) return files.find(path);
        return std::find_if(files.begin(), files.end(), [&](const auto& f) { return folded(f.first) == folded(path); });
    }
    Result call(const Request& r) {
        Result result;
        calls.push_back(std::string(opName(r.op)) + ":" + r.path + (r.op == Op::Rename ? ">" + r.to : "") +
                        (r.replace ? "!" : "") + (r.op == Op::List ? "@" + std::to_string(r.cursor) : ""));
        if (r.op == Op::List) {
            if (!listError.empty()) {
                result.error = listError;
                return result;
            }
            std::vector<Entry> all;
            for (const auto& [path, content] : files) {
                const std::string parent = drivePathParent(path);
                if ((foldsCase ? folded(parent) == folded(r.path) : parent == r.path))
                    all.push_back(Entry{drivePathName(path)});
            }
            const std::size_t start = std::min<std::size_t>(r.cursor, all.size());
            const std::size_t end = std::min(all.size(), start + pageSize);
            result.entries.assign(all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(end));
            if (end < all.size()) result.next = static_cast<std::uint32_t>(end);
            return result;
        }
        const auto source = find(r.path);
        if (source == files.end()) {
            result.error = "drive_not_found";
            return result;
        }
        const auto target = find(r.to);
        if (target != files.end() && !r.replace && (strict || target != source)) {
            result.error = "drive_exists";
            return result;
        }
        const std::string content = source->second;
        files.erase(source);
        if (const auto replaced = find(r.to); replaced != files.end()) files.erase(replaced);
        files[r.to] = content;
        return result;
    }
};

Request caseRename(const std::string& from, const std::string& to) {
    Request r;
    r.op = Op::Rename;
    r.share = "s1";
    r.path = from;
    r.to = to;
    r.replace = true;
    return r;
}

// A case-only rename never costs another file: where the client holds both names (it tells case
// apart) it is refused as an existing target and both files stay; a lone file is renamed on every
// kind of client, a strict one that folds case included, by a second ask that replaces only once
// the listing showed the target to be the source itself.
TEST(CaseRename, NeverReplacesAnotherFileAndRenamesALoneOne) {
    struct Case {
        const char* name;
        Client client;
        std::string from, to;
        bool replaceItself;
        std::string error;
        std::map<std::string, std::string> after;
        std::vector<std::string> calls;
    };
    const std::map<std::string, std::string> both = {{"d/Case.txt", "upper"}, {"d/case.txt", "lower"}};
    Client sensitiveBoth{false, false, 256, "", both, {}};
    Client sensitiveLone{false, false, 256, "", {{"d/Case.txt", "upper"}}, {}};
    Client folding{true, false, 256, "", {{"d/Case.txt", "upper"}}, {}};
    Client strictFolding{true, true, 256, "", {{"d/Case.txt", "upper"}}, {}};
    Client strictFoldingAtRoot{true, true, 256, "", {{"Case.txt", "upper"}}, {}};
    Client sensitiveBothPaged = sensitiveBoth;
    sensitiveBothPaged.pageSize = 1;
    sensitiveBothPaged.files["d/a.txt"] = "a";
    Client unlistable = strictFolding;
    unlistable.listError = "drive_denied";
    Client otherFolders{false, false, 256, "", {{"A/x.txt", "upper"}, {"a/x.txt", "lower"}}, {}};
    const Case cases[] = {
        {"both names on a client that tells case apart", sensitiveBoth, "d/Case.txt", "d/case.txt", true, "drive_exists",
         both, {"rename:d/Case.txt>d/case.txt", "list:d@0"}},
        {"both names, listed a page at a time", sensitiveBothPaged, "d/Case.txt", "d/case.txt", true, "drive_exists",
         {{"d/Case.txt", "upper"}, {"d/case.txt", "lower"}, {"d/a.txt", "a"}},
         {"rename:d/Case.txt>d/case.txt", "list:d@0", "list:d@1", "list:d@2"}},
        {"both names, no replacing asked", sensitiveBoth, "d/Case.txt", "d/case.txt", false, "drive_exists", both,
         {"rename:d/Case.txt>d/case.txt"}},
        {"a lone file on a client that tells case apart", sensitiveLone, "d/Case.txt", "d/case.txt", true, "",
         {{"d/case.txt", "upper"}}, {"rename:d/Case.txt>d/case.txt"}},
        {"a lone file on a client that folds case", folding, "d/Case.txt", "d/case.txt", true, "",
         {{"d/case.txt", "upper"}}, {"rename:d/Case.txt>d/case.txt"}},
        {"a lone file on a strict client that folds case", strictFolding, "d/Case.txt", "d/case.txt", true, "",
         {{"d/case.txt", "upper"}}, {"rename:d/Case.txt>d/case.txt", "list:d@0", "rename:d/Case.txt>d/case.txt!"}},
        {"the same at the share root", strictFoldingAtRoot, "Case.txt", "case.txt", true, "", {{"case.txt", "upper"}},
         {"rename:Case.txt>case.txt", "list:@0", "rename:Case.txt>case.txt!"}},
        {"a strict client, no replacing asked", strictFolding, "d/Case.txt", "d/case.txt", false, "drive_exists",
         {{"d/Case.txt", "upper"}}, {"rename:d/Case.txt>d/case.txt"}},
        {"a folder that cannot be listed", unlistable, "d/Case.txt", "d/case.txt", true, "drive_denied",
         {{"d/Case.txt", "upper"}}, {"rename:d/Case.txt>d/case.txt", "list:d@0"}},
        {"folders apart only in case, both present", otherFolders, "A/x.txt", "a/x.txt", true, "drive_exists",
         {{"A/x.txt", "upper"}, {"a/x.txt", "lower"}}, {"rename:A/x.txt>a/x.txt", "list:A@0", "list:a@0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = c.client;
        Request rename = caseRename(c.from, c.to);
        rename.replace = c.replaceItself;
        const Result result = renameChangingCase([&](Request r) { return client.call(r); }, rename, c.replaceItself);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(client.files, c.after);
        EXPECT_EQ(client.calls, c.calls);
    }
}

// A folder too long to read within the bound (here one that never ends) is not guessed at: the
// rename is refused and never asked again with replacing.
TEST(CaseRename, AListingPastTheBoundRefuses) {
    std::size_t pages = 0;
    bool replaced = false;
    const auto roundTrip = [&](Request r) {
        Result result;
        if (r.op == Op::Rename) {
            replaced = replaced || r.replace;
            result.error = "drive_exists";
            return result;
        }
        ++pages;
        for (int i = 0; i < 256; ++i) result.entries.push_back(Entry{"f" + std::to_string(r.cursor + i)});
        result.next = r.cursor + 256;
        return result;
    };
    const Result result = renameChangingCase(roundTrip, caseRename("d/Case.txt", "d/case.txt"), true);
    EXPECT_EQ(result.error, "drive_exists");
    EXPECT_EQ(pages, kCaseRenameEntriesMax / 256);
    EXPECT_FALSE(replaced);
}

// The one decision both roads make: a rename whose two paths differ and fold to the same name.
TEST(CaseRename, CaseOnlyIsTwoDifferentPathsThatFoldAlike) {
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        bool caseOnly;
    };
    const Case cases[] = {
        {"letters", "d/Case.txt", "d/case.txt", true},
        {"a folder's case", "Docs/a", "docs/a", true},
        {"beyond ASCII", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},
        {"the same path", "d/a.txt", "d/a.txt", false},
        {"another name", "d/a.txt", "d/b.txt", false},
        {"sharp s and SS", "\xC3\x9F", "SS", false},
        {"no UTF-8", "d/\xFF", "D/\xFF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isCaseOnlyRename(c.from, c.to, webdav::equalIgnoringCaseByTable), c.caseOnly);
    }
    EXPECT_FALSE(isCaseOnlyRename("a", "A", nullptr)) << "no comparison, no case-only rename";
}

}  // namespace
}  // namespace host::drive
