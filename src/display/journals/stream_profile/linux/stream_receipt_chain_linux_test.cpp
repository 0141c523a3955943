// The golden journal chain of one resized stream (the receipt fuzz target's seeds): each file is
// its record's canonical text, and the outside sha256sum of each file is the digest that the
// next record names it by: launch -> profile -> viewport receipt, with the receipt's baseline and
// runtime beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "display/journals/runtime_record.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/journals/topology_baseline_record.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::fileText;

namespace fs = std::filesystem;

// The folder is built from a source path fixed at compile time, so the test finds its files
// whatever directory it is started from.
const fs::path kChain = fs::path(ZORVANE_SOURCE_DIR) / "src/display/journals/stream_profile/stream_receipts_fuzz_corpus";

// The files are linked by digests of their bytes, so each text must first survive parsing and
// printing unchanged. One different space would give another SHA-256, and the record that names
// the file would no longer fit it.
TEST(StreamReceiptChain, EachFileIsNamedByTheNextOnesDigest) {
    const std::string launchText = fileText(kChain / "native-stream-launch.json");
    const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(launchText);
    EXPECT_EQ(nativeStreamLaunchJson(launch), launchText);

    const std::string profileText = fileText(kChain / "native-stream-profile.json");
    const NativeStreamProfileRecord profile = parseNativeStreamProfile(profileText);
    EXPECT_EQ(nativeStreamProfileJson(profile), profileText);
    // The expected digest is taken from the file on disk by a separate program. A mistake in the
    // program's own hashing therefore cannot appear on both sides and cancel out.
    EXPECT_EQ(profile.launchSha256, sha256sumOf(kChain / "native-stream-launch.json"));
    // An equal digest only ties the two texts together; this also compares what the parsed records
    // say.
    EXPECT_TRUE(launchMatchesProfile(launch, profile));

    const std::string baselineText = fileText(kChain / "native-display-baseline.json");
    EXPECT_EQ(nativeTopologyBaselineJson(parseNativeTopologyBaseline(baselineText)), baselineText);
    const std::string runtimeText = fileText(kChain / "native-display-runtime.json");
    EXPECT_EQ(nativeDisplayRuntimeJson(parseNativeDisplayRuntime(runtimeText)), runtimeText);

    const std::string receiptText = fileText(kChain / "native-stream-viewport-commit.json");
    const NativeStreamViewportReceipt receipt = parseViewportReceipt(receiptText);
    // An ASSERT, because std::get<0> throws when the variant holds another kind; the test stops
    // here with a clear message instead.
    ASSERT_EQ(receipt.index(), 0u);
    const NativeStreamViewportCommit& commit = std::get<0>(receipt);
    EXPECT_EQ(nativeStreamViewportCommitJson(commit), receiptText);
    // The receipt carries the whole earlier profile as well as its digest, so both are held
    // against the same file.
    EXPECT_EQ(commit.profileBefore, profileText);
    EXPECT_EQ(commit.profileBeforeSha256, sha256sumOf(kChain / "native-stream-profile.json"));
    EXPECT_EQ(commit.baselineSha256, sha256sumOf(kChain / "native-display-baseline.json"));
    EXPECT_EQ(commit.runtimeSha256, sha256sumOf(kChain / "native-display-runtime.json"));
    EXPECT_TRUE(profile.precedesViewportCommit(commit, false));
}

TEST(StreamReceiptChain, TheOtherReceiptKindsAreTheirOwnCanonicalTexts) {
    const std::string track = fileText(kChain / "native-stream-track-commit.json");
    const NativeStreamViewportReceipt trackReceipt = parseViewportReceipt(track);
    // The variant's order is part of what is checked: 0 is a viewport commit, 1 a track commit and
    // 2 a cancel. Reordering the alternatives would break these indexes.
    ASSERT_EQ(trackReceipt.index(), 1u);
    EXPECT_EQ(nativeStreamTrackCommitJson(std::get<1>(trackReceipt)), track);
    const std::string cancel = fileText(kChain / "native-stream-viewport-cancel.json");
    const NativeStreamViewportReceipt cancelReceipt = parseViewportReceipt(cancel);
    ASSERT_EQ(cancelReceipt.index(), 2u);
    EXPECT_EQ(nativeStreamViewportCancelJson(std::get<2>(cancelReceipt)), cancel);
    // A cancel carries the baseline it was made against, named by its digest.
    EXPECT_EQ(std::get<2>(cancelReceipt).baselineSha256, sha256Hex(std::get<2>(cancelReceipt).baseline));
}

}  // namespace
}  // namespace host
