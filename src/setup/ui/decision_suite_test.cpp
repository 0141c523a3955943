// The update decision suite: silent but for its JSON line when everything holds; broken parts
// named in suite order. Also in the Windows build: the setup program runs the suite there.
#include <gtest/gtest.h>

#include "setup/engine/restart_actions.h"
#include "setup/ui/decision_suite.h"

namespace host::setup {
namespace {

std::vector<std::string> runSuite(const DecisionSuiteParts& parts, bool& passed) {
    std::vector<std::string> lines;
    passed = runDecisionSuite([&](std::string_view line) { lines.emplace_back(line); }, parts);
    return lines;
}

TEST(DecisionSuite, PassesWithOneJsonLine) {
    const DecisionSuiteParts parts;
    bool passed = false;
    const std::vector<std::string> lines = runSuite(parts, passed);
    EXPECT_TRUE(passed);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "{\"kind\":\"unattended-update-decisions\",\"passed\":true,\"installerExecuted\":false,"
                         "\"windowsChanged\":false}\n"}));
}

TEST(DecisionSuite, BrokenPartsAreNamedInSuiteOrder) {
    DecisionSuiteParts parts;
    // The particle reads the whole version instead of its last part; the restart goes ahead
    // without asking.
    parts.appendParticle = [](std::u16string_view version) { return std::u16string(version) + u"로"; };
    parts.restartNeedsConfirmation = [] {
        FakeRestartActions fake;
        fake.confirm = true;
        return runRestartSequence(true, fake).kind == 1;
    };
    bool passed = true;
    const std::vector<std::string> lines = runSuite(parts, passed);
    EXPECT_FALSE(passed);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "unattendedCheck=restart-needs-confirmation passed=0\n",
                         "unattendedCheck=korean-particle passed=0\n",
                         "{\"kind\":\"unattended-update-decisions\",\"passed\":false,\"installerExecuted\":false,"
                         "\"windowsChanged\":false}\n"}));

    // A parser that takes the request prefix for progress breaks both checks that refuse it.
    DecisionSuiteParts lenient;
    lenient.parseLine = [](std::string_view line) -> std::optional<ProgressRecord> {
        if (line == "-6|x") return ProgressRecord{-6, u"x"};
        return parseProgressLine(line);
    };
    const std::vector<std::string> broken = runSuite(lenient, passed);
    ASSERT_EQ(broken.size(), 3u);
    EXPECT_EQ(broken[0], "unattendedCheck=parse-reject passed=0\n");
    EXPECT_EQ(broken[1], "unattendedCheck=parse-client-marker passed=0\n");
}

TEST(DecisionSuite, ProtocolValueIsExact) {
    struct Case {
        std::u16string text;
        bool expected;
    };
    for (const Case& c : {Case{u"2", true}, Case{u"", false}, Case{u"02", false}, Case{u"2 ", false}, Case{u"1", false}}) {
        EXPECT_EQ(isResultProtocol2Value(c.text), c.expected);
    }
    ProgressSummary summary;
    summary.step = 6;
    EXPECT_TRUE(runSucceeded(summary, 0));
    EXPECT_FALSE(runSucceeded(summary, 1));
    summary.failed = true;
    EXPECT_FALSE(runSucceeded(summary, 0));
}

}  // namespace
}  // namespace host::setup
