// The USB records in the real operational log: refusals at the USB/IP port, which any local
// process can cause, are counted rather than written one by one; the host's own are not.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundation/files/data_dir.h"
#include "foundation/events/event_log.h"
#include "foundation/events/event_log_testing.h"
#include "foundation/events/event_reader.h"
#include "foundation/text/json.h"
#include "foundation/platform/linux_root_testing.h"
#include "usb/usb_events.h"

namespace host::usb {
namespace {

TEST_F(LinuxRootTest, RefusedUsbIpPeersAreCountedNotWrittenEach) {
    ensureHostDataDirectories();
    const OperationalLogOn logOn;
    appendOperationalEvent("hostAction", {{"action", 200}, {"ok", 1}, {"stage", 1}, {"width", 1280}, {"height", 720}});
    const UsbEventSink sink = operationalUsbEvents();
    for (int i = 0; i < 300; ++i) logUsbAction(sink, kRefusedUsbIpPeerStage, false, kRefusedUsbIpPeerError, 0);
    for (int i = 0; i < 3; ++i) logUsbAction(sink, kRefusedUsbIpPeerStage, false, 0, 0);  // no such device
    endOperationalEventSource(kRefusedUsbIpPeers);

    const std::string text = readOperationalEvents(sharedOperationalLogAccess());
    const Json log = parseControlJson(text);
    const JsonArray& records = std::get<JsonArray>(log);
    ASSERT_FALSE(records.empty());
    auto value = [](const Json& record, const char* key) {
        const Json& v = jsonMember(&jsonMember(&record, "values"), key);
        return v.isNumber() ? std::get<double>(v) : -1.0;
    };
    EXPECT_EQ(value(records[0], "action"), 200);
    std::map<double, double> occurrences;  // error -> occurrences the log stands for
    std::map<double, int> lines;
    for (const Json& r : records) {
        if (value(r, "action") != 250 || value(r, "stage") != kRefusedUsbIpPeerStage) continue;
        const double dropped = value(r, "dropped");
        occurrences[value(r, "error")] += dropped >= 0 ? dropped : 1;
        ++lines[value(r, "error")];
    }
    EXPECT_EQ(occurrences[kRefusedUsbIpPeerError], 300);
    EXPECT_EQ(lines[kRefusedUsbIpPeerError], 2);
    EXPECT_EQ(lines[0], 3) << "the host's own records are each written: " << text;
}

}  // namespace
}  // namespace host::usb
