#include "usb/usb_session_core.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "foundation/text/json_members.h"
#include "foundation/time/clocks.h"
#include "usb/usb_game_mouse.h"
#include "foundation/platform/thread_start.h"

namespace host::usb {
namespace {

constexpr std::int64_t kMs = 1000000;

std::uint32_t clampU32(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

std::uint32_t logCodeFor(std::uint8_t endpoint, std::uint8_t transferType, const std::uint8_t* setup) {
    if ((endpoint & 0x0F) != 0) return 0x10000u + transferType * 256u + endpoint;
    return setup[0] * 256u + setup[1];
}

std::uint8_t distinctInterfaces(const UsbConfiguration& configuration) {
    std::set<std::uint8_t> numbers;
    for (const UsbInterface& itf : configuration.interfaces) numbers.insert(itf.number);
    return static_cast<std::uint8_t>(numbers.size());
}

}  // namespace

UsbSessionCore::UsbSessionCore(std::string sessionId, Grant grant, Access access, Settings settings)
    : settings_(std::move(settings)), sessionId_(std::move(sessionId)), grant_(grant), access_(std::move(access)) {
    if (!settings_.clockNs) settings_.clockNs = [] { return steadyNanoseconds(); };
    frameIdCounter_ = settings_.frameIdStart;
}

UsbSessionCore::~UsbSessionCore() { close(); }

std::int64_t UsbSessionCore::now() const { return settings_.clockNs(); }

void UsbSessionCore::runCompletions(Completions& completions) {
    for (auto& step : completions) {
        try {
            step();
        } catch (...) {
            // A reply that cannot be written ends with its connection; the others still run.
        }
    }
    completions.clear();
    changed_.notify_all();
}

UsbSessionCore::Device* UsbSessionCore::findDevice(std::uint8_t number) {
    auto it = devices_.find(number);
    return it == devices_.end() ? nullptr : it->second.get();
}

void UsbSessionCore::event(std::uint32_t stage, bool ok, std::uint32_t error, std::uint32_t expected) {
    logUsbAction(settings_.events, stage, ok, error, expected);
}

void UsbSessionCore::cappedEvent(std::uint32_t& counter, std::uint32_t stage, bool ok, std::uint32_t error,
                                 std::uint32_t expected) {
    if (counter < 8) event(stage, ok, error, expected);
    if (counter < 0xFFFFFFFFu) ++counter;
}

void UsbSessionCore::sendText(const std::string& text) {
    if (!access_.sendText) return;
    try {
        access_.sendText(text);
    } catch (...) {
    }
}

void UsbSessionCore::reject(std::uint8_t number, const std::string& reason) {
    event(11, false, usbReasonCode(reason), 0);
    sendText("{\"type\":\"usb.rejected\",\"device\":" + std::to_string(number) + ",\"reason\":" + jsonQuote(reason) +
             "}");
}

UsbSessionCore::Snapshot UsbSessionCore::snapshot() {
    std::lock_guard guard(lock_);
    return Snapshot{ready_, closing_, prepared_, devices_.size(), framesInFlight_, bytesInFlight_, limits_};
}

// ---- usb.ready and the preparation ----

bool UsbSessionCore::ready(const Json& message) {
    {
        std::lock_guard guard(lock_);
        if (ready_) return false;
    }
    const Json& session = jsonMember(&message, "sessionId");
    if (!session.isString() || std::get<std::string>(session) != sessionId_) return false;
    const Json& protocol = jsonMember(&message, "protocol");
    if (!protocol.isString() || std::get<std::string>(protocol) != "usb-v1") return false;
    const Json& limits = jsonMember(&message, "limits");
    const auto read = [&](const char* name, double min, double max, std::uint64_t& out) {
        const Json& value = jsonMember(&limits, name);
        if (!isJsonIntegerInRange(value, min, max)) return false;
        out = static_cast<std::uint64_t>(std::get<double>(value));
        return true;
    };
    UsbLimits l;
    if (!read("maxUrbBytes", 4096, 262144, l.maxUrbBytes) ||
        !read("windowBytes", static_cast<double>(l.maxUrbBytes), 16777216, l.windowBytes) ||
        !read("maxInFlight", 1, 256, l.maxInFlight) || !read("maxDevices", 1, 16, l.maxDevices) ||
        !read("maxAttaches", 1, 1024, l.maxAttaches))
        return false;
    std::lock_guard guard(lock_);
    if (ready_ || closing_) return false;
    limits_ = l;
    ready_ = true;
    event(1, true, 0, 0);
    try {
        roomForOneMore(threads_);
        threads_.push_back(startThread(ThreadRole::usbPreparation, [this] { preparationThread(); }));
    } catch (const std::exception&) {
        // The redirection stays up and says it cannot attach; every attach is answered so.
        unavailableReason_ = "usb_setup_failed";
        event(8, false, usbReasonCode(unavailableReason_), 0);
        sendText("{\"type\":\"usb.status\",\"state\":\"unavailable\",\"reason\":" + jsonQuote(unavailableReason_) + "}");
    }
    return true;
}

void UsbSessionCore::preparationThread() {
    UsbPrepared outcome{false, "usb_setup_failed"};
    try {
        if (access_.prepare) outcome = access_.prepare();
    } catch (...) {
        outcome = UsbPrepared{false, "usb_setup_failed"};
    }
    if (!outcome.ready && outcome.reason.empty()) outcome.reason = "usb_setup_failed";
    {
        std::lock_guard guard(lock_);
        if (closing_) return;
        prepared_ = outcome.ready;
        unavailableReason_ = outcome.ready ? std::string() : outcome.reason;
        if (outcome.ready) {
            event(2, true, 0, 0);
            sendText("{\"type\":\"usb.status\",\"state\":\"ready\"}");
        } else {
            event(8, false, usbReasonCode(outcome.reason), 0);
            sendText("{\"type\":\"usb.status\",\"state\":\"unavailable\",\"reason\":" + jsonQuote(outcome.reason) + "}");
        }
    }
}

// ---- usb.attach ----

UsbVerdict UsbSessionCore::attach(const Json& message) {
    // An attach that breaks the protocol is refused on its own: it is answered where it names a
    // device number, and the other devices and the redirection go on.
    const Json& number = jsonMember(&message, "device");
    if (!isJsonIntegerInRange(number, 1, 255)) return UsbVerdict::Refused;
    const auto n = static_cast<std::uint8_t>(std::get<double>(number));
    const std::string speed = jsonString(&jsonMember(&message, "speed"));
    std::unique_lock guard(lock_);
    reapAttachThreads();
    // A number is held only by the device attached under it: a device re-plugged, or a phone that
    // changes its mode, comes back under a number the client may have used before.
    if (devices_.count(n) != 0) {
        reject(n, "usb_attach_failed");
        return UsbVerdict::Refused;
    }
    if (devices_.size() >= limits_.maxAttaches) {
        reject(n, "usb_limit_reached");
        return UsbVerdict::Refused;
    }
    if (speed != "low" && speed != "full" && speed != "high") {
        reject(n, "usb_descriptor_invalid");
        return UsbVerdict::Refused;
    }

    std::vector<std::uint8_t> bytes;
    UsbDescriptors descriptors;
    if (decodeDescriptorText(jsonString(&jsonMember(&message, "descriptors")), bytes))
        descriptors = parseUsbDescriptors(bytes);
    if (!descriptors.valid) {
        reject(n, "usb_descriptor_invalid");
        return UsbVerdict::Taken;
    }
    UsbClassDecision decision = classifyUsbDevice(descriptors);
    if (!decision.allowed) {
        reject(n, decision.reason);
        return UsbVerdict::Taken;
    }
    if (!decision.isGranted(grant_)) {
        reject(n, "usb_class_not_granted");
        return UsbVerdict::Taken;
    }
    if (!prepared_) {
        reject(n, unavailableReason_.empty() ? std::string("usb_vhci_unavailable") : unavailableReason_);
        return UsbVerdict::Taken;
    }
    if (devices_.size() >= limits_.maxDevices) {
        reject(n, "usb_limit_reached");
        return UsbVerdict::Taken;
    }
    auto device = std::make_unique<Device>();
    device->number = n;
    const std::uint32_t onBus = nextBusNumber();
    UsbIpDeviceDescription& r = device->record;
    r.busId = "1-" + std::to_string(onBus);
    r.path = "/Zorvane/usb/" + r.busId;
    r.busNumber = 1;
    r.deviceNumber = onBus;
    r.speed = speed == "low" ? 1 : speed == "full" ? 2 : 3;
    r.idVendor = descriptors.idVendor;
    r.idProduct = descriptors.idProduct;
    r.bcdDevice = descriptors.bcdDevice;
    r.deviceClass = descriptors.deviceClass;
    r.deviceSubClass = descriptors.deviceSubClass;
    r.deviceProtocol = descriptors.deviceProtocol;
    r.configurationValue = descriptors.configurations.front().value;
    r.numConfigurations = static_cast<std::uint8_t>(descriptors.configurations.size());
    r.numInterfaces = distinctInterfaces(descriptors.configurations.front());
    device->gameMouse = descriptors.raw == gameMouseDescriptorBlob();
    device->descriptors = std::move(descriptors);
    device->decision = std::move(decision);
    const std::string busId = r.busId;
    devices_[n] = std::move(device);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        roomForOneMore(attachThreads_);
        attachThreads_.push_back({startThread(ThreadRole::usbAttach,
                                              [this, n, busId, done] {
                                                  attachThread(n, busId);
                                                  done->store(true);
                                              }),
                                  done});
    } catch (const std::exception&) {
        // This attach alone is refused, and answered; its number is free again.
        devices_.erase(n);
        reject(n, "usb_attach_failed");
    }
    return UsbVerdict::Taken;
}

void UsbSessionCore::reapAttachThreads() {
    // A finished thread is only joined here: one plug-in after another keeps no thread of its own.
    for (auto it = attachThreads_.begin(); it != attachThreads_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = attachThreads_.erase(it);
        } else {
            ++it;
        }
    }
}

