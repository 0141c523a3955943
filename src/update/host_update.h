// The service's host updater as the agent sees it, and everything it is built from.
//
// Channel messages (protocol "host-update-v1"; one JSON object per text frame):
//   host.update.hello       host -> broker  {"type","protocol","version","releaseSignature"[,"result":{status}]}
//   host.update.hello.ack   broker -> host  "protocol", "releaseSignature", "result" (a requestId)
//   host.update.start       broker -> host  see release_signature.h
//   host.update.status      host -> broker  "requestId","state","code","version", then "received"
//                                           and "total" (progress) or "rebootRequired" (final)
//   host.update.status.ack  broker -> host  "requestId"
// Lock order: the updater mutex before the agent's outbound queue lock (send) and the operational
// log's mutex; the updater mutex is never held across a network wait.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "foundation/time/clocks.h"
#include "foundation/text/json.h"
#include "update/release_signature.h"
#include "update/staging.h"

namespace host {

// The installer download: made with its response in hand.
class HostUpdateDownload {
public:
    virtual ~HostUpdateDownload() = default;
    virtual std::uint32_t status() = 0;
    // -1 when the response has no Content-Length.
    virtual std::int64_t contentLength() = 0;
    // Body bytes read (at most 1 MiB per call), 0 at the end; throws on failure.
    virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
};

// GET `path` on the broker origin without redirects. An http origin needs the stored host
// credentials' consent for the same host and port, else "http_consent_required"; the
// request's failures throw WindowsOperationError with their step.
std::unique_ptr<HostUpdateDownload> createHostUpdateDownload(const std::u16string& origin, const std::u16string& path);
// The GET itself, once the consent is settled: `consent` names the consent origin of a plain
// http origin ("" for https), which the broker endpoint's own rule checks.
std::unique_ptr<HostUpdateDownload> openHostUpdateDownload(const std::u16string& origin, const std::u16string& path,
                                                           const std::u16string& consent);

// The staged installer file while it is written: created new, shared for reading only, no
// reparse point followed.
class InstallerFile {
public:
    virtual ~InstallerFile() = default;
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
    virtual bool flush() = 0;
};

// The staged installer reopened for reading, shared for reading only, so that no writer can
// open it until it is closed.
class InstallerLock {
public:
    virtual ~InstallerLock() = default;
    virtual std::optional<std::uint64_t> size() = 0;
};

struct HostUpdateFiles {
    // Nothing when the file exists already or cannot be made.
    std::function<std::unique_ptr<InstallerFile>(const std::filesystem::path&)> createNew;
    std::function<std::unique_ptr<InstallerLock>(const std::filesystem::path&)> openReadOnly;
    // The state file written through path + ".new" (created anew, no reparse point followed),
    // flushed, then moved over the path with replace and write-through. False on any failure,
    // with the ".new" file removed; never throws.
    std::function<bool(const std::filesystem::path&, std::string_view text)> saveState;
    std::function<void(const std::filesystem::path&)> deleteFile;  // errors ignored
};

HostUpdateFiles platformHostUpdateFiles();

struct HostUpdateEnvironment {
    std::string version;
    std::u16string brokerOrigin;
    // True while a remote session runs or starts or stops; decides "deferred".
    std::function<bool()> isSessionActive = [] { return false; };
    std::function<std::unique_ptr<HostUpdateDownload>(const std::u16string& origin, const std::u16string& path)>
        createDownload;
    std::filesystem::path stagingRoot;
    std::function<std::filesystem::path(const std::filesystem::path& root)> prepareStagingDirectory;
    std::function<bool(const std::filesystem::path& installer, const std::filesystem::path& stage, bool downgrade)>
        launchInstaller;
    std::filesystem::path statePath;
    std::function<bool(const std::filesystem::path&)> isTrustedPath;
    // Milliseconds since 1970 (hostUpdateUnixTimeMs in the service): the saved launch stamp and
    // its reading at load.
    std::function<std::int64_t()> nowMs;
    // The steady clock in milliseconds: the poll interval and the result time-out while the
    // updater lives, so that a clock set back or forward neither stalls nor ends them.
    std::function<std::int64_t()> steadyMs = [] { return steadyMilliseconds(); };
    // The machine's tick count in ms since it started (machineTickMilliseconds) and its boot
    // identity (machineBootIdentity; 0: none), kept beside the state at the launch, so that a
    // restart within the same boot counts the result's wait on the tick; either empty: the wait
    // across a restart is read on the wall clock.
    std::function<std::uint64_t()> tickMs;
    std::function<std::uint64_t()> bootIdentity;
    std::int64_t resultTimeoutMs = 900000;
    std::int64_t statusPollMs = 2000;
    // Nothing when the build has no release key: then no start verifies.
    std::optional<std::array<std::uint8_t, 32>> releasePublicKey;

    // The bindings behind the steps above, replaceable in tests.
    HostUpdateFiles files;
    StagingAccess staging;  // clean-up passes
    // One "hostAction" 230 record: stage number, code index, ok.
    std::function<void(std::uint32_t stage, std::uint32_t error, bool ok)> logEvent;
    Ed25519Verifier verify = platformVerifyEd25519;
};

// The service's environment: version "1.0.0", staging under ProgramData\Zorvane-Updates, the
// state in the private folder's host-update.json, the build's release key.
HostUpdateEnvironment serviceHostUpdateEnvironment(const std::u16string& brokerOrigin,
                                                   std::function<bool()> sessionTest);

// The wall clock of the updater: milliseconds since 1970 from the system's FILETIME clock,
// negative for a clock set before 1970.
std::int64_t hostUpdateUnixTimeMs(const ClockAccess& access);
std::int64_t hostUpdateUnixTimeMs();

class HostUpdateRunner {
public:
    virtual ~HostUpdateRunner() = default;
    // The "host.update.hello" text queued after each upgrade.
    virtual std::string hello() = 0;
    // Called by the sender on every loop.
    virtual void step() = 0;
    // "host.update.start"; answers by itself.
    virtual void onStart(const Json& message) = 0;
    // "host.update.hello.ack" and "host.update.status.ack".
    virtual void onAck(const Json& message) = 0;
    // Sets the stop flag and joins the worker thread, if any.
    virtual void stop() = 0;
};

// The updater for this environment, sending through `send`.
std::unique_ptr<HostUpdateRunner> makeHostUpdateRunner(HostUpdateEnvironment environment,
                                                       std::function<void(std::string)> send);

}  // namespace host
