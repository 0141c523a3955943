#include "host/service/crash_marker.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

namespace host {
namespace {

constexpr unsigned char kMagic[4] = {0x5A, 0x52, 0x52, 0x31};  // "ZRR1"
constexpr std::uint32_t kVersion = 1;
constexpr std::uint64_t kFileTimePerMs = 10000;
constexpr std::uint64_t kFileTimePerSecond = 10000000;
// The wall clock may drift this far (120 s, in FILETIME units) from the tick count between runs
// of one boot.
constexpr std::uint64_t kBootTimeTolerance = 1200000000;
constexpr std::uint32_t kExceptionCodeFloor = 0xC0000000u;

std::atomic<ServiceRunMarker*> currentMarker{nullptr};

void putU32(unsigned char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

void putU64(unsigned char* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t getU32(const unsigned char* in) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

std::uint64_t getU64(const unsigned char* in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

// The clocks as one reading takes them, or as the record kept them at the last heartbeat.
struct MachineClockReading {
    std::uint64_t wallFileTime = 0;  // 100-ns units since 1601
    std::uint64_t tickMs = 0;        // since the machine started
    std::uint64_t bootIdentity = 0;  // 0: none
};

// A span of the tick count in FILETIME units; false when it does not fit.
bool tickMsAsFileTime(std::uint64_t tickMs, std::uint64_t& fileTime) {
    if (tickMs > std::numeric_limits<std::uint64_t>::max() / kFileTimePerMs) return false;
    fileTime = tickMs * kFileTimePerMs;
    return true;
}

enum class BootAnswer { restarted, sameBoot, untold };

// What a step of the wall clock does not move: the tick count going back is a restart; two
// boot identities tell one boot from another; without one on both sides (a record written
// before it was kept, a platform without one) they tell nothing.
BootAnswer bootByTickAndIdentity(const MachineClockReading& now, const MachineClockReading& last) {
    if (now.tickMs < last.tickMs) return BootAnswer::restarted;
    if (now.bootIdentity == 0 || last.bootIdentity == 0) return BootAnswer::untold;
    return now.bootIdentity == last.bootIdentity ? BootAnswer::sameBoot : BootAnswer::restarted;
}

// The wall clock decides only where a step cannot explain it: a restart puts the wall clock
// ahead of the tick count, since the last heartbeat, by at least the uptime that heartbeat
// recorded (and by more than drift); a step back, or forward by less than that uptime, is a
// moved clock. Asked only once the tick count has not gone back.
bool wallClockTellsARestart(const MachineClockReading& now, const MachineClockReading& last) {
    std::uint64_t tickedFileTime = 0;
    std::uint64_t uptimeFileTime = 0;
    if (!tickMsAsFileTime(now.tickMs - last.tickMs, tickedFileTime) ||
        !tickMsAsFileTime(last.tickMs, uptimeFileTime))
        return true;
    if (now.wallFileTime < last.wallFileTime || now.wallFileTime - last.wallFileTime <= tickedFileTime) return false;
    const std::uint64_t aheadFileTime = now.wallFileTime - last.wallFileTime - tickedFileTime;
    return aheadFileTime > kBootTimeTolerance && aheadFileTime > uptimeFileTime;
}

bool machineRestartedSince(const MachineClockReading& now, const MachineClockReading& last) {
    switch (bootByTickAndIdentity(now, last)) {
        case BootAnswer::restarted:
            return true;
        case BootAnswer::sameBoot:
            return false;
        case BootAnswer::untold:
            break;
    }
    return wallClockTellsARestart(now, last);
}

void writeTimePair(const ServiceRunMarker& marker, std::uint64_t wallFileTime, std::uint64_t tickMs) {
    unsigned char pair[16];
    putU64(pair, wallFileTime);
    putU64(pair + 8, tickMs);
    marker.writeAt(40, pair, sizeof pair);
}

void writeCrash(const ServiceRunMarker& marker, std::uint32_t code) {
    unsigned char crash[8];
    putU32(crash, 1);
    putU32(crash + 4, code);
    marker.writeAt(12, crash, sizeof crash);
}

}  // namespace

std::vector<OperationalEventValue> ProcessExitEvent::values() const {
    std::vector<OperationalEventValue> v{{"action", 275}, {"stage", stage}, {"cause", cause}};
    if (cause == 1 && hasCode) v.push_back({"win32", code});
    v.push_back({"runSeconds", runSeconds > 0xFFFFFFFFull ? 0xFFFFFFFFull : runSeconds});
    v.push_back({"ok", 0});
    return v;
}

void ProcessExitEvent::log() const {
    try {
        const auto v = values();
        appendOperationalEvent("hostAction", v.data(), v.data() + v.size(), false);
    } catch (...) {
        // The log never reports failures to its callers.
    }
}

std::vector<OperationalEventValue> SessionOutcome::values() const {
    std::vector<OperationalEventValue> v{
        {"action", 260}, {"stage", processState}, {"cause", cause}, {"ok", stopRequested ? 1u : 0u}};
    if (deadline != 0) v.push_back({"deadline", deadline});
    if (hasExitCode) {
        v.push_back({"running", 0});
        v.push_back({"error", exitCode});
    } else if (hasWindowsError && processState == 4) {
        v.push_back({"running", 0});
        v.push_back({"win32", windowsError});
    } else if (hasWindowsError) {
        v.push_back({"win32", windowsError});
    } else if (processState == 1) {
        v.push_back({"running", 1});
    }
    return v;
}

void SessionOutcome::log() const {
    try {
        const auto v = values();
        appendOperationalEvent("hostAction", v.data(), v.data() + v.size(), false);
    } catch (...) {
    }
}

ServiceRunMarker::ServiceRunMarker(MarkerFileAccess access, MarkerFileHandle file,
                                   std::function<std::uint64_t()> wallClock,
                                   std::function<std::uint64_t()> tick)
    : access_(std::move(access)), file_(file), wallClock_(std::move(wallClock)),
      tick_(std::move(tick)) {}

ServiceRunMarker::~ServiceRunMarker() { close(); }

ServiceRunMarker::ServiceRunMarker(ServiceRunMarker&& other) noexcept
    : previousValid(other.previousValid), previous(other.previous),
      lastHeartbeatTick(other.lastHeartbeatTick), access_(std::move(other.access_)),
      file_(std::exchange(other.file_, kNoMarkerFile)), wallClock_(std::move(other.wallClock_)),
      tick_(std::move(other.tick_)) {}

ServiceRunMarker& ServiceRunMarker::operator=(ServiceRunMarker&& other) noexcept {
    if (this != &other) {
        close();
        previousValid = other.previousValid;
        previous = other.previous;
        lastHeartbeatTick = other.lastHeartbeatTick;
        access_ = std::move(other.access_);
        file_ = std::exchange(other.file_, kNoMarkerFile);
        wallClock_ = std::move(other.wallClock_);
        tick_ = std::move(other.tick_);
    }
    return *this;
}

void ServiceRunMarker::close() {
    if (file_ != kNoMarkerFile && access_.close) access_.close(file_);
    file_ = kNoMarkerFile;
}

bool ServiceRunMarker::writeAt(std::uint64_t offset, const void* data, std::size_t size) const {
    if (file_ == kNoMarkerFile) return false;
    try {
        return access_.writeAt(file_, offset, data, size) == static_cast<std::int64_t>(size);
    } catch (...) {
        return false;
    }
}

void ServiceRunMarker::heartbeat() {
    if (!isOpen()) return;
    try {
        const std::uint64_t now = tick_();
        if (now - lastHeartbeatTick < kServiceRunHeartbeatMs) return;
        lastHeartbeatTick = now;
        writeTimePair(*this, wallClock_(), now);
    } catch (...) {
    }
}

bool serviceRunVerdict(const unsigned char* record, std::size_t size, std::uint64_t wallFileTime,
                       std::uint64_t tickMs, ProcessExitEvent& outcome, std::uint64_t bootIdentity) {
    if (size != kServiceRunRecordBytes) return false;
    if (std::memcmp(record, kMagic, 4) != 0 || getU32(record + 4) != kVersion) return false;
    const std::uint32_t state = getU32(record + 8);
    const bool crashed = getU32(record + 12) != 0;
    const std::uint32_t code = getU32(record + 16);
    const bool tells = state == kServiceRunRunning || state == kServiceRunFailed ||
                       (state == kServiceRunStopRequested && crashed && code >= kExceptionCodeFloor);
    if (!tells) return false;
    const std::uint64_t startFileTime = getU64(record + 24);
    MachineClockReading last;
    last.wallFileTime = getU64(record + 40);
    last.tickMs = getU64(record + 48);
    last.bootIdentity = getU64(record + 56);
    outcome = ProcessExitEvent{};
    outcome.stage = 1;
    outcome.runSeconds =
        last.wallFileTime > startFileTime ? (last.wallFileTime - startFileTime) / kFileTimePerSecond : 0;
    if (crashed) {
        outcome.cause = 1;
        outcome.code = code;
        outcome.hasCode = true;
    } else {
        outcome.cause = machineRestartedSince({wallFileTime, tickMs, bootIdentity}, last) ? 3 : 2;
    }
    return true;
}

ServiceRunMarker openServiceRunMarker(const MarkerFileAccess& access, const std::u16string& path,
                                      std::function<std::uint64_t()> wallClock,
                                      std::function<std::uint64_t()> tick,
                                      std::function<std::uint64_t()> bootIdentity) {
    MarkerFileHandle file = kNoMarkerFile;
    try {
        file = access.open(path);
        if (file == kNoMarkerFile) return {};
        ServiceRunMarker marker(access, file, std::move(wallClock), std::move(tick));
        file = kNoMarkerFile;  // the marker owns it now
        MarkerFileFacts facts;
        if (!access.facts(marker.fileHandle(), facts) || facts.isDirectory ||
            facts.isReparsePoint || facts.linkCount != 1)
            return {};
        const std::uint64_t wall = marker.wallNow();
        const std::uint64_t now = marker.tickNow();
        std::uint64_t identity = 0;
        try {
            if (bootIdentity) identity = bootIdentity();
        } catch (...) {
        }
        unsigned char old[kServiceRunRecordBytes] = {};
        const std::int64_t got = access.readAt(marker.fileHandle(), 0, old, sizeof old);
        if (got < 0) return {};
        marker.previousValid =
            serviceRunVerdict(old, static_cast<std::size_t>(got), wall, now, marker.previous, identity);

        unsigned char record[kServiceRunRecordBytes] = {};
        std::memcpy(record, kMagic, 4);
        putU32(record + 4, kVersion);
        putU32(record + 8, kServiceRunRunning);
        std::uint64_t elapsed = 0;
        const std::uint64_t boot =
            tickMsAsFileTime(now, elapsed) && elapsed <= wall ? wall - elapsed : 0;
        putU64(record + 24, wall);
        putU64(record + 32, boot);
        putU64(record + 40, wall);
        putU64(record + 48, now);
        putU64(record + 56, identity);
        if (!marker.writeAt(0, record, sizeof record)) return {};
        marker.lastHeartbeatTick = now;
        return marker;
    } catch (...) {
        if (file != kNoMarkerFile) {
            try {
                access.close(file);
            } catch (...) {
            }
        }
        return {};
    }
}

ServiceRunMarker openServiceRunMarker(const std::u16string& path,
                                      std::function<std::uint64_t()> wallClock,
                                      std::function<std::uint64_t()> tick,
                                      std::function<std::uint64_t()> bootIdentity) {
    try {
        return openServiceRunMarker(platformMarkerFileAccess(), path, std::move(wallClock),
                                    std::move(tick), std::move(bootIdentity));
    } catch (...) {
        return {};
    }
}

void markServiceRunState(const ServiceRunMarker& marker, std::uint32_t state) {
    unsigned char bytes[4];
    putU32(bytes, state);
    marker.writeAt(8, bytes, sizeof bytes);
}

void writeServiceRunFailure(const ServiceRunMarker& marker, std::uint32_t code) {
    writeCrash(marker, code);
    markServiceRunState(marker, kServiceRunFailed);
}

void recordServiceRunCrash(std::uint32_t exceptionCode) {
    ServiceRunMarker* marker = currentMarker.load();
    if (!marker || !marker->isOpen()) return;
    try {
        writeTimePair(*marker, marker->wallNow(), marker->tickNow());
        writeCrash(*marker, exceptionCode);
    } catch (...) {
    }
}

ServiceRunCrashScope::ServiceRunCrashScope(ServiceRunMarker& marker) {
    currentMarker.store(&marker);
    installServiceRunCrashFilter();
}

ServiceRunCrashScope::~ServiceRunCrashScope() {
    if (currentMarker.exchange(nullptr)) restoreServiceRunCrashFilter();
}

}  // namespace host