std::uint32_t UsbSessionCore::nextBusNumber() {
    for (int tries = 0; tries < 255; ++tries) {
        deviceCounter_ = deviceCounter_ % 255 + 1;
        bool held = false;
        for (const auto& entry : devices_) held = held || entry.second->record.deviceNumber == deviceCounter_;
        if (!held) break;
    }
    return deviceCounter_;
}

std::uint32_t UsbSessionCore::nextFrameId() {
    do {
        ++frameIdCounter_;
    } while (frameIdCounter_ == 0 || frameIdInUse(frameIdCounter_));
    return frameIdCounter_;
}

bool UsbSessionCore::frameIdInUse(std::uint32_t id) const {
    for (const auto& entry : devices_) {
        const Device& d = *entry.second;
        if (d.transfers.count(id) != 0 || d.polls.count(id) != 0 || d.unlinkRequests.count(id) != 0) return true;
    }
    return false;
}

void UsbSessionCore::attachThread(std::uint8_t number, std::string busId) {
    int port = 0;
    try {
        if (access_.attachDevice) port = access_.attachDevice(busId);
    } catch (...) {
        port = 0;
    }
    Completions completions;
    {
        std::lock_guard guard(lock_);
        Device* device = findDevice(number);
        // The number may have been detached and attached again meanwhile: the bus id tells this
        // attach's device from a later one.
        if (device != nullptr && device->record.busId != busId) device = nullptr;
        if (port > 0) {
            if (device == nullptr || closing_) {
                if (access_.detachDevice) completions.push_back([this, port] { access_.detachDevice(port); });
            } else {
                device->port = port;
                device->attachNs = now();
                device->lastCheckNs = device->attachNs;
                event(10, true, 0, clampU32(devices_.size()));
            }
        } else if (device != nullptr && !closing_) {
            if (device->importedOnce) {
                removeDevice(number, "usb_device_error", true, completions);
            } else {
                event(12, false, 0, clampU32(devices_.size()));
                devices_.erase(number);
                reject(number, "usb_attach_failed");
            }
        }
    }
    runCompletions(completions);
}

