/*
 * Exercises the proof's JSON in both directions: a round trip, the writer's bounds, and altered
 * text given to the parser. Cases start from one valid proof and change a single thing, so a
 * failure points at one rule. The expected result is the text of the exception, with an empty
 * string for no exception, because the two error texts tell an unknown name from other invalid
 * input.
 */
#include "display/recovery/expired/expired_authority_proof.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/journals/journal_testing.h"
#include "display/recovery/recovery_testing.h"
#include "foundation/text/json.h"

namespace host {
namespace {

using ExpiredAuthorityProofState = NativeStreamProcessState;
using Presence = NativeStreamExpiredConsolePresence;

// A valid proof with short lists that the cases bend. It holds one process gone and one running,
// so the text contains both states for the tests to find or replace.
NativeStreamExpiredConsoleAuthorityProof proof() {
    NativeStreamExpiredConsoleAuthorityProof p;
    p.operation = std::string(64, '9');
    p.profileSha256 = std::string(64, '0');
    p.launchSha256 = std::string(64, '1');
    p.reservation = std::string(64, '2');
    p.executor = testing::expiredRecord().executor;
    p.session = 2;
    p.logon = std::string(64, 'c');
    // 70000 is 0x11170, which the round-trip test expects padded to sixteen hex digits.
    p.tick = 70000;
    p.processes = {{{100, 0x01d0000000000001ULL}, ExpiredAuthorityProofState::gone}, {{800, 0x01d0000000000003ULL}, ExpiredAuthorityProofState::running}};
    p.leases = {{0x6000000000000000ULL, Presence::absent, 0, 0}};
    // The same display under two leases is valid; a case below moves both under one lease to make
    // it a repeat. The second lease is deliberately absent from the list of leases, which the
    // writer allows.
    p.displays = {{0x6000000000000000ULL, 0x1111, Presence::absent}, {0x6000000000000001ULL, 0x1111, Presence::absent}};
    return p;
}

std::string error(const std::function<void()>& f) { return testing::errorText(f); }

TEST(ExpiredAuthorityProofTest, TheCanonicalTextRoundTrips) {
    const std::string text = expiredAuthorityProofJson(proof());
    EXPECT_EQ(text.rfind("{\"operation\":\"9999", 0), 0u);
    // Fixes the order of the members as well as the tick's form: the processes follow it directly.
    EXPECT_NE(text.find(",\"tick\":\"0000000000011170\",\"processes\":[{\"process\":"), std::string::npos) << text;
    // Shows the comma between two entries and the state as an entry's last member.
    EXPECT_NE(text.find("\"state\":\"gone\"},{"), std::string::npos);
    EXPECT_NE(text.find("{\"lease\":\"6000000000000000\",\"state\":\"absent\",\"temporaryDisplays\":0,\"pendingDepartures\":0}"),
              std::string::npos);
    // Writing the parsed proof again must give the same bytes, so a member lost or changed in
    // either direction shows up here.
    EXPECT_EQ(expiredAuthorityProofJson(parseExpiredAuthorityProof(parseControlJson(text))), text);
}

TEST(ExpiredAuthorityProofTest, TheWriterKeepsEveryBound) {
    struct Case {
        const char* name;
        std::function<void(NativeStreamExpiredConsoleAuthorityProof&)> change;
        const char* error;
    };
    const char* invalid = "native_stream_journal_invalid";
    // Each list is tried at its limit and one above it, and the lease floor one below it.
    for (const Case& c : std::initializer_list<Case>{
             {"six processes",
              [](auto& p) {
                  p.processes.clear();
                  // The counter serves as both id and creation time, which keeps the processes
                  // distinct. Repeats would be refused for another reason than their number.
                  for (std::uint32_t i = 1; i <= 6; ++i) p.processes.push_back({{i, i}, ExpiredAuthorityProofState::gone});
              },
              ""},
             {"seven processes",
              [](auto& p) {
                  p.processes.clear();
                  for (std::uint32_t i = 1; i <= 7; ++i) p.processes.push_back({{i, i}, ExpiredAuthorityProofState::gone});
              },
              invalid},
             {"eight leases",
              [](auto& p) {
                  p.leases.clear();
                  // Starts exactly at the lowest lease allowed, so this case also shows that the
                  // floor itself is accepted.
                  for (std::uint64_t i = 0; i < 8; ++i) p.leases.push_back({0x6000000000000000ULL + i, Presence::absent, 0, 0});
              },
              ""},
             {"nine leases",
              [](auto& p) {
                  p.leases.clear();
                  for (std::uint64_t i = 0; i < 9; ++i) p.leases.push_back({0x6000000000000000ULL + i, Presence::absent, 0, 0});
              },
              invalid},
             {"64 displays",
              [](auto& p) {
                  p.displays.clear();
                  // Counts from 1 because display 0 is invalid.
                  for (std::uint64_t i = 1; i <= 64; ++i) p.displays.push_back({0x6000000000000000ULL, i, Presence::absent});
              },
              ""},
             {"65 displays",
              [](auto& p) {
                  p.displays.clear();
                  for (std::uint64_t i = 1; i <= 65; ++i) p.displays.push_back({0x6000000000000000ULL, i, Presence::absent});
              },
              invalid},
             {"a lease below the floor", [](auto& p) { p.leases[0].lease = 0x5FFFFFFFFFFFFFFFULL; }, invalid},
             {"a display under a lease below the floor", [](auto& p) { p.displays[0].lease = 0x5FFFFFFFFFFFFFFFULL; }, invalid},
             {"the same display twice under one lease", [](auto& p) { p.displays[1].lease = p.displays[0].lease; }, invalid},
             {"a repeated process", [](auto& p) { p.processes[1].process = p.processes[0].process; }, invalid},
             {"a state without a name", [](auto& p) { p.processes[0].state = static_cast<ExpiredAuthorityProofState>(3); },
              "native_stream_expired_rpc_invalid"},
             {"tick 0", [](auto& p) { p.tick = 0; }, invalid},
             {"session 0xFFFFFFFF", [](auto& p) { p.session = 0xFFFFFFFFu; }, invalid},
             {"an upper-case reservation", [](auto& p) { p.reservation = std::string(64, 'A'); }, invalid},
         }) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so no change carries over into the next.
        NativeStreamExpiredConsoleAuthorityProof p = proof();
        c.change(p);
        EXPECT_EQ(error([&] { expiredAuthorityProofJson(p); }), c.error);
    }
    // The largest proof the bounds allow fits the cap, so no valid proof is ever refused for its size.
    NativeStreamExpiredConsoleAuthorityProof big = proof();
    // Fills the lists to their limits with long values: ten-digit ids and counts, and states of
    // seven letters, the longest there are.
    big.processes.clear();
    // Subtracting the counter keeps the creation times distinct while they stay near the 64-bit
    // maximum.
    for (std::uint32_t i = 1; i <= 6; ++i) big.processes.push_back({{4000000000u + i, ~0ULL - i}, ExpiredAuthorityProofState::unknown});
    big.leases.clear();
    for (std::uint64_t i = 0; i < 8; ++i) {
        big.leases.push_back({~0ULL - i, Presence::present, 4294967295u, 4294967295u});
    }
    big.displays.clear();
    // Each of these entries takes 75 bytes, so 64 of them with their commas come to 64 * 75 + 63 =
    // 4863, a small part of the 32768 allowed.
    for (std::uint64_t i = 1; i <= 64; ++i) big.displays.push_back({~0ULL, ~0ULL - i, Presence::unknown});
    EXPECT_LE(expiredAuthorityProofJson(big).size(), kExpiredProofCap);
}

TEST(ExpiredAuthorityProofTest, TheParserTakesOnlyWhatTheWriterWrites) {
    const std::string text = expiredAuthorityProofJson(proof());
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        const char* error;
    };
    const char* invalid = "native_stream_journal_invalid";
    // Each case replaces a piece of valid text. A string outside the table gives the name error,
    // while a wrong type, range or member count gives the journal error. The counts are tried just
    // outside both ends, at -1 and 4294967296. "gone" is a valid process state but no presence, so
    // the two tables must not be mixed up.
    for (const Case& c : std::initializer_list<Case>{
             {"\"Running\"", "\"state\":\"running\"", "\"state\":\"Running\"", "native_stream_expired_rpc_invalid"},
             {"\"alive\"", "\"state\":\"running\"", "\"state\":\"alive\"", "native_stream_expired_rpc_invalid"},
             {"a number for a state", "\"state\":\"running\"", "\"state\":1", invalid},
             {"temporaryDisplays 4294967296", "\"temporaryDisplays\":0", "\"temporaryDisplays\":4294967296", invalid},
             {"temporaryDisplays -1", "\"temporaryDisplays\":0", "\"temporaryDisplays\":-1", invalid},
             {"a fifth lease member", "\"pendingDepartures\":0}", "\"pendingDepartures\":0,\"x\":0}", invalid},
             {"session 0", "\"session\":2", "\"session\":0", invalid},
             {"session 4294967295", "\"session\":2", "\"session\":4294967295", invalid},
             {"tick zero", "\"tick\":\"0000000000011170\"", "\"tick\":\"0000000000000000\"", invalid},
             {"an unknown presence", "\"state\":\"absent\"", "\"state\":\"gone\"", "native_stream_expired_rpc_invalid"},
         }) {
        SCOPED_TRACE(c.name);
        const std::string changed = testing::withReplaced(text, c.from, c.to);
        // If the text to replace were not found, the parser would get the valid proof and the case
        // would test nothing it claims to.
        ASSERT_NE(changed, text);
        EXPECT_EQ(error([&] { parseExpiredAuthorityProof(parseControlJson(changed)); }), c.error);
    }
    // The proof carries no stage, so the stage names are tested by direct calls. 5 is the first
    // number past complete, which is 4.
    EXPECT_EQ(error([] { parseExpiredAuthorityStage(Json(std::string("Prepare"))); }), "native_stream_expired_rpc_invalid");
    EXPECT_EQ(parseExpiredAuthorityStage(Json(std::string("complete"))), NativeStreamExpiredConsoleStage::complete);
    EXPECT_EQ(error([] { expiredAuthorityStageName(static_cast<NativeStreamExpiredConsoleStage>(5)); }),
              "native_stream_expired_rpc_invalid");
}

}  // namespace
}  // namespace host
