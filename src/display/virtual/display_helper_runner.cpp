#include "display/virtual/display_helper_runner.h"

#include <filesystem>
#include <stdexcept>

#include "display/virtual/native_display_service.h"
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

DisplayHelperOutput runDisplayHelper(const std::u16string& operation, std::uint32_t timeoutMs) {
    static const char16_t* const kOperations[] = {u"status",       u"topology-status",     u"viewport-status",
                                                  u"viewport-recover", u"mode-catalog", u"mode-catalog-status",
                                                  u"topology 1",   u"topology 2"};
    bool known = false;
    for (const char16_t* allowed : kOperations) known = known || operation == allowed;
    if (!known) throw std::runtime_error("Invalid display helper operation");
    const std::filesystem::path helper =
        std::filesystem::path(hostExecutablePath()).parent_path() / displayHelperFileName();
    return runDisplayHelperProcess(helper.u16string(), operation, timeoutMs);
}

}  // namespace host
