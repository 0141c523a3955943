/*
 * Checks the context text and the digests of the record that is built when an expired console is
 * to be restored. The fixture builds its inputs in dependency order: launch text, a profile pinned
 * to that text's digest, the snapshots, then the ledger derived from all three. The test then
 * varies the absent journals and the source operation, and compares the results with text
 * assembled by hand.
 */
#include "display/recovery/expired/expired_console_build.h"

#include <gtest/gtest.h>

#include "display/journals/owner_identity.h"
#include "display/journals/recovery_scope.h"
#include "display/journals/stream_profile/console_binding.h"
#include "display/journals/stream_profile/stream_profile_payload.h"
#include "display/recovery/expired/expired_console_evaluation.h"
#include "display/recovery/recovery_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

class ExpiredConsoleBuildTest : public LinuxRootTest {
public:
    void SetUp() override {
        const NativeStreamLaunchReceipt launch = testing::launchReceipt();
        inputs.launchText = nativeStreamLaunchJson(launch);
        // The profile carries the digest of the exact launch text, so the text has to be written
        // first and not changed afterwards; otherwise the derivation below refuses and the set-up
        // fails.
        inputs.profile = testing::preparedProfile(sha256Hex(inputs.launchText));
        inputs.profileText = nativeStreamProfileJson(inputs.profile);
        inputs.snapshots = {{kPrivateRuntime, testing::stableRuntime()},
                            {kPrivateIdentity, protectNativeDisplayIdentity(testing::ownerRecord(launch.lease))}};
        const auto ledger = deriveExpiredConsoleLedger(inputs.profile, launch, inputs.snapshots);
        ASSERT_TRUE(ledger.has_value());
        inputs.ledger = *ledger;
        source.operation = std::string(64, '9');
    }
    NativeStreamExpiredConsoleInputs inputs;
    NativeStreamExpiredConsoleRecord source;
    const NativeStreamExpiredConsoleExecutor executor = testing::expiredRecord().executor;
};

TEST_F(ExpiredConsoleBuildTest, TheContextNamesTheAbsentJournalsInOrder) {
    // Given as baseline then viewport receipt, yet the expected tail is [2,4]: the kinds come out
    // in ascending order, not in the order of the input.
    inputs.absentKinds = {kPrivateBaseline, kPrivateViewportReceipt};
    const std::string context = expiredConsoleContextText(inputs);
    const std::string tail = "|privateAbsent:[2,4]";
    ASSERT_GE(context.size(), tail.size());
    EXPECT_EQ(context.substr(context.size() - tail.size()), tail);
    EXPECT_EQ(context, streamProfilePayloadJson(inputs.profile.profile) + recoveryScopeJson(inputs.profile.scope) +
                           consoleBindingJson(inputs.profile.console) + "\"ROOT\\\\DISPLAY\\\\0001\"" + tail);
    const NativeStreamExpiredConsoleRecord record = buildExpiredConsoleRecord(inputs, source, executor);
    EXPECT_EQ(record.contextSha256, sha256Hex(context));
    // The plan digest covers the three hex digests joined without a separator, so their order
    // matters.
    EXPECT_EQ(record.planSha256, sha256Hex(record.contextSha256 + record.beforeSha256 + record.restoredSha256));
    EXPECT_NE(record.beforeSha256, record.restoredSha256) << "the stream's layout is not the console's topology";
    EXPECT_EQ(record.revision, 1u);
    EXPECT_EQ(record.phase, "prepared");
    EXPECT_EQ(record.executor, executor);

    inputs.absentKinds.clear();
    const std::string none = expiredConsoleContextText(inputs);
    // The tail with no absent kinds is 17 characters long; the empty list is still written out.
    EXPECT_EQ(none.substr(none.size() - 17), "|privateAbsent:[]");

    source.operation = inputs.profile.operation;
    EXPECT_THROW(buildExpiredConsoleRecord(inputs, source, executor), std::runtime_error) << "the profile's own operation";
}

}  // namespace
}  // namespace host