// ---- usb.detach and close ----

UsbVerdict UsbSessionCore::detach(const Json& message) {
    const Json& number = jsonMember(&message, "device");
    if (!isJsonIntegerInRange(number, 1, 255)) return UsbVerdict::Refused;
    const auto n = static_cast<std::uint8_t>(std::get<double>(number));
    const std::string reason = jsonString(&jsonMember(&message, "reason"));
    Completions completions;
    {
        std::lock_guard guard(lock_);
        if (findDevice(n) == nullptr) return UsbVerdict::Taken;
        event(reason == "usb_policy_changed" ? 14 : 13, true, usbReasonCode(reason), clampU32(devices_.size() - 1));
        removeDevice(n, reason, false, completions);
    }
    runCompletions(completions);
    return UsbVerdict::Taken;
}

void UsbSessionCore::close() {
    Completions completions;
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(lock_);
        if (closing_) return;
        closing_ = true;
        const std::size_t count = devices_.size();
        std::vector<std::uint8_t> numbers;
        for (const auto& entry : devices_) numbers.push_back(entry.first);
        for (std::uint8_t n : numbers) removeDevice(n, "usb_session_closed", false, completions);
        if (ready_) event(20, true, 0, clampU32(count));
        threads.swap(threads_);
        for (AttachThread& t : attachThreads_) threads.push_back(std::move(t.thread));
        attachThreads_.clear();
    }
    changed_.notify_all();
    if (access_.reset) {
        try {
            access_.reset();
        } catch (...) {
        }
    }
    runCompletions(completions);
    for (std::thread& t : threads) {
        if (t.joinable()) t.join();
    }
}

