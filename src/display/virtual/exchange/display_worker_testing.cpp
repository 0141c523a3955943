#include "display/virtual/exchange/display_worker_testing.h"

namespace host::testing {
namespace {

class ScriptedDisplayLink : public DisplayWorkerLink {
public:
    explicit ScriptedDisplayLink(ScriptedDisplayWorker& w) : w_(w) {}
    bool send(const std::string& text) override {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(w_.mutex);
            w_.sent.push_back(text);
            hook = w_.onSend;
        }
        if (hook) hook(text);
        return true;
    }
    std::optional<std::string> receive(std::int64_t) override {
        std::lock_guard lock(w_.mutex);
        if (w_.replies.empty()) return std::nullopt;
        std::optional<std::string> next = w_.replies.front();
        w_.replies.pop_front();
        return next;
    }
    bool end() override { return w_.exited; }
    std::function<void(std::uint32_t)> jobTerminator(std::uint32_t& error) override {
        std::lock_guard lock(w_.mutex);
        error = w_.jobHandleError;
        if (error != 0) return {};
        return [&w = w_](std::uint32_t exitCode) {
            std::lock_guard lock(w.mutex);
            w.jobEnds.push_back(exitCode);
        };
    }

private:
    ScriptedDisplayWorker& w_;
};

}  // namespace

DisplayWorkerLauncher ScriptedDisplayWorker::launcher() {
    return [this](std::uint32_t, const std::atomic<bool>&) -> std::unique_ptr<DisplayWorkerLink> {
        {
            std::lock_guard lock(mutex);
            ++launches;
        }
        if (failLaunch) failLaunch();
        return std::make_unique<ScriptedDisplayLink>(*this);
    };
}

void ScriptedDisplayWorker::script(std::initializer_list<std::optional<std::string>> next) {
    std::lock_guard lock(mutex);
    replies.assign(next.begin(), next.end());
}

void ScriptedDisplayWorker::push(std::optional<std::string> reply) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(reply));
}

std::vector<std::string> ScriptedDisplayWorker::types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> t;
    for (const std::string& s : sent) {
        const Json message = parseControlJson(s);
        t.push_back(jsonString(&jsonMember(&message, "type")));
    }
    return t;
}

}  // namespace host::testing
