// The simulated machine's clipboard: the Linux binding of the clipboard table, kept under
// $ROOT/machine/clipboard/ so that every process of one simulated machine (worker, tools, tests)
// sees one clipboard. Read-modify-write steps hold the lock file $ROOT/run/clipboard.lock.
//
// machine/clipboard/state.json (one JSON object; a missing file is an empty clipboard):
//   {"sequence": 7,                      the sequence number, +1 on every empty and every set
//    "owner": 1234567,                   the owner window (0 none): the opener's at EmptyClipboard
//    "open": {"process": 41, "thread": 42, "window": 1234567} or null,   who has it open
//    "formats": [13, 49153],             formats present, in the order they were set
//    "registered": {"HTML Format": 49153},  registered names (matched without regard to ASCII
//                                        case), numbered from 49152 (0xC000) up
//    "listeners": [{"process": 41, "window": 1234567}],
//    "faults": {"open": 2, "lock": [13], "register": 1, "set": 1}}   optional fault injection:
//              the next N opens fail with ERROR_ACCESS_DENIED, reading a listed format fails its
//              lock (kept until cleared), the next N registrations answer 0, the next N sets fail
// machine/clipboard/<format>.bin: the bytes of each present format.
//
// OpenClipboard succeeds when nobody has the clipboard open or the calling thread has; anyone
// else gets ERROR_ACCESS_DENIED. A close after a change posts WM_CLIPBOARDUPDATE to this
// process's listeners; other processes notice the new sequence number while their simulated
// message loop waits and post it to theirs.
//
// A simulated item-id list item is a 16-bit little-endian size followed by one path component in
// UTF-16LE; the path of a parent and a child list is "/" followed by their components joined by
// "/".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "clipboard/model/system/clipboard_system.h"
#include "foundation/text/json.h"

namespace host::clipboard {

// The state file's value (an empty object when there is none), and its replacement, under the lock.
host::Json readSimulatedClipboardState();
void writeSimulatedClipboardFaults(const host::Json& faults);

}  // namespace host::clipboard
