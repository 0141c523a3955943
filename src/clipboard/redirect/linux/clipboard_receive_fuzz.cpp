// libFuzzer target for the client's clipboard messages as the worker takes them on the simulated
// machine: offers that become pull offers and pushed transfers with their chunks, item ends,
// tree entries and commits (records: 16-bit little-endian length, JSON), after a "clipboard.ready"
// with the rich limits (first byte bit 0) or the plain ones. With the first byte's bit 1 the
// harness makes each item's bytes check out: every begin's sizes, chunk's offset and item end's
// SHA-256 are those of the chunks the script sends for it, so that mutated content (a PNG, a
// CF_HTML page) reaches the parsers behind the checks. Besides crashes, leaks and hangs
// (the window thread must settle after the last message) it checks that whatever the worker
// sends is JSON.
// Fuzz sources: clipboard_storage.cpp incoming_files.cpp clipboard_storage_folder_linux.cpp
// Fuzz sources: local_files_linux.cpp transfer_files_linux.cpp local_files.cpp receipts.cpp
// Fuzz sources: source_files.cpp source_staging.cpp transfer_files.cpp transfer_storage.cpp cf_html.cpp
// Fuzz sources: file_names.cpp html_sanitizer.cpp images.cpp file_names_linux.cpp png_codec_linux.cpp
// Fuzz sources: clipboard_open.cpp clipboard_system.cpp clipboard_testing.cpp clipboard_write.cpp
// Fuzz sources: data_object.cpp pull_waits_linux.cpp simulated_clipboard.cpp simulated_ole.cpp
// Fuzz sources: simulated_windows.cpp ole_clipboard.cpp pull_offer.cpp pull_render.cpp snapshot.cpp
// Fuzz sources: window_system.cpp change_watch.cpp clipboard_change_report.cpp clipboard_channel.cpp
// Fuzz sources: clipboard_codec.cpp clipboard_diagnostics.cpp clipboard_receive.cpp clipboard_send.cpp
// Fuzz sources: clipboard_send_chunks.cpp clipboard_worker.cpp crypto.cpp
// Fuzz sources: linux/crypto_access.cpp protected_file.cpp hresult_check.cpp linux_root.cpp
// Fuzz sources: linux/linux_root_env_testing.cpp machine_file.cpp linux_root_testing.cpp
// Fuzz sources: windows_error.cpp json.cpp text.cpp time/clocks.cpp
// Fuzz sources: durable_move.cpp temp_leftovers.cpp writer_temps.cpp
// Fuzz sources: dpapi.cpp
// A run starts the worker's window thread in a simulated machine of its own: fewer runs.
// Fuzz runs: 1/10
// Fuzz options: -max_len=20000
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "clipboard/model/system/linux/simulated_windows.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/clipboard_worker.h"
#include "foundation/platform/linux_root_testing.h"

namespace {

const std::string kRich =
    R"(,"limits":{"limitsProfile":2,"maxFiles":128,"maxFileBytes":1048576,"maxTotalBytes":4194304,"maxTextBytes":65536,)"
    R"("maxTextUnits":65536,"formatsProfile":2,"chunkBytes":46080,"maxEntries":10000,"windowUnits":32,)"
    R"("windowBytes":1048576,"pullProfile":1,"maxOffers":2})";

// A worker on a simulated machine of its own, its clock standing still.
struct Worker {
    host::ScopedLinuxRoot root;
    std::atomic<std::uint64_t> clock{1000000};
    std::unique_ptr<host::ClipboardWorker> worker;

