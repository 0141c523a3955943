// One script run's setup channel: the payload engine with its shortcut requests, and the two
// extension handlers (the native display device, then WinFsp) offered every other kind.
#pragma once

#include <memory>

#include "foundation/crypto/crypto.h"
#include "setup/engine/payload_engine.h"
#include "setup/engine/setup_progress.h"

namespace host::setup {

class ShortcutWriter;
class DeviceRequestHandler;
class WinFspRequestHandler;

class RequestChannel final : public SetupChannel {
public:
    RequestChannel(PayloadEngine engine, std::unique_ptr<ShortcutWriter> shortcuts,
                   std::unique_ptr<DeviceRequestHandler> devices, std::unique_ptr<WinFspRequestHandler> winfsp);
    ~RequestChannel() override;

    std::optional<std::string> handleLine(std::string_view line) override;
    PayloadEngine& engine() { return engine_; }

private:
    PayloadEngine engine_;
    std::unique_ptr<ShortcutWriter> shortcuts_;
    std::unique_ptr<DeviceRequestHandler> devices_;
    std::unique_ptr<WinFspRequestHandler> winfsp_;
};

}  // namespace host::setup