// ---- Removal ----

void UsbSessionCore::releaseWindow(std::uint64_t frames, std::uint64_t bytes) {
    framesInFlight_ -= std::min(frames, framesInFlight_);
    bytesInFlight_ -= std::min(bytes, bytesInFlight_);
}

void UsbSessionCore::removeDevice(std::uint8_t number, const std::string& reason, bool notify,
                                  Completions& completions) {
    auto it = devices_.find(number);
    if (it == devices_.end()) return;
    Device& d = *it->second;
    if (!settings_.events) {
    } else if (d.gameMouse) {
        settings_.events({{"action", 250}, {"stage", 31}, {"ok", 1}, {"items", d.items}, {"error", d.everRead ? 1u : 0u},
                          {"expected", d.importedOnce ? 1u : 0u}});
    } else if (d.items > 0) {
        settings_.events({{"action", 250}, {"stage", 27}, {"ok", 1}, {"items", d.items}, {"kib", d.kib},
                          {"cause", d.urbErrors}, {"expected", d.unlinks}});
    }
    for (const auto& entry : d.transfers) releaseWindow(1, entry.second->chunk);
    releaseWindow(d.polls.size(), d.polls.size() * kMouseReportBytes);
    if (notify && !closing_)
        sendText("{\"type\":\"usb.detach\",\"device\":" + std::to_string(number) + ",\"reason\":" + jsonQuote(reason) +
                 "}");
    if (d.importedOnce && d.shutdown) completions.push_back(d.shutdown);
    if (d.port > 0 && access_.detachDevice) {
        const int port = d.port;
        completions.push_back([this, port] { access_.detachDevice(port); });
    }
    devices_.erase(it);
}

void UsbSessionCore::importEnded(std::uint8_t number) {
    Completions completions;
    {
        std::lock_guard guard(lock_);
        if (findDevice(number) != nullptr) {
            event(22, true, 0, clampU32(devices_.size() - 1));
            removeDevice(number, "usb_vm_detached", true, completions);
        }
    }
    runCompletions(completions);
}

// ---- Import ----

std::optional<ImportedDevice> UsbSessionCore::importDevice(const std::string& busId, UsbIpSend send,
                                                           UsbIpShutdown shutdown) {
    std::lock_guard guard(lock_);
    if (closing_) return std::nullopt;
    for (auto& entry : devices_) {
        Device& d = *entry.second;
        if (d.record.busId != busId) continue;
        if (d.importState != 0 || d.importedOnce) break;
        d.importedOnce = true;
        d.importState = 1;
        d.send = std::move(send);
        d.shutdown = std::move(shutdown);
        sendText("{\"type\":\"usb.attached\",\"device\":" + std::to_string(d.number) + "}");
        event(15, true, 0, clampU32(devices_.size()));
        return ImportedDevice{d.number, d.record};
    }
    event(16, false, 0, 0);
    return std::nullopt;
}

// ---- Submit ----

void UsbSessionCore::collectReply(Device& device, std::vector<std::uint8_t> reply, Completions& completions) {
    if (!device.send) return;
    completions.push_back([send = device.send, reply = std::move(reply)] { send(reply); });
}

void UsbSessionCore::completeLocally(Device& device, const Urb& urb, std::int32_t status,
                                     std::vector<std::uint8_t> data, Completions& completions) {
    const auto actual = static_cast<std::uint32_t>(data.size());
    completeLocally(device, urb, status, std::move(data), actual, completions);
}

void UsbSessionCore::completeLocally(Device& device, const Urb& urb, std::int32_t status,
                                     std::vector<std::uint8_t> data, std::uint32_t actualLength,
                                     Completions& completions) {
    collectReply(device, usbipRetSubmit(urb.seqnum, device.devid(), urb.direction, urb.ep, status, data, actualLength),
                 completions);
}

bool UsbSessionCore::canSubmit(std::uint8_t device, std::uint64_t size) const {
    if (closing_) return true;
    if (devices_.find(device) == devices_.end()) return true;
    if (framesInFlight_ >= limits_.maxInFlight) return false;
    if (bytesInFlight_ + size > limits_.windowBytes) return false;
    return true;
}

