// ZorvaneHost --service on the simulated machine: started as the simulated control manager
// would start it, controlled from this process, stopped by the control or by SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/files/data_dir.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "host/service/linux/service_e2e_testing.h"
#include "servicecontrol/linux/simulated_scm.h"
#include "servicecontrol/service_control.h"

namespace host {
namespace {

using testing::ServiceProcess;
using testing::waitForHostServiceState;

// The state field of the crash marker (offset 8), or nothing without a marker file.
std::optional<std::uint32_t> markerState(const std::filesystem::path& root) {
  std::ifstream in(root / "ProgramData/Zorvane/Host/private/service-run.bin", std::ios::binary);
  unsigned char record[64] = {};
  if (!in.read(reinterpret_cast<char*>(record), sizeof record)) return std::nullopt;
  return static_cast<std::uint32_t>(record[8] | record[9] << 8 | record[10] << 16 | record[11] << 24);
}

std::string eventLines(const std::filesystem::path& root) {
  std::ifstream in(root / "ProgramData/Zorvane/Host/events.jsonl");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ServiceProcessTest : public LinuxRootTest {
 protected:
  void SetUp() override {
    ensureHostDataDirectories();  // as setup leaves the machine
    installSimulatedService(u"ZorvaneHost", {builtProgram("ZorvaneHost").string(), "--service"});
  }
};

TEST_F(ServiceProcessTest, RunsAnswersReloadAndStopsCleanly) {
  ServiceProcess service({"--service"});
  ASSERT_TRUE(waitForHostServiceState(kServiceRunning));
  EXPECT_EQ(markerState(root.path()), 1u);
  EXPECT_NO_THROW(requestServiceReload());
  EXPECT_TRUE(requestServiceCheck());
  std::uint32_t error = 0;
  EXPECT_TRUE(sendSimulatedServiceControl(u"ZorvaneHost", ServiceControlEvent{14, 5, 1}, error))
      << error;
  EXPECT_TRUE(queryServiceRunning(u"ZorvaneHost").running);
  startOrStopService(u"ZorvaneHost", kServiceControlStop);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
  const ServiceQueryResult after = queryServiceRunning(u"ZorvaneHost");
  EXPECT_EQ(after.state, kServiceStopped);
  EXPECT_EQ(markerState(root.path()), 0u) << "the clean stop's record";
  const std::string events = eventLines(root.path());
  EXPECT_NE(events.find(R"("event":"hostAction","values":{"action":218)"), std::string::npos)
      << events;
  EXPECT_NE(events.find(R"("event":"serviceState","values":{"running":true})"), std::string::npos)
      << events;
}

TEST_F(ServiceProcessTest, SigtermStopsLikeTheStopControl) {
  ServiceProcess service({"--service"});
  ASSERT_TRUE(waitForHostServiceState(kServiceRunning));
  ::kill(service.pid(), SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(queryServiceRunning(u"ZorvaneHost").state, kServiceStopped);
  EXPECT_EQ(markerState(root.path()), 0u);
}

TEST_F(ServiceProcessTest, AKilledRunIsReportedByTheNextStart) {
  {
    ServiceProcess first({"--service"});
    ASSERT_TRUE(waitForHostServiceState(kServiceRunning));
    ::kill(first.pid(), SIGKILL);
    EXPECT_EQ(first.wait(std::chrono::seconds(30)), 128 + SIGKILL);
  }
  EXPECT_EQ(markerState(root.path()), 1u);
  ServiceProcess second({"--service"});
  ASSERT_TRUE(waitForHostServiceState(kServiceRunning));
  startOrStopService(u"ZorvaneHost", kServiceControlStop);
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 0);
  const std::string events = eventLines(root.path());
  EXPECT_NE(events.find(R"("values":{"action":275,"stage":1,"cause":2,)"), std::string::npos)
      << events;
}

TEST_F(ServiceProcessTest, QaWritesNoEvents) {
  ServiceProcess service({"--service", "--qa"});
  ASSERT_TRUE(waitForHostServiceState(kServiceRunning));
  startOrStopService(u"ZorvaneHost", kServiceControlStop);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(eventLines(root.path()), "");
  EXPECT_FALSE(std::filesystem::exists(root.path() / "ProgramData/Zorvane/Host/private/service-run.bin"));
}

}  // namespace
}  // namespace host
