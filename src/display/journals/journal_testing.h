// Records for the journal tests: a QEMU console binding on adapter 0x1001 (the first foreign
// monitor of CcdBuilder), a stream profile that follows the launch receipt fixture, and the small
// helpers the record tables share.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/topology/console_profile/console_identity.h"
#include "foundation/text/text.h"

namespace host::testing {

inline NativeConsoleBinding qemuConsoleBinding() {
    NativeConsoleBinding b;
    b.machineUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    b.model = "std";
    b.adapter.adapterLuid = {0x1001, 0};
    b.adapter.interfacePath = u"\\\\?\\PCI#VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02#3&267A616A&0&10#{5B45201D-F2F2-4F3B-85BB-30FF1F953599}";
    b.adapter.instanceId = u"PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02\\3&267A616A&0&10";
    b.adapter.enumerator = u"PCI";
    b.adapter.hardwareIds = {u"PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4&REV_02", u"PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4",
                             u"PCI\\VEN_1234&DEV_1111&CC_030000", u"PCI\\VEN_1234&DEV_1111&CC_0300"};
    b.adapter.classGuid = kDisplayClassGuid;
    b.adapter.present = b.adapter.started = true;
    b.sourceAdapter = b.targetAdapter = b.adapter.adapterLuid;
    return b;
}

inline constexpr DisplayConfigLuid kLaunchAdapter{4660, 0};

// The launch fixture's outputs: "0" 1920x1080 on target 7 and "1" 1280x720 on target 8.
inline std::vector<NativeDisplayTarget> launchTargets() {
    return {NativeDisplayTarget{"0", 4660, 0, 7, 1920, 1080}, NativeDisplayTarget{"1", 4660, 0, 8, 1280, 720}};
}

// The console at the origin and both outputs to its right.
inline NativeCcdData consoleWithOutputs() {
    return CcdBuilder{}
        .foreign(1, 0, 0, 1024, 768)
        .active(kLaunchAdapter, 0, 7, 1024, 0, 1920, 1080)
        .active(kLaunchAdapter, 1, 8, 2944, 0, 1280, 720)
        .data;
}

inline NativeForeignBinding consoleForeignEntry() {
    NativeForeignBinding f;
    f.sourceAdapterLow = f.targetAdapterLow = 0x1001;
    f.sourcePath = f.targetPath = toUtf8(qemuConsoleBinding().adapter.interfacePath);
    f.monitorPath = "\\\\?\\DISPLAY#QEMU0001#4&1&0&UID0#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
    f.complete = true;
    return f;
}

// The launch the profile fixture follows: service 100 and worker 200 of session 2.
inline NativeStreamLaunchReceipt launchReceipt() {
    NativeStreamLaunchReceipt r;
    r.stream = "stream-1";
    r.operation = std::string(64, 'b');
    r.deviceInstanceId = "ROOT\\DISPLAY\\0001";
    r.session = 2;
    r.service = {100, 0x01d0000000000001};
    r.worker = {200, 0x01d0000000000002};
    r.scope = {2, std::string(64, 'c'), 5000, {}};
    r.entry = {100, 3, launchTargets()};
    r.lease = 0x6000000000000000ULL;
    r.outputs = {{0x1111, 1}, {0x2222, 2}};
    return r;
}

// Revision 1, prepared, of the launch fixture's stream with the console suppressed.
inline NativeStreamProfileRecord preparedProfile(std::string launchSha256 = std::string(64, 'a')) {
    NativeStreamProfileRecord r;
    r.stream = "stream-1";
    r.operation = std::string(64, 'b');
    r.deviceInstanceId = "ROOT\\DISPLAY\\0001";
    r.session = 2;
    r.entry = r.current = NativeDisplayLease{100, 3, launchTargets()};
    r.scope.session = 2;
    r.scope.logon = std::string(64, 'c');
    r.scope.tick = 5000;
    r.scope.foreign = {consoleForeignEntry()};
    r.console = qemuConsoleBinding();
    r.profile = streamProfileLayoutSuppressingConsole(consoleWithOutputs(), launchTargets(),
                                                      DisplayV2Console{{0x1001, 0}, {0x1001, 0}, 0, 0});
    r.profileSha256 = sha256Hex(streamProfilePayloadJson(r.profile));
    r.launchSha256 = std::move(launchSha256);
    return r;
}

inline std::string errorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The text with its first occurrence of from replaced; a missing from is a broken fixture.
inline std::string withReplaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("fixture has no " + from);
    text.replace(at, from.size(), to);
    return text;
}

}  // namespace host::testing