    explicit Worker(bool rich) {
        host::clipboard::setSimulatedClock([this] { return clock.load(); });
        host::ClipboardWorkerAccess access = host::defaultClipboardWorkerAccess();
        access.tickCount = [this] { return clock.load(); };
        // What the worker sends must be JSON.
        const auto send = [](const std::string& text) {
            try {
                (void)host::parseControlJson(text);
            } catch (const std::runtime_error&) {
                std::abort();
            }
        };
        worker = std::make_unique<host::ClipboardWorker>("sess-1", send, [] { return true; }, u"", access);
        for (int i = 0; i < 2000 && worker->window() == 0 && !worker->stopped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        deliver(R"({"type":"clipboard.ready","protocol":"clipboard-v1","sessionId":"sess-1","clipboardPolicy":)"
                R"({"textToLocal":true,"filesToLocal":true,"textToRemote":true,"filesToRemote":true})" +
                (rich ? kRich : std::string()) + "}");
        for (int i = 0; i < 5000 && !worker->ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!worker->ready()) std::abort();
    }
    ~Worker() {
        worker.reset();
        host::clipboard::setSimulatedClock(nullptr);
    }
    void deliver(const std::string& json) { deliver(host::parseControlJson(json)); }
    void deliver(const host::Json& message) { worker->handleMessage(message, 1); }
};

using ItemKey = std::pair<std::string, double>;  // requestId, index

std::string textMember(const host::Json& message, const char* name) { return host::jsonString(&host::jsonMember(&message, name)); }

// The messages with each item's sizes, offsets and SHA-256 made those of the chunks sent for it.
void makeItemsCheckOut(std::vector<host::Json>& messages) {
    std::map<ItemKey, std::string> bytes;
    for (host::Json& message : messages) {
        if (!message.isObject() || textMember(message, "type") != "clipboard.chunk") continue;
        std::string& item = bytes[{textMember(message, "requestId"), host::jsonNumber(&host::jsonMember(&message, "index"), -1)}];
        host::setJsonNumber(message, "offset", static_cast<double>(item.size()));
        try {
            const std::vector<std::uint8_t> data = host::decodeClipboardBase64(textMember(message, "data"), 1 << 20);
            item.append(data.begin(), data.end());
        } catch (const std::runtime_error&) {
        }
    }
    const auto sizeOf = [&](const std::string& id, double index) {
        const auto found = bytes.find({id, index});
        return static_cast<double>(found == bytes.end() ? 0 : found->second.size());
    };
    for (host::Json& message : messages) {
        if (!message.isObject()) continue;
        const std::string type = textMember(message, "type");
        const std::string id = textMember(message, "requestId");
        if (type == "clipboard.begin") {
            auto& members = std::get<host::JsonObject>(message);
            const auto items = members.find("items");
            if (items == members.end() || !items->second.isArray()) {
                host::setJsonNumber(message, "size", sizeOf(id, 0));
                continue;
            }
            auto& elements = std::get<host::JsonArray>(items->second);
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (elements[i].isObject()) host::setJsonNumber(elements[i], "size", sizeOf(id, static_cast<double>(i)));
            }
        } else if (type == "clipboard.item.end") {
            const auto found = bytes.find({id, host::jsonNumber(&host::jsonMember(&message, "index"), -1)});
            host::setJsonString(message, "sha256", host::sha256Hex(found == bytes.end() ? std::string() : found->second));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> script(data + 1, size - 1);
    // The relay passes on JSON only.
    std::vector<host::Json> messages;
    std::size_t at = 0;
    while (at + 2 <= script.size()) {
        const std::size_t length = std::min<std::size_t>(script[at] | (script[at + 1] << 8), script.size() - at - 2);
        const std::string text(reinterpret_cast<const char*>(script.data() + at + 2), length);
        at += 2 + length;
        try {
            messages.emplace_back(host::parseControlJson(text));
        } catch (const std::runtime_error&) {
        }
    }
    if ((data[0] & 2) != 0) makeItemsCheckOut(messages);
    Worker h((data[0] & 1) != 0);
    for (const host::Json& message : messages) {
        try {
            h.deliver(message);
        } catch (const std::runtime_error&) {
        }
    }
    if (!host::clipboard::waitForSimulatedQuiet(1, 10000)) std::abort();
    return 0;
}
