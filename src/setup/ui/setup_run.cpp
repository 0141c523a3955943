#include "setup/ui/setup_run.h"
#include "foundation/platform/thread_start.h"

namespace host::setup {

SetupRunController::SetupRunController(SetupViewState& state, ScriptRunAccess access, const CryptoAccess& crypto,
                                       MakeStart makeStart, Post post)
    : state_(state), access_(std::move(access)), crypto_(crypto), makeStart_(std::move(makeStart)),
      post_(std::move(post)) {}

SetupRunController::~SetupRunController() { stopReader(); }

void SetupRunController::stopReader() {
    if (pipe_) pipe_->cancel();
    if (reader_.joinable()) reader_.join();
    pipe_.reset();
}

std::u16string_view SetupRunController::launchFailureText(Launch launch) {
    switch (launch) {
        case Launch::NoPipeName:
            return u"설치 진행 채널을 준비하지 못했어요. 다시 시도하세요.";
        case Launch::NoPipe:
            return u"설치 진행 채널을 만들지 못했어요. 다시 실행하세요.";
        case Launch::NotStarted:
            return u"실행 또는 관리자 승인이 취소됐어요. 다시 시도할 수 있어요.";
        case Launch::Started:
            break;
    }
    return u"";
}

SetupRunController::Launch SetupRunController::launch(bool recovery) {
    stopReader();
    const std::u16string name = makeSetupPipeName(crypto_);
    if (name.empty()) return Launch::NoPipeName;
    std::unique_ptr<SetupPipe> pipe = access_.createPipe(name);
    if (!pipe) return Launch::NoPipe;
    std::unique_ptr<ScriptProcess> process = access_.startProcess(makeStart_(recovery, name));
    if (!process) {
        pipe->close();
        return Launch::NotStarted;
    }
    readerDone_.exchange(false);
    try {
        reader_ = startThread(ThreadRole::setupPipeReader, [this, pipe = pipe.get(), expected = process->id()] {
            runPipeReader(*pipe, expected, post_);
            readerDone_.store(true);
        });
    } catch (const std::exception&) {
        // Nothing would follow the script: it ends before it ran, as a start that failed.
        process->terminate();
        process->wait(5000);
        pipe->close();
        return Launch::NotStarted;
    }
    process_ = std::move(process);
    pipe_ = std::move(pipe);
    exitTick_ = 0;
    state_.phase = SetupPhase::Running;
    return Launch::Started;
}

AfterRecord SetupRunController::takeRecord(const ProgressRecord& record, bool dpiCheckDone) {
    return applyWindowRecord(state_, diagnostic, record, dpiCheckDone);
}

std::optional<InstallerEndAction> SetupRunController::poll(std::uint64_t nowMs) {
    if (!process_) return std::nullopt;
    const std::optional<std::uint32_t> code = process_->wait(0);
    if (!code) return std::nullopt;
    if (exitTick_ == 0) exitTick_ = nowMs == 0 ? 1 : nowMs;
    if (!readerDone_.load() && nowMs - exitTick_ < kReaderGraceMs) return std::nullopt;
    process_.reset();
    const InstallerEndAction action = installerEnded(state_, code);
    if (action != InstallerEndAction::StartRecovery) return action;
    if (launch(true) == Launch::Started) return std::nullopt;
    recoveryStartFailed(state_);
    return InstallerEndAction::Finished;
}

}  // namespace host::setup
