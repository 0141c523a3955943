#include "drive/case_rename.h"

#include "drive/drive_names.h"
#include "foundation/text/text.h"

namespace host::drive {
namespace {

// Whether the folder holds each name exactly as written; an error Result when it cannot be read
// (whole, within the bound).
Result findNames(const std::function<Result(Request)>& roundTrip, const Request& rename, const std::string& folder,
                 const std::vector<std::string>& names, std::vector<bool>& found) {
    found.assign(names.size(), false);
    std::size_t read = 0;
    std::uint32_t cursor = 0;
    for (;;) {
        Request list;
        list.op = Op::List;
        list.share = rename.share;
        list.path = folder;
        list.cursor = cursor;
        Result page = roundTrip(std::move(list));
        if (!page.error.empty()) return page;
        for (const Entry& entry : page.entries)
            for (std::size_t i = 0; i < names.size(); ++i)
                if (entry.name == names[i]) found[i] = true;
        read += page.entries.size() + page.skipped;
        if (!page.next || *page.next <= cursor) return {};
        if (read >= kCaseRenameEntriesMax) {
            Result refused;
            refused.error = "drive_exists";
            return refused;
        }
        cursor = *page.next;
    }
}

}  // namespace

Result renameChangingCase(const std::function<Result(Request)>& roundTrip, const Request& rename, bool replaceItself) {
    Request first = rename;
    first.replace = false;
    Result result = roundTrip(std::move(first));
    if (result.error != "drive_exists" || !replaceItself) return result;
    const std::string fromFolder = drivePathParent(rename.path);
    const std::string toFolder = drivePathParent(rename.to);
    bool both = false;
    std::vector<bool> found;
    if (fromFolder == toFolder) {
        Result listed = findNames(roundTrip, rename, fromFolder, {drivePathName(rename.path), drivePathName(rename.to)}, found);
        if (!listed.error.empty()) return listed;
        both = found[0] && found[1];
    } else {
        Result listed = findNames(roundTrip, rename, fromFolder, {drivePathName(rename.path)}, found);
        if (!listed.error.empty()) return listed;
        const bool source = found[0];
        listed = findNames(roundTrip, rename, toFolder, {drivePathName(rename.to)}, found);
        if (!listed.error.empty()) return listed;
        both = source && found[0];
    }
    if (both) return result;
    Request again = rename;
    again.replace = true;
    return roundTrip(std::move(again));
}

bool isCaseOnlyRename(std::string_view from, std::string_view to, const EqualIgnoringCase& equalIgnoringCase) {
    if (from == to) return false;
    try {
        const std::optional<std::u16string> a = tryToWide(from);
        const std::optional<std::u16string> b = tryToWide(to);
        return a && b && equalIgnoringCase && equalIgnoringCase(*a, *b);
    } catch (...) {
        return false;
    }
}

}  // namespace host::drive
