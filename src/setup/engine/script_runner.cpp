#include "setup/engine/script_runner.h"

#include <array>

namespace host::setup {
namespace {

// Hands every complete line to the channel or the record sink; false when the pending text
// has grown past its cap.
bool takeBytes(LineBuffer& buffer, std::string_view bytes, SetupPipe& pipe, SetupChannel& channel,
               const std::function<void(ProgressRecord)>& onRecord) {
    const bool withinCap = buffer.append(bytes);
    if (!withinCap) return false;
    while (std::optional<std::string> line = buffer.nextLine()) {
        if (std::optional<std::string> reply = channel.handleLine(*line)) {
            if (!reply->empty()) pipe.write(*reply);
            continue;
        }
        if (std::optional<ProgressRecord> record = parseProgressLine(*line)) onRecord(std::move(*record));
    }
    return true;
}

}  // namespace

ScriptRunResult runScriptAndServe(const ScriptRunAccess& access, const ScriptStart& start,
                                  std::unique_ptr<SetupPipe> pipe, SetupChannel& channel,
                                  const ScriptRunLimits& limits) {
    ScriptRunResult result;
    std::unique_ptr<ScriptProcess> process = access.startProcess(start);
    if (!process) {
        pipe->close();
        return result;
    }
    result.started = true;
    if (pipe->connect(process.get(), limits.connectMs)) {
        const std::optional<std::uint32_t> client = pipe->clientProcessId();
        result.connected = client && *client == process->id();
    }
    const std::uint64_t deadline = access.tickMs() + limits.runMs;
    const auto remaining = [&]() -> std::uint32_t {
        const std::uint64_t now = access.tickMs();
        if (now >= deadline) return 0;
        const std::uint64_t left = deadline - now;
        return left > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<std::uint32_t>(left);
    };
    if (result.connected) {
        LineBuffer buffer;
        std::array<char, kPipeReadBytes> bytes;
        const auto apply = [&](ProgressRecord record) { applyProgressRecord(result.summary, record); };
        for (;;) {
            const std::uint32_t left = remaining();
            if (left == 0) break;
            std::size_t count = 0;
            if (pipe->read(bytes, count, left) != PipeRead::Data || count == 0) break;
            if (!takeBytes(buffer, std::string_view(bytes.data(), count), *pipe, channel, apply)) break;
        }
    }
    pipe->close();
    if (const std::optional<std::uint32_t> code = process->wait(remaining())) {
        result.exited = true;
        result.exitCode = *code;
    } else {
        process->terminate();
    }
    return result;
}

void runPipeReader(SetupPipe& pipe, std::uint32_t expectedClient,
                   const std::function<void(ProgressRecord)>& onRecord) {
    std::unique_ptr<SetupChannel> channel = makeSetupChannel();
    if (pipe.connect(nullptr, std::nullopt)) {
        const std::optional<std::uint32_t> client = pipe.clientProcessId();
        if (client && *client == expectedClient) {
            LineBuffer buffer;
            std::array<char, kPipeReadBytes> bytes;
            for (;;) {
                std::size_t count = 0;
                if (pipe.read(bytes, count, std::nullopt) != PipeRead::Data || count == 0) break;
                if (!takeBytes(buffer, std::string_view(bytes.data(), count), pipe, *channel, onRecord)) break;
            }
        }
    }
    pipe.close();
}

}  // namespace host::setup
