// The Windows helper runner with the built ZorvaneHost: the helper starts with the console
// user's token, prints one line the service can read, and ends within the time-out. Needs a
// user token of the console session (the service's right); skipped where the test cannot have
// one.
#include <gtest/gtest.h>

#include <windows.h>

#include <wtsapi32.h>

#include "foundation/text/json.h"
#include "foundation/platform/program_runner_testing.h"
#include "host/bridge/reports/thumbnail_service.h"

namespace host {
namespace {

TEST(ThumbnailHelperWindows, TheHelperAnswersOneLineInTheConsoleSession) {
  const DWORD session = WTSGetActiveConsoleSessionId();
  HANDLE token = nullptr;
  if (session == 0xFFFFFFFF || !WTSQueryUserToken(session, &token)) {
    GTEST_SKIP() << "no user token of the console session here (Windows error " << GetLastError()
                 << "): the runner needs the service's right";
  }
  CloseHandle(token);
  const std::filesystem::path program = builtProgram("ZorvaneHost");
  const std::u16string path = program.u16string();
  const std::optional<std::string> out = runThumbnailHelper(path, session, kThumbnailHelperTimeoutMs);
  ASSERT_TRUE(out.has_value());
  const std::string line = out->substr(0, out->find('\n'));
  const Json answer = parseControlJson(line);
  EXPECT_TRUE(jsonMember(&answer, "state").isString()) << line;
  RecordProperty("state", jsonString(&jsonMember(&answer, "state")));
}

}  // namespace
}  // namespace host
