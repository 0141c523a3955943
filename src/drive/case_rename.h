// A rename whose target differs from its source only in letter case. Windows takes the two names
// for one file, so it sends such a rename without asking whether the target exists (the WebClient
// as a MOVE with Overwrite "T", a WinFsp volume with whatever replace flag its caller gave). A
// client whose file system tells case apart may hold two files under those names, and a rename
// that may replace its target would destroy the other one.
#pragma once

#include <functional>
#include <string_view>

#include "drive/drive_requests.h"

namespace host::drive {

// Windows' ordinal comparison of two UTF-16 names ignoring case (DavPlatformAccess's).
using EqualIgnoringCase = std::function<bool(std::u16string_view a, std::u16string_view b)>;

// Whether a rename from one drive path to the other is case-only: the two differ, are UTF-8, and
// are equal by `equalIgnoringCase`. Both the WebDAV MOVE and the file system's rename decide by
// it. Never throws.
bool isCaseOnlyRename(std::string_view from, std::string_view to, const EqualIgnoringCase& equalIgnoringCase);

// Folder entries a case-only rename reads, at most, to tell the two cases apart; past this it
// refuses rather than guess.
inline constexpr std::size_t kCaseRenameEntriesMax = 65536;

// `rename` (op "rename", a target that differs from its path only in case) through `roundTrip`,
// never replacing another file: asked first without replacing; when the client answers
// "drive_exists" and `replaceItself` allows it, the folders are listed, and only when the two
// names do not both stand there as written (the client's target is the source itself) is it asked
// again, replacing. Two files of those names, a listing that fails or one too long to read give
// "drive_exists" or the listing's error, and nothing is renamed.
Result renameChangingCase(const std::function<Result(Request)>& roundTrip, const Request& rename, bool replaceItself);

}  // namespace host::drive
