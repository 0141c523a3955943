// The proof that Windows shows what was planned (owned monitors on one available path each,
// at the planned size and place, untransformed, 60 Hz progressive, 32-bit colour, foreign
// monitors as before), the topology failure reasons with their one-byte codes, and the
// activation diagnostic record with its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "display/topology/ccd/ccd_records.h"
#include "display/topology/topology_plan_records.h"
#include "foundation/text/json.h"

namespace host {

// True when observed shows the plan; else false with the first failure's reason in *reason
// (cleared on success). Never throws.
bool verifyPlannedTopology(const NativeTopologyPlan& plan, const NativeCcdData& expected,
                           const NativeCcdData& observed, std::string* reason = nullptr);

bool isTopologyFailureReason(std::string_view text);
// 0 for the empty text, 255 for a text outside the table.
std::uint8_t topologyReasonCode(std::string_view text);

struct NativeActivationDiagnostic {
    std::string reason;
    std::uint32_t systemError = 0;
    bool attempted = false;
    bool windowsVerified = false;
    std::optional<NativeCcdIssue> ccd;
    friend bool operator==(const NativeActivationDiagnostic&, const NativeActivationDiagnostic&) = default;
};

std::string nativeTopologyFailureJson(const NativeActivationDiagnostic& diagnostic);
std::string nativeCcdIssueJson(const NativeCcdIssue& issue);
// Throw "native_activation_diagnostic_invalid".
NativeActivationDiagnostic parseNativeActivationDiagnostic(const Json& value);
NativeCcdIssue parseNativeCcdIssue(const Json& value);

}  // namespace host
