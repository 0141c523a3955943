// Where the product's threads start. A start the system refuses (no thread or no memory left)
// throws as std::thread does, after one "hostAction" record that names the thread:
// {"action":291,"stage":<its role>,"error":<the system's error number>,"ok":false}. Each caller
// turns the throw into a refusal of its own operation and leaves nothing of it behind; nothing
// else ends with it. A test refuses chosen starts through thread_start_testing.h.
#pragma once

#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace host {

inline constexpr std::uint32_t kThreadStartRefusedAction = 291;

// Which thread: the record's "stage". The numbers stand in stored logs: never reuse one.
enum class ThreadRole : std::uint32_t {
    // The service bridge.
    session = 1,
    workerControls = 2,
    displayRefresh = 3,
    displayOperation = 4,
    consoleTransfer = 5,
    qemuConsoleHandOff = 6,
    profileRecovery = 7,
    workerProfileRecovery = 8,
    profileLeaseKeeper = 9,
    trackRelay = 10,
    thumbnailOutput = 11,
    // The service.
    maintenanceKeeper = 20,
    spoolerRecovery = 21,
    usbDriverCheck = 22,
    displayChangeWatch = 23,
    adapterCleanup = 24,
    deadlineTask = 25,
    taskQueue = 26,
    // The broker's channel and relays.
    channel = 40,
    channelSender = 41,
    diagnostics = 42,
    thumbnailJob = 43,
    trackRelayWriter = 44,
    udpProbe = 45,
    connectionWatcher = 46,
    channelSocket = 47,
    channelDrain = 48,
    pipeServer = 49,
    socketReceive = 50,
    socketSend = 51,
    socketDrain = 52,
    bridgeWork = 53,
    // The clipboard.
    clipboardRelay = 60,
    clipboardRelaySender = 61,
    clipboardWorker = 62,
    clipboardStaging = 63,
    clipboardRender = 64,
    // The displays.
    displayV2Restore = 70,
    catalog = 71,
    displayHelperOutput = 72,
    // The drives.
    driveMapping = 80,
    driveSweep = 81,
    driveRelay = 82,
    driveRelayWriter = 83,
    driveServerAccept = 84,
    driveServerConnection = 85,
    fsWorker = 86,
    fsReader = 87,
    fsHelperInput = 88,
    fsHelperReaper = 89,
    userHelperOutput = 90,
    fsVolumeAccept = 91,
    fsVolumeConnection = 92,
    fsVolumeDispatch = 93,
    fsUnmount = 94,
    // Printing.
    printRelay = 100,
    printRelayWriter = 101,
    printRedirection = 102,
    printReceive = 103,
    printAccept = 104,
    printHasher = 105,
    // USB.
    usbRelay = 110,
    usbRelayWriter = 111,
    usbRedirection = 112,
    usbPreparation = 113,
    usbAttach = 114,
    usbIpAccept = 115,
    usbIpConnection = 116,
    usbEnumeration = 117,
    // The update, input and the worker's stream.
    update = 120,
    inputRelease = 121,
    touchKeepAlive = 122,
    caretWatch = 123,
    audio = 124,
    cursorEcho = 125,
    captureTopologyWatch = 126,
    parallelWork = 127,
    streamTopologyWatch = 128,
    stream = 129,
    trackStream = 130,
    warmUp = 131,
    // The rest.
    peerCheck = 140,
    terminationWatch = 141,
    simulatedServiceMain = 142,
    autologonRecovery = 143,
    settingsTask = 144,
    setupPipeReader = 145,
    winfspInstallerOutput = 146,
};

// Throws std::system_error (resource_unavailable_try_again) when a test refused this start.
void checkThreadStart(ThreadRole role);
// The refused start's record (the operational log, where this process writes one).
void noteThreadStartRefused(ThreadRole role, int error) noexcept;

// For tests (thread_start_testing.h): the next `count` starts of `role` in this process are
// refused as the system refuses one, with its record. The product never asks for a refusal.
void refuseThreadStarts(ThreadRole role, std::uint32_t count);
std::uint32_t threadStartRefusalsLeft(ThreadRole role);

// std::thread(body, args...) for `role`. The body and its arguments are taken (moved or copied)
// before the start, whether it starts or not, as std::thread takes them.
template <class F, class... Args>
std::thread startThread(ThreadRole role, F&& body, Args&&... args) {
    auto call = [fn = std::decay_t<F>(std::forward<F>(body)),
                 held = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() mutable {
        std::apply(std::move(fn), std::move(held));
    };
    try {
        checkThreadStart(role);
        return std::thread(std::move(call));
    } catch (const std::system_error& e) {
        noteThreadStartRefused(role, e.code().value());
        throw;
    } catch (const std::bad_alloc&) {
        noteThreadStartRefused(role, static_cast<int>(std::errc::not_enough_memory));
        throw;
    }
}

// Makes room for one more element before a thread is started into `threads`: a vector that grew
// only after the start would, if its growth failed, destroy the running thread and end the process.
template <class Vector>
void roomForOneMore(Vector& threads) {
    if (threads.size() == threads.capacity()) threads.reserve(threads.empty() ? 4 : threads.size() * 2);
}

}  // namespace host
