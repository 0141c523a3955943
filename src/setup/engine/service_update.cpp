#include "setup/engine/service_update.h"

#include <regex>

#include "foundation/files/data_dir.h"
#include "foundation/platform/product_version.h"
#include "foundation/text/text.h"
#include "setup/engine/setup_arguments.h"
#include "setup/engine/setup_results.h"
#include "update/release_signature.h"

namespace host::setup {

namespace fs = std::filesystem;

std::optional<std::vector<fs::path>> folderEntryNames(const fs::path& folder) {
    std::error_code error;
    std::vector<fs::path> names;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename());
    }
    if (error) return std::nullopt;
    return names;
}

namespace {

constexpr std::size_t kManifestMaxBytes = 4096;

bool isHexUnit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

bool plainDirectory(const SetupSystemAccess& system, const fs::path& path) {
    return system.kindOf(path) == SetupPathKind::Directory;
}

// A name of printable ASCII only, else nothing.
std::optional<std::string> asciiName(const fs::path& name) {
    std::string out;
    for (const char16_t c : name.u16string()) {
        if (c < 32 || c > 126) return std::nullopt;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string regexEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '.') out += "\\.";
        else out.push_back(c);
    }
    return out;
}

}  // namespace

bool scriptIsPresent(const SetupSystemAccess& system, const fs::path& script) {
    return system.kindOf(script) == SetupPathKind::File;
}

bool manifestMatches(const SetupSystemAccess& system, const fs::path& manifest, std::string_view product,
                     std::string_view version) {
    if (system.kindOf(manifest) != SetupPathKind::File) return false;
    const std::optional<std::string> text = system.readSmallFile(manifest, kManifestMaxBytes);
    if (!text) return false;
    try {
        const std::regex productMember("\"product\"\\s*:\\s*\"" + regexEscaped(product) + "\"");
        if (!std::regex_search(*text, productMember)) return false;
        const std::regex versionMember("\"version\"\\s*:\\s*\"" + regexEscaped(version) + "\"");
        return std::regex_search(*text, versionMember);
    } catch (...) {
        return false;
    }
}

std::optional<std::string> findInstalledVersion(const SetupSystemAccess& system, const fs::path& root) {
    if (root.empty()) return std::nullopt;
    const fs::path host = root / "Zorvane" / "Host";
    if (!plainDirectory(system, root / "Zorvane") || !plainDirectory(system, host)) return std::nullopt;
    const std::optional<std::vector<fs::path>> names = system.listFolder(host);
    if (!names) return std::nullopt;
    std::optional<std::string> kept;
    for (const fs::path& entry : *names) {
        const std::optional<std::string> name = asciiName(entry);
        if (!name || !isVersionText(*name)) continue;
        if (!plainDirectory(system, host / entry)) continue;
        if (!manifestMatches(system, host / entry / "zorvane-host.json", "ZorvaneHost", *name)) continue;
        if (!kept || versionLess(*kept, *name)) kept = *name;
    }
    return kept;
}

bool installedHostIsNewer(const SetupSystemAccess& system, const fs::path& programFiles) {
    if (programFiles.empty()) return false;
    const std::optional<std::string> installed = findInstalledVersion(system, programFiles);
    if (!installed) return false;
    return !isVersionText(kProductVersion) || versionLess(kProductVersion, *installed);
}

bool isBracedGuidName(std::u16string_view name) {
    if (name.size() != 38 || name.front() != u'{' || name.back() != u'}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? name[i] != u'-' : !isHexUnit(name[i])) return false;
    }
    return true;
}

std::optional<fs::path> parentIsStagedInstaller(const SetupSystemAccess& system, std::u16string_view installerName,
                                                const fs::path& stagingRoot) {
    try {
        const std::optional<fs::path> image = system.parentImagePath();
        if (!image || stagingRoot.empty()) return std::nullopt;
        if (!equalsIgnoringAsciiCase(image->filename().u16string(), installerName)) return std::nullopt;
        const fs::path folder = image->parent_path();
        if (!isBracedGuidName(folder.filename().u16string())) return std::nullopt;
        if (!pathsEqualIgnoringCase(folder.parent_path().u16string(), stagingRoot.u16string())) return std::nullopt;
        if (!system.isProtectedDirectory(folder.parent_path()) || !system.isProtectedDirectory(folder))
            return std::nullopt;
        if (system.kindOf(*image) != SetupPathKind::File) return std::nullopt;
        return folder;
    } catch (...) {
        return std::nullopt;
    }
}

