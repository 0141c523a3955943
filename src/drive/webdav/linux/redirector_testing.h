// Outside WebDAV clients as the simulated machine's redirector: the WebClient service installed
// under the test's root (tools/simulated_webclient.py), and the command that runs a program as
// that service's process, so the loopback WebDAV server's check of its peers lets it in.
#pragma once

#include <string>
#include <vector>

namespace host::drive::webdav::testing {

// Installs the WebClient service (stopped) in the simulated service manager of the current root.
void installSimulatedWebClient();
// Records this test process as the running WebClient service of the current root (the
// simulated machine's services are then that one alone), so that its own connections are the
// redirector's; as --run records the program it runs.
void recordThisProcessAsWebClient();
// The program and arguments that run `program` (an absolute path) with `arguments` as the
// redirector, for a program runner.
std::vector<std::string> asRedirector(const std::string& program, const std::vector<std::string>& arguments = {});
// The same as the start of a shell command line: the program and its arguments follow it.
std::string asRedirectorCommand();

}  // namespace host::drive::webdav::testing