bool UsbSessionCore::sendChunk(Device& device, Transfer& transfer) {
    const std::uint64_t chunk = std::min(transfer.total - transfer.offset, limits_.maxUrbBytes);
    transfer.chunk = chunk;
    Frame frame;
    frame.kind = kFrameSubmit;
    frame.device = device.number;
    frame.endpoint = transfer.endpoint;
    frame.transferType = transfer.transferType;
    frame.id = transfer.frameId;
    frame.length = static_cast<std::uint32_t>(chunk);
    if (transfer.transferType == 0) std::memcpy(frame.setup, transfer.setup, 8);
    if (transfer.direction == 0) {
        const auto begin = transfer.outData.begin() + static_cast<std::ptrdiff_t>(transfer.offset);
        frame.payload.assign(begin, begin + static_cast<std::ptrdiff_t>(chunk));
    }
    framesInFlight_ += 1;
    bytesInFlight_ += chunk;
    if (!access_.sendBinary) return false;
    try {
        return access_.sendBinary(encodeUsbFrame(frame));
    } catch (...) {
        return false;
    }
}

bool UsbSessionCore::submit(std::uint8_t number, Urb urb) {
    Completions completions;
    bool result = false;
    {
        std::unique_lock guard(lock_);
        result = [&]() -> bool {
            Device* device = findDevice(number);
            if (device == nullptr || device->importState != 1) return false;
            if (urb.numberOfPackets != 0 && urb.numberOfPackets != -1) {
                event(17, false, 1, 0);
                return false;
            }
            if (urb.transferBufferLength < 0 || urb.transferBufferLength > static_cast<std::int32_t>(kUsbIpMaxOutBytes)) {
                event(17, false, 2, 0);
                return false;
            }
            const std::uint64_t length = static_cast<std::uint64_t>(urb.transferBufferLength);
            const std::uint8_t epNumber = static_cast<std::uint8_t>(urb.ep & 0x0F);
            std::uint8_t address = 0;
            std::uint8_t type = 0;
            if (epNumber != 0) {
                address = static_cast<std::uint8_t>(epNumber | (urb.direction == 1 ? 0x80 : 0));
                bool carried = false;
                for (const UsbConfiguration& c : device->descriptors.configurations)
                    for (const UsbInterface& itf : c.interfaces)
                        for (const UsbEndpoint& e : itf.endpoints)
                            if (!carried && e.address == address && (e.transferType == 2 || e.transferType == 3)) {
                                carried = true;
                                type = e.transferType;
                            }
                if (!carried) {
                    completeLocally(*device, urb, kStatusStall, {}, completions);
                    event(17, false, 3, logCodeFor(address, 2, urb.setup));
                    return true;
                }
            } else {
                address = urb.setup[0] & 0x80;
            }
            const std::uint32_t logCode = logCodeFor(address, type, urb.setup);
            const bool dataOk = urb.direction == 0 ? urb.data.size() == length : urb.data.empty();
            if (!dataOk) {
                event(17, false, 4, logCode);
                return false;
            }
            if (epNumber == 0) {
                const SetupPacket s = readSetup(urb.setup);
                if (length != s.length || (length != 0 && ((s.requestType & 0x80) != 0) != (urb.direction == 1))) {
                    event(17, false, 4, 0);
                    return false;
                }
                if (length > limits_.maxUrbBytes) {
                    completeLocally(*device, urb, kStatusOverflow, {}, completions);
                    return true;
                }
                if (s.requestType == 0x80 && s.request == 6) {
                    const std::uint8_t descriptorType = static_cast<std::uint8_t>(s.value >> 8);
                    const std::uint8_t index = static_cast<std::uint8_t>(s.value & 0xFF);
                    const std::vector<std::uint8_t>& raw = device->descriptors.raw;
                    std::optional<std::vector<std::uint8_t>> answer;
                    if (descriptorType == 1 && index == 0) {
                        answer.emplace(raw.begin(), raw.begin() + 18);
                    } else if (descriptorType == 2 && index < device->descriptors.configurations.size()) {
                        const UsbConfiguration& c = device->descriptors.configurations[index];
                        const auto begin = raw.begin() + static_cast<std::ptrdiff_t>(c.offset);
                        answer.emplace(begin, begin + static_cast<std::ptrdiff_t>(c.length));
                    }
                    if (answer) {
                        if (answer->size() > s.length) answer->resize(s.length);
                        completeLocally(*device, urb, 0, std::move(*answer), completions);
                        return true;
                    }
                }
                if ((s.requestType & 0x60) == 0) {
                    const std::uint8_t recipient = s.requestType & 0x1F;
                    const bool refused = (s.request == 12 && recipient == 2) ||
                                         (recipient == 0 && ((s.request == 3 && s.value == 2) || s.request == 5 ||
                                                             s.request == 12));
                    if (refused) {
                        completeLocally(*device, urb, kStatusStall, {}, completions);
                        event(17, false, 5, logCode);
                        return true;
                    }
                }
            }
            if (device->gameMouse) return serveMouseUrb(*device, urb, completions);
            if (device->seqnums.count(urb.seqnum) != 0) return false;

            auto transfer = std::make_unique<Transfer>();
            transfer->seqnum = urb.seqnum;
            transfer->direction = urb.direction;
            transfer->ep = urb.ep;
            transfer->endpoint = address;
            transfer->transferType = type;
            std::memcpy(transfer->setup, urb.setup, 8);
            transfer->total = length;
            transfer->outData = std::move(urb.data);
            transfer->logCode = logCode;
            transfer->submitNs = now();
            const std::uint64_t chunk = std::min(length, limits_.maxUrbBytes);
            const bool fits = changed_.wait_for(guard, settings_.windowWait, [&] { return canSubmit(number, chunk); });
            if (!fits) {
                event(18, false, 0, 0);
                return false;
            }
            device = findDevice(number);
            if (closing_ || device == nullptr || device->importState != 1 || device->seqnums.count(urb.seqnum) != 0)
                return false;
            transfer->frameId = nextFrameId();
            Transfer& t = *transfer;
            device->seqnums[t.seqnum] = t.frameId;
            device->transfers[t.frameId] = std::move(transfer);
            return sendChunk(*device, t);
        }();
    }
    runCompletions(completions);
    return result;
}

