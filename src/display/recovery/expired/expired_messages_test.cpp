#include "display/recovery/expired/expired_messages.h"

#include <gtest/gtest.h>

#include "display/journals/journal_testing.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/recovery/recovery_testing.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

const std::string kOperation(64, '9');

std::string result(const std::string& ok, const std::string& marker, const std::string& reason) {
    return "{\"type\":\"worker.profile.expired.result\",\"sessionId\":\"stream-1\",\"operation\":\"" + kOperation +
           "\",\"ok\":" + ok + ",\"markerSha256\":\"" + marker + "\",\"reason\":\"" + reason + "\"}";
}

TEST(ExpiredMessagesTest, AFailedResultCountsOnlyUnderARestoreFailuresName) {
    struct Case {
        const char* reason;
        const char* outcome;
    };
    for (const Case& c : {Case{"restore_apply", "restore_apply"}, Case{"restore_authority_lost", "restore_authority_lost"},
                          Case{"succeeded", "restore_rejected"}, Case{"none", "restore_rejected"},
                          Case{"observe_failed", "restore_rejected"}, Case{"", "restore_rejected"}}) {
        SCOPED_TRACE(c.reason);
        const ExpiredRestoreVerdict verdict =
            judgeExpiredRestoreFrame(parseControlJson(result("false", "", c.reason)), "stream-1", kOperation);
        ASSERT_TRUE(verdict.outcome.has_value());
        EXPECT_EQ(*verdict.outcome, c.outcome);
        EXPECT_EQ(verdict.markerSha256, "");
    }
    const std::string marker(64, '7');
    EXPECT_EQ(judgeExpiredRestoreFrame(parseControlJson(result("true", marker, "succeeded")), "stream-1", kOperation).markerSha256,
              marker);
    EXPECT_EQ(judgeExpiredRestoreFrame(parseControlJson(result("true", marker, "succeeded")), "stream-2", kOperation).markerSha256,
              "")
        << "another stream's result";
    EXPECT_EQ(judgeExpiredRestoreFrame(parseControlJson(result("true", std::string(64, 'A'), "succeeded")), "stream-1", kOperation)
                  .markerSha256,
              "");
    const std::string seven = result("true", marker, "succeeded").substr(0, result("true", marker, "succeeded").size() - 1) +
                              ",\"extra\":1}";
    EXPECT_THROW(judgeExpiredRestoreFrame(parseControlJson(seven), "stream-1", kOperation), std::runtime_error);
    EXPECT_EQ(expiredRestoreResultReason("native_stream_expired_console_prepare_unverified"), "restore_prepare");
    EXPECT_EQ(expiredRestoreResultReason("native_stream_expired_console_apply_failed"), "restore_apply");
    EXPECT_EQ(expiredRestoreResultReason("anything"), "restore_rejected");
}

TEST(ExpiredMessagesTest, AuthorityAndProofMessagesAreTakenOnlyInTheirCanonicalForm) {
    NativeStreamExpiredAuthorityMessage request{std::string(64, '5'), testing::expiredRecord(),
                                                NativeStreamExpiredConsoleStage::validate};
    const std::string text = expiredAuthorityRequestJson(request);
    EXPECT_NE(text.find(",\"stage\":\"validate\"}"), std::string::npos);
    const NativeStreamExpiredAuthorityMessage back = parseExpiredAuthorityRequest(text);
    EXPECT_EQ(back.nonce, request.nonce);
    EXPECT_EQ(nativeStreamExpiredConsoleJson(back.record), nativeStreamExpiredConsoleJson(request.record));
    EXPECT_THROW(parseExpiredAuthorityRequest(testing::withReplaced(text, "{\"type\"", "{ \"type\"")), std::runtime_error);
    EXPECT_EQ(testing::errorText([&] { parseExpiredAuthorityRequest(testing::withReplaced(text, "\"validate\"", "\"restore\"")); }),
              "native_stream_expired_rpc_invalid");

    NativeStreamExpiredProofMessage proof;
    proof.nonce = request.nonce;
    proof.recordSha256 = sha256Hex(nativeStreamExpiredConsoleJson(request.record));
    proof.proof.operation = request.record.operation;
    proof.proof.profileSha256 = request.record.profileSha256;
    proof.proof.launchSha256 = request.record.launchSha256;
    proof.proof.reservation = std::string(64, '2');
    proof.proof.executor = request.record.executor;
    proof.proof.session = 2;
    proof.proof.logon = std::string(64, 'c');
    proof.proof.tick = 1;
    const std::string proofText = expiredProofMessageJson(proof);
    EXPECT_EQ(expiredProofMessageJson(parseExpiredProofMessage(proofText)), proofText);
    EXPECT_THROW(parseExpiredProofMessage(proofText + " "), std::runtime_error);
    EXPECT_THROW(parseExpiredProofMessage(std::string(32769, ' ')), std::runtime_error);

    const NativeStreamProfileRecord profile = testing::preparedProfile();
    const Json restore = parseControlJson(expiredRestoreRequestText(profile, kOperation));
    EXPECT_EQ(std::get<JsonObject>(restore).size(), 6u);
    EXPECT_EQ(jsonString(&jsonMember(&restore, "journalSha256")), sha256Hex(nativeStreamProfileJson(profile)));
}

}  // namespace
}  // namespace host
