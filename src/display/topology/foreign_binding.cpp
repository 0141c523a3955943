#include "display/topology/foreign_binding.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/text/text.h"

namespace host {
namespace {

std::string pathText(const DisplayDevicePathText& text) {
    const auto end = std::find(text.begin(), text.end(), u'\0');
    if (end == text.end()) throw std::runtime_error("native_recovery_identity_unavailable");
    return toUtf8(std::u16string_view(text.data(), static_cast<std::size_t>(end - text.begin())));
}

}  // namespace

bool operator==(const NativeForeignBinding& a, const NativeForeignBinding& b) {
    return a.complete && b.complete && a.sourceAdapterLow == b.sourceAdapterLow &&
           a.sourceAdapterHigh == b.sourceAdapterHigh && a.targetAdapterLow == b.targetAdapterLow &&
           a.targetAdapterHigh == b.targetAdapterHigh && a.source == b.source && a.target == b.target &&
           a.connector == b.connector && a.sourcePath == b.sourcePath && a.targetPath == b.targetPath &&
           a.monitorPath == b.monitorPath;
}

NativeForeignBinding describeForeignPath(const DisplayConfigPath& path, const DisplayDeviceNameAccess& access) {
    NativeForeignBinding b;
    b.sourceAdapterLow = path.sourceInfo.adapterId.LowPart;
    b.sourceAdapterHigh = path.sourceInfo.adapterId.HighPart;
    b.targetAdapterLow = path.targetInfo.adapterId.LowPart;
    b.targetAdapterHigh = path.targetInfo.adapterId.HighPart;
    b.source = path.sourceInfo.id;
    b.target = path.targetInfo.id;
    try {
        const std::optional<DisplayDevicePathText> source =
            access.adapterName ? access.adapterName(path.sourceInfo.adapterId) : std::nullopt;
        const std::optional<DisplayDevicePathText> target =
            access.adapterName ? access.adapterName(path.targetInfo.adapterId) : std::nullopt;
        const std::optional<DisplayTargetDeviceName> monitor =
            access.targetName ? access.targetName(path.targetInfo.adapterId, path.targetInfo.id) : std::nullopt;
        if (source) b.sourcePath = pathText(*source);
        if (target) b.targetPath = pathText(*target);
        if (monitor) {
            b.monitorPath = pathText(monitor->monitorDevicePath);
            b.connector = monitor->connectorInstance;
        }
        b.complete = source && target && monitor && !b.sourcePath.empty() && !b.targetPath.empty() &&
                     !b.monitorPath.empty();
    } catch (...) {
        b.sourcePath.clear();
        b.targetPath.clear();
        b.monitorPath.clear();
        b.complete = false;
    }
    return b;
}

NativeForeignBinding describeForeignPath(const DisplayConfigPath& path) {
    return describeForeignPath(path, platformDisplayDeviceNameAccess());
}

}  // namespace host