// ---- Client frames ----

UsbVerdict UsbSessionCore::receiveFrame(std::span<const std::uint8_t> bytes) {
    Completions completions;
    UsbVerdict verdict = UsbVerdict::Taken;
    {
        std::lock_guard guard(lock_);
        if (!ready_) {
            event(23, false, 0, 0);
            return UsbVerdict::Ends;
        }
        // A frame the client shaped ends only itself: one that names no device is dropped, one
        // that does not fit its device detaches that device, and the others go on.
        if (bytes.size() < kUsbFrameHeaderBytes || bytes.size() - kUsbFrameHeaderBytes > kUsbFramePayloadMax) {
            cappedEvent(events23_, 23, false, 0, 0);
            return UsbVerdict::Refused;
        }
        // The payload is read where it lies: a bulk return's bytes are copied once, into the reply.
        Frame frame = *decodeUsbFrameHeader(bytes);
        const std::span<const std::uint8_t> payload = bytes.subspan(kUsbFrameHeaderBytes);
        Device* device = findDevice(frame.device);
        if (device == nullptr) return UsbVerdict::Taken;
        FrameFit fit = FrameFit::Fits;
        if (frame.kind == kFrameReturn) {
            if (device->polls.count(frame.id) != 0) {
                frame.payload.assign(payload.begin(), payload.end());
                fit = onMousePollReturn(*device, frame, completions) ? FrameFit::Fits : FrameFit::Odd;
            } else {
                fit = onReturn(*device, frame, payload, completions);
            }
        } else if (frame.kind == kFrameUnlinkResult) {
            auto it = device->unlinkRequests.find(frame.id);
            if (it != device->unlinkRequests.end()) {
                const std::uint32_t target = it->second;
                device->unlinkRequests.erase(it);
                if (frame.status == kStatusCancelled) answerUnlink(*device, target, 0, completions);
            }
        } else {
            fit = FrameFit::Odd;
        }
        if (fit == FrameFit::Odd) {
            cappedEvent(events23_, 23, false, 0, 0);
            removeDevice(frame.device, "usb_device_error", true, completions);
            verdict = UsbVerdict::Refused;
        } else if (fit == FrameFit::Unsent) {
            verdict = UsbVerdict::Ends;
        }
        for (auto& entry : devices_) {
            if (entry.second->gameMouse && entry.second->importState == 1) pollMouse(*entry.second);
        }
    }
    runCompletions(completions);
    return verdict;
}

