#include "display/virtual/display_helper_runner.h"

#include <filesystem>
#include <stdexcept>

#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/text/text.h"
#include "foundation/platform/process_facts.h"

namespace host {

DisplayHelperOutput displayHelperOutputFrom(const HelperProcessRun& run) {
    if (run.overflow || run.bytes.size() > kDisplayHelperOutputCap)
        throw std::runtime_error("Display helper response exceeds bounds");
    DisplayHelperOutput out;
    out.exitCode = run.exitCode;
    out.timedOut = run.timedOut;
    if (run.bytes.empty()) {
        if (run.timedOut) out.output = Json(JsonObject{});
        return out;
    }
    try {
        out.output = parseControlJson(run.bytes);
    } catch (const std::exception&) {
        if (!run.timedOut) throw;
        out.output = Json(JsonObject{});
    }
    return out;
}

DisplayHelperOutput runDisplayHelperProcess(const std::u16string& path, const std::u16string& arguments,
                                            std::uint32_t timeoutMs) {
    if (nativeDisplayModeEnabled()) throw std::runtime_error("native_display_legacy_operation_blocked");
    if (!std::filesystem::is_regular_file(std::filesystem::path(path)))
        throw std::runtime_error("Display helper unavailable");
    return displayHelperOutputFrom(runHelperPlatformProcess(path, arguments, timeoutMs));
}

namespace {

std::u16string helperBesideHost() {
    return (std::filesystem::path(hostExecutablePath()).parent_path() / displayHelperFileName()).u16string();
}

}  // namespace

DisplayHelperOutput runDisplayHelper(const std::u16string& operation, std::uint32_t timeoutMs) {
    static const char16_t* const kOperations[] = {u"status",       u"topology-status",     u"viewport-status",
                                                  u"viewport-recover", u"mode-catalog", u"mode-catalog-status",
                                                  u"topology 1",   u"topology 2"};
    bool known = false;
    for (const char16_t* allowed : kOperations) known = known || operation == allowed;
    if (!known) throw std::runtime_error("Invalid display helper operation");
    return runDisplayHelperProcess(helperBesideHost(), operation, timeoutMs);
}

std::u16string helperViewportArguments(const std::u16string& deviceName, std::int32_t width, std::int32_t height) {
    static constexpr std::u16string_view kPrefix = u"\\\\.\\DISPLAY";
    bool valid = deviceName.size() > kPrefix.size() && deviceName.size() <= kPrefix.size() + 8 &&
                 deviceName.starts_with(kPrefix);
    for (std::size_t i = kPrefix.size(); valid && i < deviceName.size(); ++i)
        valid = deviceName[i] >= u'0' && deviceName[i] <= u'9';
    const std::uint32_t w = width < 0 ? 0u : static_cast<std::uint32_t>(width);
    const std::uint32_t h = height < 0 ? 0u : static_cast<std::uint32_t>(height);
    if (!valid || !validDisplaySize(w, h)) throw std::runtime_error("Invalid owned viewport target");
    return u"viewport \"" + deviceName + u"\" " + toWide(std::to_string(w) + " " + std::to_string(h) + " 60");
}

DisplayHelperOutput runHelperViewport(const std::u16string& deviceName, std::int32_t width, std::int32_t height,
                                      std::uint32_t timeoutMs) {
    if (timeoutMs < 1 || timeoutMs > 75000) throw std::runtime_error("Invalid owned viewport target");
    return runDisplayHelperProcess(helperBesideHost(), helperViewportArguments(deviceName, width, height), timeoutMs);
}

}  // namespace host
