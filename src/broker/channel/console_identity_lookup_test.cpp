#include "broker/channel/console_identity_lookup.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(ConsoleIdentityLookup, KeysTheCacheOnGenerationSessionAndCredentialStamp) {
    ConsoleIdentityCache cache;
    std::int64_t now = 1'000'000'000;
    std::uint64_t generation = 3;
    std::optional<MachineFileStamp> credentials;
    std::vector<std::uint32_t> computed;
    const ConsoleIdentitySources sources{
        [&] { return now; }, [&] { return generation; }, [&] { return credentials; },
        [&](std::uint32_t sessionId) {
            computed.push_back(sessionId);
            StreamConsoleIdentity identity;
            identity.consoleHasUser = sessionId == 2;
            return identity;
        }};
    struct Step {
        const char* name;
        std::function<void()> change;
        std::uint32_t session;
        std::size_t computations;
    };
    const Step steps[] = {
        {"first", nullptr, 2, 1},
        {"same key", [&] { now += 30'000'000'000; }, 2, 1},
        {"another session", nullptr, 5, 2},
        {"session change", [&] { ++generation; }, 5, 3},
        {"credentials stored", [&] { credentials = MachineFileStamp{}; }, 5, 4},
        {"unchanged again", nullptr, 5, 4},
        {"60 s later", [&] { now += 60'000'000'000; }, 5, 5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.change) step.change();
        const StreamConsoleIdentity identity = consoleIdentityLookup(cache, sources, step.session);
        EXPECT_EQ(identity.consoleHasUser, step.session == 2);
        EXPECT_EQ(computed.size(), step.computations);
        EXPECT_EQ(computed.back(), step.session);
    }
}

}  // namespace
}  // namespace host
