// What one mode catalog run decided, read from the display helper's catalog answers as the
// worker relays them: whether the catalog is current, whether an update is due, and the outcome
// of an update.
#pragma once

#include <cstdint>
#include <string>

#include "display/virtual/display_helper_runner.h"
#include "foundation/text/json.h"

namespace host {

// Catalog status values.
inline constexpr std::int32_t kCatalogNotRun = 0;
inline constexpr std::int32_t kCatalogStarted = 1;
inline constexpr std::int32_t kCatalogApplying = 2;
inline constexpr std::int32_t kCatalogCurrent = 3;
inline constexpr std::int32_t kCatalogDeferred = 4;
inline constexpr std::int32_t kCatalogFailed = 5;
inline constexpr std::int32_t kCatalogAttention = 6;

struct CatalogOutcome {
    std::int32_t status = kCatalogFailed;
    std::string reason;
    bool recoveryRequired = false;
    bool rebootRequired = false;
    bool rollbackAttempted = false;
    bool rollbackSucceeded = false;
    bool retryDeferred = false;
    friend bool operator==(const CatalogOutcome&, const CatalogOutcome&) = default;
};

bool catalogStatusCurrent(const DisplayHelperOutput& run);
bool catalogUpdateNeeded(const DisplayHelperOutput& run);
CatalogOutcome catalogApplyOutcome(const DisplayHelperOutput& run);

// The helper run a "worker.catalog.prepared" or "worker.catalog.result" carries. An "exitCode"
// outside the unsigned 32 bits of a process exit code makes the reply malformed: throws
// std::runtime_error("mode_catalog_failed").
DisplayHelperOutput catalogRunFromReply(const Json& reply);

}  // namespace host
