/*
 * Plays the virtual display driver by applying each control request to a JSON state file of the
 * simulated machine. A transport call becomes a SimulatedRequest, which passes its buffers to
 * simulatedDriverCall; that runs handle inside one update of the file and mirrors the resulting
 * output events onto the simulated desktop. Leases own outputs, and each output holds one of two
 * targets. Time moves only when a request arrives: settle first drops whatever has run out, so
 * every handler sees current leases. The file's "faults" member makes the driver hang, refuse
 * creates, linger on removal or send overlong replies.
 */
#include "display/virtual/driver/linux/simulated_control_driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display/virtual/driver/control_client.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/time/clocks.h"

namespace virtual_display::driver {

namespace {

using host::Json;
using host::JsonArray;
using host::JsonObject;

constexpr const char* kFile = "virtual-display-driver.json";
constexpr std::uint32_t kGenFailure = 31;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kNotFound = 1168;
constexpr std::uint32_t kAccessDenied = 5;
// Comes out of simulatedDriverCall only for the hang fault, and SimulatedRequest relies on that to
// tell a held request from a finished one.
constexpr std::uint32_t kIoPending = 997;
constexpr std::uint32_t kWaitTimeout = 258;
constexpr std::uint32_t kOperationAborted = 995;
constexpr std::uint32_t kIoIncomplete = 996;

// Ids are stored as decimal text because a JSON number is a double here and is exact only up to
// 2^53: 9007199254740993 would come back as 9007199254740992. Text that can't be read gives 0, an
// id that create refuses.
std::uint64_t idOf(const Json& value) {
    try {
        return std::stoull(host::jsonString(&value));
    } catch (const std::exception&) {
        return 0;
    }
}
Json idText(std::uint64_t id) { return Json(std::to_string(id)); }
double number(const Json& object, const char* key, double fallback) {
    return host::jsonNumber(&host::jsonMember(&object, key), fallback);
}

// Makes the member usable whatever the file holds: a missing one is added, and one of another type
// is replaced by an empty object, losing its old value. arrayMember does the same for arrays.
JsonObject& objectMember(JsonObject& object, const char* key) {
    Json& member = object[key];
    if (!member.isObject()) member = Json(JsonObject{});
    return std::get<JsonObject>(member);
}
JsonArray& arrayMember(JsonObject& object, const char* key) {
    Json& member = object[key];
    if (!member.isArray()) member = Json(JsonArray{});
    return std::get<JsonArray>(member);
}

// An error of 0 means success, also with no bytes: renew, release, remove and the render adapter
// request answer that way.
struct Reply {
    std::vector<std::uint8_t> bytes;
    std::uint32_t error = 0;
};

// Starts a zeroed reply with the marker, so fields a handler doesn't set read as 0. The size must
// be at least the marker's length; the handlers put their first field at offset 16.
std::vector<std::uint8_t> withMarker(std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0);
    std::copy(kControlMarker.begin(), kControlMarker.end(), bytes.begin());
    return bytes;
}

// The pointer leads into the array, so adding or erasing a lease invalidates it. Handlers that add
// a lease take a new pointer from back().
JsonObject* findLease(JsonArray& leases, std::uint64_t id) {
    for (Json& lease : leases)
        if (lease.isObject() && idOf(host::jsonMember(&lease, "id")) == id) return &std::get<JsonObject>(lease);
    return nullptr;
}

std::uint32_t targetOf(const Json& output) { return static_cast<std::uint32_t>(number(output, "target", 0)); }

// What a request did to the outputs, in order: a departure (its output has gone) or an arrival
// (a new output) on a target.
struct OutputEvent {
    bool arrived = false;
    std::uint32_t target = 0;
};

// Drops expired leases and outputs whose departure is over; the departures go into `events`.
bool settle(JsonArray& leases, std::uint64_t now, std::vector<OutputEvent>& events) {
    bool changed = false;
    for (auto it = leases.begin(); it != leases.end();) {
        // The end is inclusive: a lease with expiresAt 5000 is gone at tick 5000. One without
        // expiresAt counts as 0 and goes at the first request.
        if (number(*it, "expiresAt", 0) <= static_cast<double>(now)) {
            it = leases.erase(it);
            changed = true;
            continue;
        }
        JsonArray& outputs = arrayMember(std::get<JsonObject>(*it), "outputs");
        const auto before = outputs.size();
        outputs.erase(std::remove_if(outputs.begin(), outputs.end(),
                                     [&](const Json& o) {
                                         // The default of -1 marks an output that is not
                                         // departing. With now at 1000, an output with
                                         // departingUntil 1000 is over and one with 1200 stays.
                                         const double until = number(o, "departingUntil", -1);
                                         const bool over = until >= 0 && until <= static_cast<double>(now);
                                         // remove_if applies the predicate exactly once to each
                                         // element, so recording the event here gives one
                                         // departure for each output dropped.
                                         if (over) events.push_back({false, targetOf(o)});
                                         return over;
                                     }),
                      outputs.end());
        changed = changed || before != outputs.size();
        ++it;
    }
    return changed;
}

// Returns the lowest free target, or 2 when both are held. A departing output still holds its
// target until settle drops it.
std::uint32_t freeTarget(const JsonArray& leases) {
    bool used[2] = {false, false};
    // Needs settle to have run before: it gives every remaining lease an outputs array, without
    // which the std::get below would throw.
    for (const Json& lease : leases)
        for (const Json& o : std::get<JsonArray>(host::jsonMember(&lease, "outputs")))
            if (const double t = number(o, "target", -1); t == 0 || t == 1) used[static_cast<int>(t)] = true;
    return used[0] ? (used[1] ? 2 : 1) : 0;
}

// Runs one request on the state. Settling comes first and counts as a change, so even a request
// that then fails can cause the file to be written. Handlers only ever set changed to true, never
// back. The fixed offsets are the wire layout of the control protocol, with input lengths checked
// exactly.
Reply handle(JsonObject& state, std::uint32_t ioctl, const std::uint8_t* in, std::size_t inSize, std::uint64_t now,
             bool& changed, std::vector<OutputEvent>& events) {
    JsonArray& leases = arrayMember(state, "leases");
    changed = settle(leases, now, events);
    JsonObject& faults = objectMember(state, "faults");
    // For requests with input: the length must match to the byte and the marker must be there
    // before any field is read.
    auto needInput = [&](std::size_t size) { return inSize == size && hasControlMarker(in, inSize); };
    Reply reply;
    switch (ioctl) {
    case 0x222400: {  // protocol
        if (inSize != 0) return {{}, kInvalidParameter};
        reply.bytes = withMarker(24);
        const auto found = state.find("protocol");
        // Without a "protocol" entry the null value makes both numbers fall back, so the driver
        // reports 3.6. The entry lets a machine file pose as another version.
        const Json protocol = found == state.end() ? Json() : found->second;
        const auto major = static_cast<std::uint16_t>(number(protocol, "major", 3));
        const auto minor = static_cast<std::uint16_t>(number(protocol, "minor", 6));
        // Written low byte first: 3.6 puts 3, 0, 6, 0 into bytes 16 to 19.
        reply.bytes[16] = static_cast<std::uint8_t>(major);
        reply.bytes[17] = static_cast<std::uint8_t>(major >> 8);
        reply.bytes[18] = static_cast<std::uint8_t>(minor);
        reply.bytes[19] = static_cast<std::uint8_t>(minor >> 8);
        return reply;
    }
    case 0x226420: {  // state
        if (inSize != 0) return {{}, kInvalidParameter};
        // A 32-byte header and 16 entries of 104 bytes: 32 + 16 * 104 = 1696.
        reply.bytes = withMarker(1696);
        std::uint32_t count = 0;
        for (const Json& lease : leases) {
            for (const Json& o : std::get<JsonArray>(host::jsonMember(&lease, "outputs"))) {
                // Guards the fixed reply size. It leaves only the inner loop, but count stays at
                // 16, so each later lease stops at its first output too.
                if (count == 16) break;
                // The entry with index 1 starts at 32 + 104 = 136.
                std::uint8_t* at = &reply.bytes[32 + 104 * count];
                putU32(at, 1);
                putU64(at + 8, idOf(host::jsonMember(&lease, "id")));
                putU64(at + 16, idOf(host::jsonMember(&o, "id")));
                putU32(at + 40, static_cast<std::uint32_t>(number(o, "slot", 0)));
                putU32(at + 52, static_cast<std::uint32_t>(number(o, "width", 0)));
                putU32(at + 56, static_cast<std::uint32_t>(number(o, "height", 0)));
                putU32(at + 68, 60000);
                ++count;
            }
        }
        putU32(&reply.bytes[16], count);
        putU32(&reply.bytes[24], count);
        return reply;
    }
    case 0x226414: {  // lease query
        if (!needInput(32)) return {{}, kInvalidParameter};
        // An unknown lease is no error here: the reply repeats the id and leaves the other fields
        // 0, whereas renew answers 1168 for it.
        const std::uint64_t id = getU64(in + 16);
        reply.bytes = withMarker(48);
        putU64(&reply.bytes[16], id);
        if (JsonObject* lease = findLease(leases, id)) {
            const JsonArray& outputs = arrayMember(*lease, "outputs");
            std::uint32_t departing = 0;
            // Departing outputs are part of the total above as well: two outputs, one of them
            // lingering, give 2 and 1.
            for (const Json& o : outputs) departing += number(o, "departingUntil", -1) >= 0 ? 1 : 0;
            putU32(&reply.bytes[24], static_cast<std::uint32_t>(outputs.size()));
            const auto timeout = static_cast<std::uint32_t>(number(Json(*lease), "timeoutMs", 15000));
            putU32(&reply.bytes[28], timeout);
            const double expires = number(Json(*lease), "expiresAt", 0);
            // The time left, in milliseconds: expiresAt 20000 at tick 12000 gives 8000. The clamp
            // matters because converting a negative double to an unsigned type is undefined.
            putU32(&reply.bytes[32], static_cast<std::uint32_t>(std::max(0.0, expires - static_cast<double>(now))));
            putU32(&reply.bytes[36], 1);
            putU32(&reply.bytes[40], departing);
        }
        return reply;
    }
    case 0x22E430: {  // create output
        if (!needInput(128)) return {{}, kInvalidParameter};
        const std::uint64_t leaseId = getU64(in + 16);
        const std::uint64_t outputId = getU64(in + 24);
        const std::uint32_t timeout = getU32(in + 52);
        // A countdown to one refusal: with 2, the first create stores 1 and goes on, and the
        // second removes the entry and fails with 31. It stands before the parameter checks, so an
        // invalid create also uses up a step.
        if (faults.contains("refuseCreate")) {
            const double left = number(Json(faults), "refuseCreate", 0);
            // Set before the early return, so that the removed entry is saved although the request
            // fails.
            changed = true;
            if (left <= 1) {
                faults.erase("refuseCreate");
                return {{}, kGenFailure};
            }
            faults["refuseCreate"] = Json(left - 1);
        }
        // Both timeout limits are allowed themselves. An id of 0 is refused because idOf also
        // gives 0 for text it can't read.
        if (leaseId == 0 || outputId == 0 || timeout < 1000 || timeout > 60000) return {{}, kInvalidParameter};
        // Checked before the lease is looked up or added, so a create that finds both targets held
        // leaves no empty lease behind.
        const std::uint32_t target = freeTarget(leases);
        if (target > 1) return {{}, kGenFailure};
        JsonObject* lease = findLease(leases, leaseId);
        if (lease == nullptr) {
            leases.push_back(Json(JsonObject{{"id", idText(leaseId)}, {"outputs", Json(JsonArray{})}}));
            lease = &std::get<JsonObject>(leases.back());
        }
        JsonArray& outputs = arrayMember(*lease, "outputs");
        // An id already in this lease is refused even while that output is departing. The return
        // comes before the timeout is stored, so a refused create doesn't prolong the lease.
        for (const Json& o : outputs)
            if (idOf(host::jsonMember(&o, "id")) == outputId) return {{}, kAccessDenied};
        (*lease)["timeoutMs"] = Json(timeout);
        (*lease)["expiresAt"] = Json(static_cast<double>(now + timeout));
        // The slot is the target plus one, so it is 1 or 2 and never the 0 that a missing slot
        // reads as.
        outputs.push_back(Json(JsonObject{{"id", idText(outputId)},
                                          {"width", Json(getU32(in + 32))},
                                          {"height", Json(getU32(in + 36))},
                                          {"target", Json(target)},
                                          {"slot", Json(target + 1)}}));
        events.push_back({true, target});
        changed = true;
        reply.bytes = withMarker(56);
        putU64(&reply.bytes[16], leaseId);
        putU64(&reply.bytes[24], outputId);
        putU32(&reply.bytes[32], kSimulatedAdapterLow);
        putU32(&reply.bytes[40], target);
        putU32(&reply.bytes[44], target + 1);
        putU32(&reply.bytes[48], timeout);
        return reply;
    }
    // The three share one input layout: the lease id at 16, and at 24 the new timeout for a
    // renewal or the output id for a removal. A release ignores the second field.
    case 0x22E40C:    // renew
    case 0x22E410:    // release
    case 0x22E408: {  // remove output
        if (!needInput(32)) return {{}, kInvalidParameter};
        JsonObject* lease = findLease(leases, getU64(in + 16));
        if (lease == nullptr) return {{}, kNotFound};
        if (ioctl == 0x22E40C) {
            // Read as 64 bits, unlike the 32-bit field of create. The range test comes before the
            // addition, so a huge value can't overflow the expiry.
            const std::uint64_t timeout = getU64(in + 24);
            if (timeout < 1000 || timeout > 60000) return {{}, kInvalidParameter};
            (*lease)["timeoutMs"] = Json(static_cast<double>(timeout));
            (*lease)["expiresAt"] = Json(static_cast<double>(now + timeout));
        } else if (ioctl == 0x22E410) {
            // The lease goes at once with all its outputs; lingerMs applies only to the removal of
            // a single output.
            const std::uint64_t id = getU64(in + 16);
            leases.erase(std::remove_if(leases.begin(), leases.end(),
                                        [&](const Json& l) { return idOf(host::jsonMember(&l, "id")) == id; }),
                         leases.end());
        } else {
            const std::uint64_t outputId = getU64(in + 24);
            JsonArray& outputs = arrayMember(*lease, "outputs");
            // Skips outputs that are already departing, so a second removal gets 1168 and can't
            // restart the linger time.
            auto found = std::find_if(outputs.begin(), outputs.end(), [&](const Json& o) {
                return idOf(host::jsonMember(&o, "id")) == outputId && number(o, "departingUntil", -1) < 0;
            });
            if (found == outputs.end()) return {{}, kNotFound};
            const double linger = number(Json(faults), "lingerMs", 0);
            // With lingerMs 300 at tick 5000, the output is only marked until 5300 and keeps its
            // target. The first request at or after 5300 drops it in settle, and the departure
            // event is made then.
            if (linger > 0) {
                std::get<JsonObject>(*found)["departingUntil"] = Json(static_cast<double>(now) + linger);
            } else {
                // The target has to be read before the erase, which invalidates found.
                events.push_back({false, targetOf(*found)});
                outputs.erase(found);
            }
        }
        changed = true;
        return reply;
    }
    case 0x22A42C: {  // render adapter
        if (!needInput(32)) return {{}, kInvalidParameter};
        // The high half is stored signed, the low half unsigned, so a high value of 0xFFFFFFFF is
        // kept as -1.
        state["renderAdapter"] = Json(JsonObject{{"low", Json(getU32(in + 16))},
                                                 {"high", Json(static_cast<std::int32_t>(getU32(in + 20)))}});
        changed = true;
        return reply;
    }
    case 0x22E434: {  // transfer
        if (!needInput(72)) return {{}, kInvalidParameter};
        // The ids are in the opposite order to create: the output comes first, at 16, and the
        // lease second, at 24.
        const std::uint64_t outputId = getU64(in + 16);
        const std::uint64_t leaseId = getU64(in + 24);
        const std::uint32_t timeout = getU32(in + 32);
        Json moved;
        for (Json& lease : leases) {
            JsonArray& outputs = arrayMember(std::get<JsonObject>(lease), "outputs");
            auto found = std::find_if(outputs.begin(), outputs.end(),
                                      [&](const Json& o) { return idOf(host::jsonMember(&o, "id")) == outputId; });
            if (found != outputs.end()) {
                // Copied out before the erase destroys it. The copy also shows whether anything
                // was found, as a default Json is not an object.
                moved = *found;
                outputs.erase(found);
                break;
            }
        }
        // Has to precede the lookup that may add a lease; otherwise an unknown output would leave
        // an empty lease behind.
        if (!moved.isObject()) return {{}, kNotFound};
        JsonObject* lease = findLease(leases, leaseId);
        if (lease == nullptr) {
            leases.push_back(Json(JsonObject{{"id", idText(leaseId)}, {"outputs", Json(JsonArray{})}}));
            lease = &std::get<JsonObject>(leases.back());
        }
        (*lease)["timeoutMs"] = Json(timeout);
        (*lease)["expiresAt"] = Json(static_cast<double>(now + timeout));
        JsonArray& outputs = arrayMember(*lease, "outputs");
        // The output keeps its target, slot and any departingUntil. Nothing arrives or departs on
        // a target, so no event is made.
        outputs.push_back(moved);
        changed = true;
        reply.bytes = withMarker(48);
        putU64(&reply.bytes[16], leaseId);
        putU64(&reply.bytes[24], outputId);
        putU32(&reply.bytes[32], static_cast<std::uint32_t>(number(moved, "slot", 0)));
        putU32(&reply.bytes[36], timeout);
        // Counted after the push, so the moved output is included: a transfer into a new lease
        // gives 1.
        putU32(&reply.bytes[40], static_cast<std::uint32_t>(outputs.size()));
        return reply;
    }
    default:
        return {{}, 1};  // ERROR_INVALID_FUNCTION
    }
}

// Tells whether an output, departing ones included, sits on the target once the request is done.
// It passes over missing or misshapen members instead of throwing.
bool targetHeld(const JsonObject& state, std::uint32_t target) {
    const auto leases = state.find("leases");
    if (leases == state.end() || !leases->second.isArray()) return false;
    for (const Json& lease : std::get<JsonArray>(leases->second)) {
        const Json& outputs = host::jsonMember(&lease, "outputs");
        if (!outputs.isArray()) continue;
        for (const Json& o : std::get<JsonArray>(outputs))
            if (targetOf(o) == target) return true;
    }
    return false;
}

// Windows takes a departed output's monitor off the desktop and brings a monitor back when an
// output arrives on its target again. Runs under the driver's lock, so that another process's
// request cannot come between the driver's change and the desktop's.
void showOutputEvents(const JsonObject& state, const std::vector<OutputEvent>& events) {
    if (events.empty()) return;
    try {
        host::changeSimulatedDisplays([&](host::SimulatedDisplays& d) {
            bool changed = false;
            for (const OutputEvent& e : events) {
                // A departure counts only if nothing holds the target afterwards. When a create
                // takes target 0 just as a lingering output leaves it, the events are departed 0
                // and arrived 0, and only the arrival is applied. The calls stand left of the ||
                // because it would skip them once changed is true.
                if (e.arrived)
                    changed = host::simulatedOwnedOutputArrived(d, e.target) || changed;
                else if (!targetHeld(state, e.target))
                    changed = host::simulatedOwnedOutputDeparted(d, e.target) || changed;
            }
            return changed;
        });
    } catch (const std::exception&) {
        // A machine without a simulated desktop has no monitor to show or take off.
    }
}

}  // namespace

