#include "setup/engine/setup_arguments.h"

#include "foundation/text/json_members.h"

namespace host::setup {
namespace {

struct Switch {
    std::u16string_view text;
    int id;
};

constexpr Switch kSelfTests[] = {
    {u"--selftest", 1},
    {u"--selftest-failure", 2},
    {u"--selftest-attention", 3},
    {u"--selftest-restart", 4},
    {u"--selftest-update", 5},
    {u"--selftest-update-blocked", 6},
    {u"--selftest-update-splash", 7},
    {u"--selftest-update-splash-failure", 8},
    {u"--selftest-update-splash-blocked", 9},
    {u"--selftest-update-splash-restart", 10},
    {u"--selftest-interrupted", 11},
};

constexpr Switch kPreviews[] = {
    {u"--preview", 0},
    {u"--preview-progress", 1},
    {u"--preview-complete", 2},
    {u"--preview-failure", 3},
    {u"--preview-confirm", 4},
    {u"--preview-attention", 5},
    {u"--preview-restart", 6},
    {u"--preview-restart-confirm", 7},
    {u"--preview-notice", 8},
    {u"--preview-update-splash", 9},
    {u"--preview-update-splash-light", 10},
};

template <std::size_t N>
std::optional<int> lookup(const Switch (&table)[N], std::u16string_view text) {
    for (const Switch& entry : table) {
        if (entry.text == text) return entry.id;
    }
    return std::nullopt;
}

}  // namespace

SetupCommand parseSetupCommand(const std::vector<std::u16string>& arguments) {
    SetupCommand command;
    if (arguments.size() == 1) {
        const std::u16string& only = arguments.front();
        if (only == u"--service-update") {
            command.serviceUpdate = true;
        } else if (only == u"--update") {
            command.updateRequested = true;
        } else if (const std::optional<int> id = lookup(kSelfTests, only)) {
            command.selfTestId = *id;
        } else if (const std::optional<int> preview = lookup(kPreviews, only)) {
            command.previewId = *preview;
        }
    } else if (arguments.size() == 2 && arguments[0] == u"--service-update" && arguments[1] == u"--allow-downgrade") {
        command.serviceUpdate = true;
        command.allowDowngrade = true;
    }
    return command;
}

bool resultProtocol2(const std::optional<std::u16string>& value) { return value && *value == u"2"; }

std::u16string buildScriptArguments(bool omitElevation, bool driverPackage, bool unattended, bool launch,
                                    std::u16string_view scriptPath, std::u16string_view pipeName) {
    std::u16string text = u"-NoProfile -NonInteractive -ExecutionPolicy Bypass -File \"";
    text += scriptPath;
    text += u"\" ";
    if (!omitElevation) {
        text += u"-Elevated -InstallVirtualDisplay ";
        if (driverPackage) text += u"-NativeDisplay -TrustNativeDisplayCertificate ";
        if (unattended) text += u"-Unattended ";
    }
    if (launch) text += u"-Launch ";
    text += u"-ProgressPipe ";
    text += pipeName;
    return text;
}

std::u16string buildRecoveryArguments(std::u16string_view scriptPath, std::u16string_view pipeName) {
    std::u16string text = buildScriptArguments(false, false, false, false, scriptPath, pipeName);
    text.insert(text.rfind(u"-ProgressPipe "), u"-RecoverOnly ");
    return text;
}

bool versionLess(std::string_view a, std::string_view b) {
    std::array<std::uint32_t, 3> left{};
    std::array<std::uint32_t, 3> right{};
    try {
        left = parseVersionTriple(a);
        right = parseVersionTriple(b);
    } catch (...) {
        return true;
    }
    return left < right;
}

}  // namespace host::setup
