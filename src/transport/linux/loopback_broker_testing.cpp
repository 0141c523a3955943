#include "transport/linux/loopback_broker_testing.h"
#include "foundation/platform/build_dirs_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "foundation/platform/linux/owned_child_testing.h"
#include "foundation/text/text.h"

namespace host::testing {

SpawnedTool spawnPythonTool(const std::string& tool, const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(ZORVANE_SOURCE_DIR) + "/tools/" + tool};
    args.insert(args.end(), arguments.begin(), arguments.end());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    SpawnedTool spawned;
    // The tool ends with this process, also when it is killed before its destructors run.
    spawned.pid = startOwnedProgram({.argv = args, .input = in[0], .output = out[1]});
    ::close(in[0]);
    ::close(out[1]);
    spawned.input = in[1];
    spawned.output = out[0];
    return spawned;
}

LoopbackBroker::LoopbackBroker(const std::string& tool, const std::vector<std::string>& options) {
    using Clock = std::chrono::steady_clock;
    const SpawnedTool spawned = spawnPythonTool(tool, options);
    pid_ = spawned.pid;
    commands_ = spawned.input;
    const int output = spawned.output;
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    char c = 0;
    while (pid_ > 0 && Clock::now() < deadline) {
        pollfd p{output, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::read(output, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    ::close(output);
    try {
        const Json announced = parseControlJson(line);
        port_ = static_cast<std::uint16_t>(jsonNumber(&jsonMember(&announced, "port"), 0));
        origin_ = jsonString(&jsonMember(&announced, "origin"));
    } catch (const std::exception&) {
        port_ = 0;
    }
}

LoopbackBroker::~LoopbackBroker() {
    ::close(commands_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

void LoopbackBroker::command(const std::string& step) {
    const std::string line = step + "\n";
    ASSERT_EQ(::write(commands_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

void LoopbackBroker::send(const std::string& text) { command("{\"send\":" + jsonQuote(text) + "}"); }

std::vector<Json> LoopbackBroker::events(const std::filesystem::path& log) const {
    // The logs only grow: lines read whole before are kept parsed, so that a test polling a long
    // session's log parses each line once rather than the whole log on every look. A log that
    // shrank or was replaced is read again from its start.
    std::lock_guard<std::mutex> lock(logsMutex_);
    ParsedLog& parsed = logs_[log.string()];
    struct stat info {};
    if (::stat(log.c_str(), &info) != 0) {
        parsed = ParsedLog{};
        return {};
    }
    if (info.st_ino != parsed.inode || info.st_dev != parsed.device || info.st_size < parsed.offset) {
        parsed = ParsedLog{};
        parsed.inode = info.st_ino;
        parsed.device = info.st_dev;
    }
    std::ifstream in(log, std::ios::binary);
    in.seekg(parsed.offset);
    std::string tail;
    for (std::string line; std::getline(in, line);) {
        if (in.eof()) {
            // No line feed yet: taken if it parses, and read again next time.
            tail = line;
            break;
        }
        parsed.offset += static_cast<off_t>(line.size() + 1);
        try {
            parsed.events.push_back(parseControlJson(line));
        } catch (const std::exception&) {
            // Not an event, now or later.
        }
    }
    std::vector<Json> result = parsed.events;
    if (!tail.empty()) {
        try {
            result.push_back(parseControlJson(tail));
        } catch (const std::exception&) {
            // A line still being written.
        }
    }
    return result;
}

std::vector<Json> LoopbackBroker::waitForEvents(const std::filesystem::path& log,
                                                const std::function<bool(const Json&)>& match, std::size_t count,
                                                int seconds) const {
    std::vector<Json> found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        found.clear();
        for (const Json& e : events(log))
            if (match(e)) found.push_back(e);
        if (found.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return found;
}

}  // namespace host::testing