// Carries out one request and returns false with a Windows error code if it fails. Reading the
// faults, handling the request and updating the desktop happen inside one update of the file; the
// reply is checked and copied out after it. bytesReturned stays 0 on each failure.
bool simulatedDriverCall(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output,
                         std::size_t outputSize, std::size_t& bytesReturned, std::uint32_t& windowsError) {
    bytesReturned = 0;
    windowsError = 0;
    try {
        Reply reply;
        bool hang = false;
        std::size_t extra = 0;
        host::updateMachineJson(kFile, [&](Json& value) {
            if (!value.isObject()) value = Json(JsonObject{});
            JsonObject& state = std::get<JsonObject>(value);
            const Json& faults = host::jsonMember(&value, "faults");
            hang = host::jsonBool(&host::jsonMember(&faults, "hang"), false);
            extra = static_cast<std::size_t>(number(faults, "extraReplyBytes", 0));
            // Leaves before handle, so a held request has had no effect and SimulatedRequest can
            // repeat it until the fault clears, without acting twice.
            if (hang) return false;
            bool changed = false;
            std::vector<OutputEvent> events;
            reply = handle(state, ioctl, static_cast<const std::uint8_t*>(input), inputSize,
                           host::machineTickMilliseconds(), changed, events);
            showOutputEvents(state, events);
            // A request that only reads, with nothing expired, returns false here and so reports
            // no change to store.
            return changed;
        });
        if (hang) {
            windowsError = kIoPending;
            return false;
        }
        if (reply.error != 0) {
            windowsError = reply.error;
            return false;
        }
        // Zeros are added after the handler is done, so even an empty reply grows: with
        // extraReplyBytes 8, the 24-byte protocol reply becomes 32 bytes.
        reply.bytes.resize(reply.bytes.size() + extra, 0);
        // The update above has finished by now, so a buffer that is too small costs the caller the
        // reply but doesn't undo the request.
        if (reply.bytes.size() > outputSize) {
            windowsError = 234;  // ERROR_MORE_DATA
            return false;
        }
        // With nothing to copy the call is skipped, since memcpy must not be given a null output
        // even for zero bytes.
        if (!reply.bytes.empty()) std::memcpy(output, reply.bytes.data(), reply.bytes.size());
        bytesReturned = reply.bytes.size();
        return true;
    } catch (const std::exception&) {
        // Whatever throws, be it an unusable state file or a member of the wrong type, looks to
        // the caller like a general device failure.
        windowsError = kGenFailure;
        return false;
    }
}