UsbSessionCore::FrameFit UsbSessionCore::onReturn(Device& device, const Frame& frame,
                                                  std::span<const std::uint8_t> payload, Completions& completions) {
    auto it = device.transfers.find(frame.id);
    if (it == device.transfers.end()) return FrameFit::Odd;
    if (it->second->endpoint != frame.endpoint || it->second->transferType != frame.transferType) return FrameFit::Odd;
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    device.transfers.erase(it);
    // A later unlink must not find a seqnum whose transfer is gone; a next chunk maps it again.
    auto s = device.seqnums.find(transfer->seqnum);
    if (s != device.seqnums.end() && s->second == transfer->frameId) device.seqnums.erase(s);
    releaseWindow(1, transfer->chunk);
    const bool in = transfer->direction == 1;
    if (frame.length > transfer->chunk || payload.size() != (in ? frame.length : 0u)) return FrameFit::Odd;
    device.items += 1;
    device.kib += (transfer->offset + frame.length + 1023) / 1024;
    if (frame.status != 0) {
        if (frame.status != kStatusCancelled) {
            device.urbErrors += 1;
            cappedEvent(events24_, 24, false, static_cast<std::uint32_t>(-static_cast<std::int64_t>(frame.status)),
                        transfer->logCode);
        }
        completeTransfer(device, *transfer, frame.status, completions);
        return FrameFit::Fits;
    }
    transfer->offset += frame.length;
    if (in) {
        // Room for the reply's header, then the whole transfer: no regrowth, no copy into a reply.
        if (transfer->inData.empty()) {
            transfer->inData.reserve(kUsbIpCommandBytes + transfer->total);
            transfer->inData.resize(kUsbIpCommandBytes);
        }
        transfer->inData.insert(transfer->inData.end(), payload.begin(), payload.end());
    }
    const bool shortIn = in && frame.length < transfer->chunk;
    if (transfer->unlinked || shortIn || transfer->offset >= transfer->total) {
        completeTransfer(device, *transfer, 0, completions);
        return FrameFit::Fits;
    }
    transfer->frameId = nextFrameId();
    device.seqnums[transfer->seqnum] = transfer->frameId;
    Transfer& t = *transfer;
    device.transfers[t.frameId] = std::move(transfer);
    return sendChunk(device, t) ? FrameFit::Fits : FrameFit::Unsent;
}

void UsbSessionCore::completeTransfer(Device& device, Transfer& t, std::int32_t status, Completions& completions) {
    auto s = device.seqnums.find(t.seqnum);
    if (s != device.seqnums.end() && s->second == t.frameId) device.seqnums.erase(s);
    if (t.answered) return;
    if (t.unlinked) {
        collectReply(device, usbipRetUnlink(t.unlinkSeqnum, device.devid(), kStatusCancelled), completions);
    } else if (t.direction == 1) {
        if (t.inData.size() < kUsbIpCommandBytes) t.inData.resize(kUsbIpCommandBytes);
        const auto actual = static_cast<std::uint32_t>(t.inData.size() - kUsbIpCommandBytes);
        usbipRetSubmitHeader(t.inData.data(), t.seqnum, device.devid(), 1, t.ep, status, actual);
        collectReply(device, std::move(t.inData), completions);
    } else {
        collectReply(device, usbipRetSubmit(t.seqnum, device.devid(), 0, t.ep, status, {},
                                            static_cast<std::uint32_t>(t.offset)),
                     completions);
    }
}

void UsbSessionCore::answerUnlink(Device& device, std::uint32_t frameId, std::uint32_t error, Completions& completions) {
    auto it = device.transfers.find(frameId);
    if (it == device.transfers.end()) return;
    Transfer& t = *it->second;
    if (!t.unlinked || t.answered) return;
    t.answered = true;
    auto s = device.seqnums.find(t.seqnum);
    if (s != device.seqnums.end() && s->second == t.frameId) device.seqnums.erase(s);
    cappedEvent(events25_, 25, error == 0, error, t.logCode);
    collectReply(device, usbipRetUnlink(t.unlinkSeqnum, device.devid(), kStatusCancelled), completions);
}

// ---- Unlink ----

bool UsbSessionCore::unlink(std::uint8_t number, const Urb& urb) {
    Completions completions;
    {
        std::lock_guard guard(lock_);
        Device* device = findDevice(number);
        if (device == nullptr || device->importState != 1) return false;
        if (device->gameMouse) {
            auto pending = std::find(device->pendingReads.begin(), device->pendingReads.end(), urb.unlinkSeqnum);
            std::int32_t status = 0;
            if (pending != device->pendingReads.end()) {
                device->pendingReads.erase(pending);
                status = kStatusCancelled;
            }
            collectReply(*device, usbipRetUnlink(urb.seqnum, device->devid(), status), completions);
        } else {
            auto s = device->seqnums.find(urb.unlinkSeqnum);
            if (s == device->seqnums.end()) {
                collectReply(*device, usbipRetUnlink(urb.seqnum, device->devid(), 0), completions);
            } else {
                Transfer& t = *device->transfers.at(s->second);
                t.unlinked = true;
                t.unlinkSeqnum = urb.seqnum;
                t.unlinkNs = now();
                device->unlinks += 1;
                Frame frame;
                frame.kind = kFrameUnlink;
                frame.device = number;
                frame.id = nextFrameId();
                frame.length = t.frameId;
                device->unlinkRequests[frame.id] = t.frameId;
                if (access_.sendBinary) {
                    try {
                        access_.sendBinary(encodeUsbFrame(frame));
                    } catch (...) {
                    }
                }
            }
        }
    }
    runCompletions(completions);
    return true;
}

