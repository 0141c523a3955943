// Shell links on the simulated machine: a shortcut file holds one JSON object with the link's
// properties ("target", "arguments", "workingDirectory", "description", "icon", "iconIndex",
// "hotkey", "flags"; members it does not know are kept), so tests can plant one with a hotkey
// or the run-as flag and read back what was written. Shell notifications and desktop-shell
// starts are appended, one JSON line each, to machine/shell-notifications.jsonl and
// machine/desktop-shell-launches.jsonl.
#include <fcntl.h>
#include <unistd.h>

#include "foundation/platform/linux/linux_root.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "setup/engine/shortcuts.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

class RecordedLink final : public ShellLink {
public:
    bool load(std::string_view bytes) override {
        try {
            Json parsed = parseControlJson(bytes);
            if (!parsed.isObject()) return false;
            link_ = std::move(parsed);
            return true;
        } catch (...) {
            return false;
        }
    }
    std::optional<std::u16string> targetPath() override {
        const Json& target = jsonMember(&link_, "target");
        if (!target.isString()) return std::nullopt;
        return tryToWide(std::get<std::string>(target));
    }
    bool setTargetPath(const std::u16string& path) override { return setText("target", path); }
    bool setArguments(const std::u16string& arguments) override { return setText("arguments", arguments); }
    bool setWorkingDirectory(const std::u16string& folder) override { return setText("workingDirectory", folder); }
    bool setDescription(const std::u16string& text) override { return setText("description", text); }
    bool setIconLocation(const std::u16string& path, int index) override {
        setJsonNumber(link_, "iconIndex", index);
        return setText("icon", path);
    }
    std::optional<std::uint32_t> flags() override {
        std::uint32_t value = 0;
        if (jsonHasMember(link_, "flags") && !readJsonUint32(link_, "flags", value)) return std::nullopt;
        return value;
    }
    bool setFlags(std::uint32_t value) override {
        setJsonNumber(link_, "flags", value);
        return true;
    }
    std::optional<std::string> save() override { return serializeJson(&link_); }

private:
    bool setText(std::string_view name, const std::u16string& text) {
        try {
            setJsonString(link_, name, toUtf8(text));
            return true;
        } catch (...) {
            return false;
        }
    }

    Json link_{JsonObject{}};
};

void appendLine(std::string_view file, const std::string& line) {
    std::error_code ignored;
    fs::create_directories(linuxMachineDir(), ignored);
    const int fd = ::open(linuxMachineFile(file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t wrote = ::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace

ShortcutAccess platformShortcutAccess() {
    ShortcutAccess access;
    access.createLink = [] { return std::make_unique<RecordedLink>(); };
    access.notify = [](const fs::path& link, ShellNotice notice) {
        Json record{JsonObject{}};
        setJsonString(record, "path", link.string());
        setJsonString(record, "event", notice == ShellNotice::Created ? "create" : "update");
        appendLine("shell-notifications.jsonl", serializeJson(&record));
    };
    access.initializeCom = [] { return std::shared_ptr<void>(); };
    access.shellExecuteAsDesktopUser = [](const fs::path& program, const std::u16string& arguments, const fs::path& folder) {
        Json record{JsonObject{}};
        setJsonString(record, "program", program.string());
        setJsonString(record, "arguments", toUtf8(arguments));
        setJsonString(record, "folder", folder.string());
        appendLine("desktop-shell-launches.jsonl", serializeJson(&record));
        return true;
    };
    return access;
}

}  // namespace host::setup
