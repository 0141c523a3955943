/*
 * Splits the work between two threads: the reader hands responses straight to the backend and
 * queues control texts, which run() takes in order. Handlers keep shares_ and letters_ in step
 * under mountsMutex_, and events and backend requests both leave through writeFrame. Both run()
 * and the destructor call failAll on the backend before they unmount shares or join the reader.
 */
#include "drive/fs/fs_helper.h"

#include <exception>
#include <utility>

#include "drive/drive_names.h"
#include "foundation/text/json.h"
#include "foundation/text/json_members.h"
#include "foundation/text/text.h"
#include "foundation/platform/thread_start.h"

namespace host::drive::fs {

namespace {

// Accepts 1 to 32 ASCII letters, digits, underscores or hyphens: "s1" passes, "s.1" does not.
bool isShareIdText(const std::string& text) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// Only the token is quoted, so error must be a literal that needs no JSON escaping. The status is
// written in decimal: 0xC00000BB becomes 3221225659.
std::string failedEvent(const std::string& token, const char* error, std::uint32_t status) {
    return "{\"type\":\"failed\",\"token\":" + jsonQuote(token) + ",\"error\":\"" + error +
           "\",\"status\":" + std::to_string(status) + "}";
}

// Closing is set first so that callbacks still running during the unmount already answer "gone".
// Null is accepted, which covers an empty map slot and a mount whose file system was never
// created.
void release(std::unique_ptr<MountedFs>& fs) {
    if (!fs) return;
    fs->setClosing();
    fs->unmount();
    fs.reset();
}

}  // namespace

// Backend requests go through writeFrame and its mutex, so they cannot interleave with events on
// the pipe. The lambda captures this, which holds because a Helper can be neither copied nor
// moved.
Helper::Helper(Services services, Transport transport)
    : services_(std::move(services)),
      transport_(std::move(transport)),
      backend_([this](const std::vector<std::uint8_t>& bytes) { return writeFrame(bytes); }) {}

Helper::~Helper() {
    backend_.failAll();
    if (reader_.joinable()) reader_.join();
    unmountAll();
}

int Helper::run() {
    if (!services_.fileSystemAvailable) {
        sendEvent("{\"type\":\"unavailable\",\"error\":\"winfsp_missing\"}");
        return 3;
    }
    // Runs before the reader starts, so a label written by a mount of this run cannot be swept.
    if (services_.labels.sweepStale) services_.labels.sweepStale();
    sendEvent("{\"type\":\"ready\"}");
    reader_ = startThread(ThreadRole::fsHelperInput, [this] { readLoop(); });
    for (;;) {
        std::unique_lock lock(queueMutex_);
        // End of input does not drop queued messages: the loop leaves only when the queue is empty
        // or a stop is handled.
        queueChanged_.wait(lock, [&] { return !controlQueue_.empty() || inputClosed_; });
        if (controlQueue_.empty()) break;
        std::string text = std::move(controlQueue_.front());
        controlQueue_.pop_front();
        // Handlers run unlocked, so the reader can keep queueing messages and delivering responses
        // while a mount is in progress.
        lock.unlock();
        if (!handleControl(text)) break;
    }
    backend_.failAll();
    unmountAll();
    // The reader leaves only at the end of input or at a frame it does not accept, so after a stop
    // this waits for that.
    reader_.join();
    return 0;
}

void Helper::readLoop() {
    wire::Frame frame;
    while (wire::readFrame(transport_.read, frame)) {
        if (frame.kind == wire::kResponse) {
            backend_.deliverResponse(frame);
        } else if (frame.kind == wire::kControl) {
            {
                std::lock_guard lock(queueMutex_);
                controlQueue_.push_back(frame.text);
            }
            queueChanged_.notify_all();
        } else {
            break;
        }
    }
    // No response can arrive from here on. The backend is told before the main loop is, since a
    // handler there may still be busy.
    backend_.failAll();
    {
        std::lock_guard lock(queueMutex_);
        // Changed under the queue's mutex so that the waiting loop cannot test the flag, miss the
        // notification and sleep on.
        inputClosed_ = true;
    }
    queueChanged_.notify_all();
}

bool Helper::handleControl(const std::string& text) {
    Json message;
    try {
        message = parseControlJson(text);
    } catch (const std::exception&) {
        return true;
    }
    const std::string type = jsonString(&jsonMember(&message, "type"));
    const std::string token = jsonString(&jsonMember(&message, "token"));
    if (type == "stop") return false;
    if (type == "mount") {
        mount(message, token);
    } else if (type == "open") {
        open(message, token);
    } else if (type == "readOnly") {
        std::lock_guard lock(mountsMutex_);
        auto found = shares_.find(token);
        if (found != shares_.end()) {
            const Json& value = jsonMember(&message, "value");
            found->second->setReadOnly(value.isBool() && std::get<Json::kBool>(value));
        }
    } else if (type == "unmount") {
        // The entry leaves both maps under the lock, but the unmount itself runs after the lock is
        // dropped.
        std::unique_ptr<MountedFs> taken;
        {
            std::lock_guard lock(mountsMutex_);
            auto found = shares_.find(token);
            if (found != shares_.end()) {
                taken = std::move(found->second);
                shares_.erase(found);
                letters_.erase(token);
            }
        }
        release(taken);
        if (services_.labels.remove) services_.labels.remove(token);
        // Sent for an unknown token too, so a repeated unmount is still answered.
        sendEvent("{\"type\":\"unmounted\",\"token\":" + jsonQuote(token) + "}");
    }
    return true;
}

void Helper::mount(const Json& message, const std::string& token) {
    const Json& id = jsonMember(&message, "id");
    const Json& label = jsonMember(&message, "label");
    const Json& readOnly = jsonMember(&message, "readOnly");
    if (!isShareToken(token) || !id.isString() || !isShareIdText(std::get<Json::kString>(id)) || !label.isString() ||
        !isValidFileName(std::get<Json::kString>(label), 72) || !readOnly.isBool())
        return sendEvent(failedEvent(token, "drive_map_failed", 0));
    MountOptions options;
    options.share = std::get<Json::kString>(id);
    options.token = token;
    options.label = toWide(std::get<Json::kString>(label));
    options.readOnly = std::get<Json::kBool>(readOnly);
    options.userSid = services_.userSid;
    // Kept as a copy because options is moved into the factory before the label is written.
    const std::u16string labelText = options.label;
    // A build without the file system refuses the mount; the service falls back to WebClient.
    std::unique_ptr<MountedFs> fs = services_.makeFs ? services_.makeFs(backend_, std::move(options)) : nullptr;
    if (services_.labels.write) services_.labels.write(token, labelText);
    std::u16string letter;
    const std::uint32_t status = fs ? fs->mount(letter) : 0xC00000BBu;
    // A status with its top bit set is negative as a signed number and means failure, so
    // 0xC000000E fails and 0 passes. Success without a letter also counts as a failure and is
    // reported with status 0.
    if (static_cast<std::int32_t>(status) >= 0 && !letter.empty()) {
        {
            std::lock_guard lock(mountsMutex_);
            // A first mount creates a null slot here, which release accepts. For a repeated token
            // the new file system is already mounted when the old one is taken down.
            auto& slot = shares_[token];
            release(slot);  // a second mount of the same token replaces the first
            slot = std::move(fs);
            letters_[token] = letter;
        }
        sendEvent("{\"type\":\"mounted\",\"token\":" + jsonQuote(token) + ",\"letter\":" + jsonQuote(toUtf8(letter)) +
                  "}");
        return;
    }
    release(fs);
    if (services_.labels.remove) services_.labels.remove(token);
    sendEvent(failedEvent(token, status == kStatusNoDriveLetter ? "drive_letter_unavailable" : "drive_map_failed",
                          static_cast<std::int32_t>(status) >= 0 ? 0 : status));
}

void Helper::open(const Json& message, const std::string& token) {
    const auto* members = std::get_if<Json::kObject>(&message);
    const Json& id = jsonMember(&message, "id");
    // Exactly type, token and id are allowed, and the range makes the later cast of id to 32 bits
    // exact. A message that fails here gets no event.
    if (members == nullptr || members->size() != 3 || !isShareToken(token) ||
        !isJsonIntegerInRange(id, 1, 4294967295.0))
        return;
    std::u16string root;
    std::u16string volume;
    {
        std::lock_guard lock(mountsMutex_);
        auto share = shares_.find(token);
        auto letter = letters_.find(token);
        if (share != shares_.end() && letter != letters_.end()) {
            root = letter->second + u":\\";
            volume = share->second->volumeName();
        }
    }
    std::string error = "drive_share_unknown";
    if (!root.empty()) {
        try {
            // The folder opens only if the root maps to the volume this share reports, so a letter
            // that now belongs to another volume is refused. Without a checkRoot nothing is
            // opened.
            if (services_.checkRoot && services_.checkRoot(root, volume))
                error = services_.openFolder ? services_.openFolder(root) : "drive_open_unavailable";
            else
                error = "drive_open_unavailable";
        } catch (const std::exception&) {
            error = "drive_open_unknown";
        }
    }
    sendEvent("{\"type\":\"opened\",\"id\":" + std::to_string(static_cast<std::uint32_t>(std::get<Json::kNumber>(id))) +
              ",\"token\":" + jsonQuote(token) + ",\"error\":" + jsonQuote(error) + "}");
}

void Helper::sendEvent(const std::string& text) { writeFrame(wire::encodeFrame(wire::controlFrame(text))); }

bool Helper::writeFrame(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(writeMutex_);
    return transport_.write && transport_.write(bytes);
}

void Helper::unmountAll() {
    // Emptying the maps first lets the releases run unlocked and makes a second call, such as the
    // destructor's after run(), find nothing to do.
    std::map<std::string, std::unique_ptr<MountedFs>> taken;
    {
        std::lock_guard lock(mountsMutex_);
        taken.swap(shares_);
        letters_.clear();
    }
    for (auto& [token, fs] : taken) {
        release(fs);
        if (services_.labels.remove) services_.labels.remove(token);
    }
}

}  // namespace host::drive::fs
