// One test broker process (tools/) on loopback, with its standard input kept for more channel
// steps and its channel log read back as JSON lines. Stopped and reaped when the object ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/text/json.h"

namespace host::testing {

// /usr/bin/python3 running tools/<tool> with `arguments`, its standard input and output on pipes
// (close-on-exec on this side): the process id (-1 when it did not start) and the two ends. The
// tool is killed when the thread that started it ends (testing::forkOwnedChild), so that one
// left by a killed test does not live on.
struct SpawnedTool {
    pid_t pid = -1;
    int input = -1;   // the tool's standard input
    int output = -1;  // the tool's standard output
};
SpawnedTool spawnPythonTool(const std::string& tool, const std::vector<std::string>& arguments);

class LoopbackBroker {
public:
    // tool: a file name in tools/; options: its arguments. port() is 0 when it did not announce
    // itself within 30 s.
    LoopbackBroker(const std::string& tool, const std::vector<std::string>& options);
    ~LoopbackBroker();
    LoopbackBroker(const LoopbackBroker&) = delete;
    LoopbackBroker& operator=(const LoopbackBroker&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& origin() const { return origin_; }

    // One more channel step (or list of steps) for the current connection (needs --stdin).
    void command(const std::string& step);
    void send(const std::string& text);

    // The channel events so far.
    std::vector<Json> events(const std::filesystem::path& log) const;
    // Waits up to `seconds` until `count` events match; answers the matches.
    std::vector<Json> waitForEvents(const std::filesystem::path& log, const std::function<bool(const Json&)>& match,
                                    std::size_t count, int seconds = 30) const;

private:
    struct ParsedLog {
        dev_t device = 0;
        ino_t inode = 0;
        off_t offset = 0;  // past the last line feed read
        std::vector<Json> events;
    };

    pid_t pid_ = -1;
    int commands_ = -1;
    std::uint16_t port_ = 0;
    std::string origin_;
    mutable std::mutex logsMutex_;
    mutable std::map<std::string, ParsedLog> logs_;
};

}  // namespace host::testing
