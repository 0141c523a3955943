// The native display service's own memory of its virtual display across restarts
// (native-display-runtime.json): device, generation, owned outputs, the phase of the last change
// and, while a change is open, the digest of its baseline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct NativeRuntimeOutput {
    std::string id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const NativeRuntimeOutput&, const NativeRuntimeOutput&) = default;
};

struct NativeDisplayRuntimeRecord {
    std::string deviceInstanceId;
    std::string phase;  // "stable", "stopped", "starting", "changing", "recovery"
    std::uint32_t generation = 0;
    std::vector<NativeRuntimeOutput> outputs;
    std::string baselineSha256;  // empty, or 64 lower-case hex digits outside "stable"/"stopped"
    friend bool operator==(const NativeDisplayRuntimeRecord&, const NativeDisplayRuntimeRecord&) = default;
};

inline constexpr std::size_t kNativeRuntimeCap = 4096;

// The canonical schema 2 text; a record that breaks a rule throws "native_display_journal_invalid".
std::string nativeDisplayRuntimeJson(const NativeDisplayRuntimeRecord& record);
// Schema 1 or 2, any member order or number form whose values pass; throws
// "native_display_journal_invalid" and lets the control parser's errors pass.
NativeDisplayRuntimeRecord parseNativeDisplayRuntime(std::string_view text);

}  // namespace host
