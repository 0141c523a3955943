// The host channel's WebSocket table as the channel and every relay platform hold it, for the
// guards of the tables that embed it: each of its operations by name, and the one a build leaves
// empty on purpose.
#pragma once

#include "foundation/platform/filled_table_testing.h"

// The channel held in `table.member`, itself and each of its operations, as parts of the list
// given to expectTableFilled.
#define ZORVANE_CHANNEL_PARTS(table, member)                                                               \
    ZORVANE_FIELD(table, member), ZORVANE_PART(table, member.openSession), ZORVANE_PART(table, member.connect),   \
        ZORVANE_PART(table, member.openRequest), ZORVANE_PART(table, member.disableRedirects),                     \
        ZORVANE_PART(table, member.requestWebSocket), ZORVANE_PART(table, member.setResolution),                   \
        ZORVANE_PART(table, member.sendRequest), ZORVANE_PART(table, member.receiveResponse),                      \
        ZORVANE_PART(table, member.queryStatus), ZORVANE_PART(table, member.completeUpgrade),                      \
        ZORVANE_PART(table, member.send), ZORVANE_PART(table, member.receive),                                     \
        ZORVANE_PART(table, member.sendFragments), ZORVANE_PART(table, member.queryCloseStatus),                   \
        ZORVANE_PART(table, member.queryCloseReason), ZORVANE_PART(table, member.closeHandle),                     \
        ZORVANE_PART(table, member.drainAndClose), ZORVANE_FIELD(table, member.closeEndsPendingCalls)

namespace host::testing {

// Why the Windows binding leaves sendFragments empty.
inline constexpr char kChannelSendFragmentsEmpty[] =
    "WinHTTP sends one fragment a call: the channel sends each fragment through send";

}  // namespace host::testing