// Only looks at the fault and sends no request. A file that can't be read counts as not hanging,
// so waiting for a cancelled request comes to an end.
bool simulatedDriverHangs() {
    try {
        const Json value = host::readMachineJson(kFile);
        return host::jsonBool(&host::jsonMember(&host::jsonMember(&value, "faults"), "hang"), false);
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// One request the simulated driver holds while it hangs. The driver gets to it only inside its
// caller's waits, polling the fault as a driver's queue would drain.
class SimulatedRequest final : public OverlappedRequest {
public:
    // Keeps the pointers and not copies, so both buffers must stay alive for as long as the
    // request may be tried again. The first try happens here: unless the driver hangs, the request
    // is complete on return, with 0 or its error code.
    std::uint32_t start(std::uint32_t ioctl, const void* input, std::uint32_t inputSize, void* output,
                        std::uint32_t outputSize) override {
        ioctl_ = ioctl;
        input_ = input;
        inputSize_ = inputSize;
        output_ = output;
        outputSize_ = outputSize;
        return attempt();
    }
    std::uint32_t wait(std::uint32_t milliseconds) override {
        // The steady clock keeps the deadline clear of changes to the system time. Since the
        // deadline is tested after a try, a wait of 0 still polls once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            // 0 means finished, not successful; result tells the two apart.
            if (done_) return 0;
            // Once cancelled, a request is never tried again, so it can't take effect later. It
            // ends with 995 only when the hang fault is gone; until then waits run out with 258,
            // as with a driver that is slow to give a request back.
            if (!cancelled_) {
                attempt();
            } else if (!simulatedDriverHangs()) {
                done_ = true;
                error_ = kOperationAborted;
            }
            if (done_) return 0;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return kWaitTimeout;
            // Sleeps no longer than the time left, so a wait of 25 ms polls at roughly 0, 10, 20
            // and 25 ms. The type is spelled out because the two durations have different units.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kPollStep));
        }
    }
    // Only sets a mark that the next wait acts on. A request that has already finished keeps its
    // result, as wait tests done_ first.
    void cancel() override { cancelled_ = true; }
    // Sets just one of its outputs: bytes on success, error otherwise. A request still held gives
    // 996.
    bool result(std::size_t& bytes, std::uint32_t& error) override {
        if (!done_) {
            error = kIoIncomplete;
            return false;
        }
        if (error_ != 0) {
            error = error_;
            return false;
        }
        bytes = bytes_;
        return true;
    }

private:
    static constexpr std::chrono::milliseconds kPollStep{10};

    // One pass at the driver. Only 997 leaves the request open for another try; any other outcome
    // is final and is recorded for result.
    std::uint32_t attempt() {
        std::size_t bytes = 0;
        std::uint32_t error = 0;
        if (simulatedDriverCall(ioctl_, input_, inputSize_, output_, outputSize_, bytes, error)) {
            done_ = true;
            bytes_ = bytes;
            return 0;
        }
        if (error == kIoPending) return kIoPending;
        done_ = true;
        error_ = error;
        return error;
    }

    std::uint32_t ioctl_ = 0;
    const void* input_ = nullptr;
    std::uint32_t inputSize_ = 0;
    void* output_ = nullptr;
    std::uint32_t outputSize_ = 0;
    bool cancelled_ = false;
    bool done_ = false;
    std::size_t bytes_ = 0;
    std::uint32_t error_ = 0;
};

// Acts as both the transport and the device behind it. The device side is inherited privately, so
// outside code sees only call, while call can still hand this object to callOverlapped.
class SimulatedControlTransport final : public ControlTransport, private OverlappedDevice {
public:
    explicit SimulatedControlTransport(ControlCallTimings timings) : timings_(timings) {}
    bool call(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output, std::size_t outputSize,
              std::size_t& bytesReturned, std::uint32_t& windowsError) override {
        return callOverlapped(*this, ioctl, input, inputSize, output, outputSize, bytesReturned, windowsError,
                              timings_);
    }

private:
    // There is no handle behind this device that could be bad, so it is valid for its whole life.
    bool valid() const override { return true; }
    std::unique_ptr<OverlappedRequest> newRequest(std::uint32_t&) override {
        return std::make_unique<SimulatedRequest>();
    }
    // The driver works on a request only inside its caller's waits, so one it kept never changes
    // after its caller has gone; the kept ones go with the transport.
    void keepUntilCompleted(std::unique_ptr<PendingControlRequest> pending) override {
        // The lock lets calls on different threads hand over their requests at the same time.
        std::lock_guard<std::mutex> guard(keptMutex_);
        kept_.push_back(std::move(pending));
    }

    ControlCallTimings timings_;
    std::mutex keptMutex_;
    // Entries are only added, never taken out, so a transport whose calls keep being held grows
    // until it is destroyed.
    std::vector<std::unique_ptr<PendingControlRequest>> kept_;
};

}  // namespace

// Each transport has its own timings and kept requests, but they all work on the same state file.
// Leases therefore outlast the transport that made them and end by release or expiry.
std::unique_ptr<ControlTransport> simulatedControlTransport(ControlCallTimings timings) {
    return std::make_unique<SimulatedControlTransport>(timings);
}

}  // namespace virtual_display::driver