bool isDriverPackagePresent(const SetupSystemAccess& system, const fs::path& programFolder) {
    const fs::path inf = programFolder / "bin" / "native-display-driver" / "LarkspurVirtualDisplayDriver.inf";
    // Links followed: a link to a regular file counts.
    const SetupPathKind kind = system.kindOf(inf);
    if (kind == SetupPathKind::File) return true;
    if (kind != SetupPathKind::Link) return false;
    std::error_code error;
    return fs::is_regular_file(inf, error);
}

bool writeFailureDiagnostic(const SetupSystemAccess& system, const fs::path& folder,
                            const FailureDiagnostic& diagnostic, std::int32_t step,
                            std::optional<std::uint32_t> childExitCode) {
    const std::string text = buildFailureDiagnosticJson(diagnostic, kProductVersion, step, childExitCode);
    if (text.empty()) return false;
    if (!system.isProtectedDirectory(folder)) return false;
    return system.createDiagnosticFile(folder, text);
}

int finishServiceUpdate(const ServiceUpdateEnvironment& environment, const ServiceUpdateContext& context,
                        bool succeeded) {
    if (!succeeded) {
        writeFailureDiagnostic(environment.system, environment.resultFolder, context.summary.diagnostic,
                               context.summary.step, context.childExitCode);
    }
    environment.system.writeResultFile(environment.resultFolder,
                                       buildResultJson(context.summary, succeeded, environment.resultProtocol2));
    return succeeded ? 0 : 1;
}

int runServiceUpdate(const ServiceUpdateEnvironment& environment) {
    ServiceUpdateContext context;
    const auto fail = [&](std::u16string code) {
        context.summary.blockerCode = std::move(code);
        return finishServiceUpdate(environment, context, false);
    };
    const fs::path script = environment.programFolder / "Install.ps1";
    if (!scriptIsPresent(environment.system, script)) return fail(u"installer_missing");
    if (!environment.allowDowngrade && installedHostIsNewer(environment.system, environment.programFiles))
        return fail(u"update_not_newer");
    const bool driverPackage = isDriverPackagePresent(environment.system, environment.programFolder);
    if (driverPackage && !(environment.driverCertificateTrusted && environment.driverCertificateTrusted()))
        return fail(u"certificate_trust_required");

    const auto newPipe = [&](std::u16string& name) -> std::unique_ptr<SetupPipe> {
        name = environment.crypto != nullptr ? makeSetupPipeName(*environment.crypto) : std::u16string();
        if (name.empty()) return nullptr;
        return environment.run.createPipe(name);
    };
    std::u16string pipeName;
    std::unique_ptr<SetupPipe> pipe = newPipe(pipeName);
    if (!pipe) {
        // The result's code says only that the channel failed; the diagnostic keeps why.
        if (!pipeName.empty() && environment.run.lastPipeError)
            context.summary.diagnostic.win32 = environment.run.lastPipeError();
        return fail(u"progress_channel_failed");
    }

    ScriptStart start;
    start.application = environment.interpreter;
    start.workingFolder = environment.programFolder;
    start.arguments = buildScriptArguments(false, driverPackage, true, false, script.u16string(), pipeName);
    std::unique_ptr<SetupChannel> channel = makeSetupChannel();
    const ScriptRunResult run = runScriptAndServe(environment.run, start, std::move(pipe), *channel, environment.limits);
    if (!run.started) return fail(u"installer_start_failed");

    context.summary = run.summary;
    if (run.exited) context.childExitCode = run.exitCode;
    const bool succeeded = run.exited && run.exitCode == 0 && !run.summary.failed && run.summary.step == 6;
    if (!succeeded && !run.summary.failed) {
        // Interrupted: undo a half-done installation. Its outcome changes nothing here.
        std::u16string recoveryName;
        if (std::unique_ptr<SetupPipe> recoveryPipe = newPipe(recoveryName)) {
            ScriptStart recovery = start;
            recovery.arguments = buildRecoveryArguments(script.u16string(), recoveryName);
            std::unique_ptr<SetupChannel> recoveryChannel = makeSetupChannel();
            runScriptAndServe(environment.run, recovery, std::move(recoveryPipe), *recoveryChannel, environment.limits);
        }
    }
    return finishServiceUpdate(environment, context, succeeded);
}

}  // namespace host::setup
