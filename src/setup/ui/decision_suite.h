// The decisions an unattended or seamless update depends on, checked on fixed inputs by the
// update self-tests: progress parsing, the run summary, the result file and its codes, the
// script's command lines, the restart confirmation, the hand-off codes, the installed-version
// lookup and the Korean particle. Installs nothing; touches nothing of the machine.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "setup/engine/setup_progress.h"

namespace host::setup {

// A restart on the fake actions left at their defaults is asked for, declined, and never requested.
bool restartWaitsForConfirmation();

// The pieces the suite checks that come from elsewhere, replaceable so that a broken one shows.
struct DecisionSuiteParts {
    std::function<std::optional<ProgressRecord>(std::string_view)> parseLine = parseProgressLine;
    std::function<std::u16string(std::u16string_view)> appendParticle;  // empty: appendDirectionParticle
    // The restart sequence on a fake left at its defaults: true when it asked for confirmation,
    // was declined and requested no restart.
    std::function<bool()> restartNeedsConfirmation = restartWaitsForConfirmation;
};

// Exit code 0, no failure record and step 6.
bool runSucceeded(const ProgressSummary& summary, std::uint32_t exitCode);
// Result protocol 2 is asked for with exactly "2".
bool isResultProtocol2Value(std::u16string_view text);

// The text a window update shows when the installed host is newer than this setup program.
extern const std::u16string_view kDowngradeText;

// Runs every check in order; writes one "unattendedCheck=<name> passed=0" line per failed check
// and then the suite's JSON line to `out` (each with its line feed). True when all passed.
bool runDecisionSuite(const std::function<void(std::string_view)>& out, const DecisionSuiteParts& parts = {});

}  // namespace host::setup
