#include "drive/helpers/user_helper.h"

#include <stdexcept>
#include <thread>

#include "foundation/platform/thread_start.h"

namespace host::drive {

const HelperStepTexts kOneShotHelperTexts{
    "Drive helper token",   "Drive helper input",    "Drive helper output",     "Drive helper pipe inheritance",
    "Drive helper attributes", "Drive helper handles", "Drive helper environment", "Drive helper job",
    "Drive helper job limits", "Start drive helper",   "Isolate drive helper",    nullptr};
const HelperStepTexts kFileSystemHelperTexts{
    "Drive file system token",      "Drive file system input",   "Drive file system output",
    "Drive file system pipe inheritance", "Drive file system attributes", "Drive file system handles",
    "Drive file system environment", "Drive file system job",     "Drive file system job limits",
    "Start drive file system",       "Isolate drive file system", "Resume drive file system"};

namespace {

void requireInteractiveSession(std::uint32_t sessionId) {
    if (sessionId == 0 || sessionId == kNoSessionId) throw std::runtime_error("no_interactive_session");
}

}  // namespace

void readHelperOutput(fs::UserProcess& process, HelperOutput& output) {
    char piece[kHelperReadPiece];
    for (;;) {
        const std::size_t n = process.read(piece, sizeof piece);
        if (n == 0) return;
        // Once a piece went past the limit, a shorter one after it would leave a hole: the text
        // kept is the output's start, and everything after the first piece dropped goes too.
        if (output.overflow || output.text.size() + n > kHelperOutputLimit) {
            output.overflow = true;
            continue;
        }
        output.text.append(piece, n);
    }
}

Json launchUserHelperProcess(std::uint32_t sessionId, const std::string& request, std::uint32_t timeoutMs,
                             std::u16string_view helperSwitch, const UserHelperStarter& start) {
    requireInteractiveSession(sessionId);
    const std::unique_ptr<fs::UserProcess> process = start(sessionId, helperSwitch, kOneShotPipeBuffer, kOneShotHelperTexts);
    // A cut request is the helper's to refuse; its answer (or silence) decides below.
    (void)process->write(request.data(), request.size());
    process->closeInput();
    HelperOutput output;
    std::thread reader;
    try {
        reader = startThread(ThreadRole::userHelperOutput, [&] { readHelperOutput(*process, output); });
    } catch (const std::exception&) {
        // Nothing would read its answer: the helper ends unheard, as one that failed.
        process->terminateWith(kHelperTimedOutExitCode);
        process->wait(kHelperAfterTerminateWaitMs);
        process->closeJob();
        throw std::runtime_error("drive_helper_failed");
    }
    bool ended = process->wait(timeoutMs);
    if (!ended) {
        process->terminateWith(kHelperTimedOutExitCode);
        process->wait(kHelperAfterTerminateWaitMs);
    }
    // Anything the helper started that still holds its output ends with the job, so the reader
    // sees the pipe close and the call keeps its bound.
    process->closeJob();
    reader.join();
    const std::uint32_t exitCode = process->exitCode().value_or(1);
    if (!ended || output.overflow || exitCode != 0) throw std::runtime_error("drive_helper_failed");
    return parseControlJson(output.text);
}

Json launchUserHelperProcess(std::uint32_t sessionId, const std::string& request, std::uint32_t timeoutMs,
                             std::u16string_view helperSwitch) {
    return launchUserHelperProcess(sessionId, request, timeoutMs, helperSwitch, platformUserHelperStarter());
}

std::unique_ptr<fs::UserProcess> startDriveFileSystemProcess(std::uint32_t sessionId, std::u16string_view helperSwitch,
                                                             const UserHelperStarter& start) {
    requireInteractiveSession(sessionId);
    return start(sessionId, helperSwitch, kFileSystemPipeBuffer, kFileSystemHelperTexts);
}

std::unique_ptr<fs::UserProcess> startDriveFileSystemProcess(std::uint32_t sessionId, std::u16string_view helperSwitch) {
    return startDriveFileSystemProcess(sessionId, helperSwitch, platformUserHelperStarter());
}

DriveFsProcessLauncher driveFsProcessLauncher() {
    return [](std::uint32_t sessionId) -> std::shared_ptr<fs::UserProcess> {
        return startDriveFileSystemProcess(sessionId, u"--drive-fs");
    };
}

}  // namespace host::drive
