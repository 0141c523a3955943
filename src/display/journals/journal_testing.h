// Records for the journal tests: a QEMU console binding on adapter 0x1001 (the first foreign
// monitor of CcdBuilder), and the small helpers the record tables share.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "display/topology/console_identity.h"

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