// ---- Tick ----

void UsbSessionCore::tick() {
    Completions completions;
    {
        std::lock_guard guard(lock_);
        if (closing_) return;
        const std::int64_t t = now();
        std::vector<std::uint8_t> stuck;
        for (auto& entry : devices_) {
            Device& d = *entry.second;
            if (d.importState != 1) continue;
            std::size_t held = 0;
            std::vector<Transfer*> due;
            for (auto& te : d.transfers) {
                Transfer& x = *te.second;
                if (x.answered) {
                    ++held;
                } else if (x.unlinked) {
                    if (t - x.unlinkNs >= 3000 * kMs) due.push_back(&x);
                } else if (x.transferType == 0 && t - x.submitNs >= 5000 * kMs && !x.slowReported) {
                    x.slowReported = true;
                    cappedEvent(events26_, 26, false, clampU32(static_cast<std::uint64_t>((t - x.submitNs) / (1000 * kMs))),
                                x.logCode);
                }
            }
            for (Transfer* x : due) {
                if (!x->unlinked || x->answered) continue;
                x->answered = true;
                auto s = d.seqnums.find(x->seqnum);
                if (s != d.seqnums.end() && s->second == x->frameId) d.seqnums.erase(s);
                cappedEvent(events25_, 25, false, 1, x->logCode);
                collectReply(d, usbipRetUnlink(x->unlinkSeqnum, d.devid(), kStatusCancelled), completions);
            }
            if (held + due.size() >= 9) {
                stuck.push_back(d.number);
                continue;
            }
            if (d.gameMouse) {
                if (d.polling && d.pendingReads.empty() && t - d.lastReadNs >= 1000 * kMs)
                    cancelMousePolls(d);
                else
                    pollMouse(d);
            }
            if (access_.deviceState && d.port > 0 && !d.verified && t - d.attachNs > 999 * kMs &&
                t - d.lastCheckNs > 999 * kMs) {
                d.lastCheckNs = t;
                UsbVmState state;
                try {
                    state = access_.deviceState(d.record.idVendor, d.record.idProduct);
                } catch (...) {
                    state = UsbVmState{};
                }
                if (state.presence == 2) {
                    d.verified = true;
                } else {
                    if (state.problem == 10)
                        ++d.problem10Streak;
                    else
                        d.problem10Streak = 0;
                    if (d.problem10Streak >= 2 || (state.problem == 0 && t - d.attachNs > 44999 * kMs)) {
                        cappedEvent(events28_, 28, false, state.problem,
                                    clampU32(static_cast<std::uint64_t>((t - d.attachNs) / (1000 * kMs))));
                        stuck.push_back(d.number);
                    }
                }
            }
        }
        for (std::uint8_t n : stuck) removeDevice(n, "usb_device_error", true, completions);
    }
    runCompletions(completions);
}

// ---- Client texts ----

UsbVerdict handleUsbClientText(UsbSessionCore& core, std::span<const std::uint8_t> bytes) {
    const bool ready = core.snapshot().ready;
    Json message;
    try {
        message = parseControlJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::runtime_error&) {
        // Before usb.ready the handshake is strict; after it a text that cannot be read ends only itself.
        return ready ? UsbVerdict::Refused : UsbVerdict::Ends;
    }
    const std::string type = jsonString(&jsonMember(&message, "type"));
    if (type == "usb.error" || type == "usb.channel.closed") return UsbVerdict::Ends;
    if (type == "usb.ready") {
        if (ready) return UsbVerdict::Refused;
        return core.ready(message) ? UsbVerdict::Taken : UsbVerdict::Ends;
    }
    if (!ready) return UsbVerdict::Ends;
    if (type == "usb.attach") return core.attach(message);
    if (type == "usb.detach") return core.detach(message);
    return UsbVerdict::Taken;
}

}  // namespace host::usb
