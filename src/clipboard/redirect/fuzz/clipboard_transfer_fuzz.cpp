// libFuzzer target for the pieces of a clipboard transfer that read what the other side or the
// disk hands over; the worker's message handlers themselves run on its window thread, so the
// checks they call are fuzzed here. The first byte chooses:
//   0  the client's answers to chunks and item ends (records: 16-bit little-endian length, JSON)
//      against a send window the input fills: an accepted answer frees a prefix of what was sent,
//      a refused one leaves the window as it was;
//   1  a transfer receipt read back from storage: every file of an accepted one lies in the
//      transfer directory under a safe name;
//   2  a relative path from the channel (UTF-16LE after two limit bytes): an accepted path is the
//      same path with "\" separators, within the limits, of safe names only;
//   3  a number of a transfer message (JSON) against the bounds the handlers use;
//   4  a text of the client's clipboard channel as the relay reads it: read strictly, or for a
//      transfer's messages that name files keeping lone surrogate escapes, the text then rewritten
//      to carry them as bytes, never longer, and read strictly as the relay read it.
// Fuzz sources: clipboard_send_chunks.cpp receipts.cpp file_names.cpp transfer_files.cpp
// Fuzz sources: clipboard_relay.cpp
// Fuzz sources: json.cpp text.cpp transfer_files_linux.cpp file_names_linux.cpp
// Fuzz sources: durable_move.cpp
// Fuzz sources: dpapi.cpp
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "clipboard/model/formats/file_names.h"
#include "clipboard/model/files/receipts.h"
#include "clipboard/redirect/clipboard_chunks.h"
#include "clipboard/redirect/clipboard_relay.h"
#include "foundation/text/json.h"

namespace {

using namespace host;
namespace cb = host::clipboard;

std::optional<Json> parse(std::span<const std::uint8_t> bytes) {
    try {
        return parseControlJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

void acknowledgements(std::span<const std::uint8_t> script) {
    struct Unit {
        std::uint64_t bytes;
    };
    SendWindow window(8, 65536);
    std::deque<Unit> sent;  // what the window should still hold, oldest first
    std::uint64_t index = 0, offset = 0;
    const auto total = [&] {
        return std::accumulate(sent.begin(), sent.end(), std::uint64_t{0}, [](std::uint64_t a, const Unit& u) { return a + u.bytes; });
    };
    std::size_t at = 0;
    while (at + 2 <= script.size()) {
        const std::size_t length = std::min<std::size_t>(script[at] | (script[at + 1] << 8), script.size() - at - 2);
        const std::span<const std::uint8_t> bytes = script.subspan(at + 2, length);
        at += 2 + length;
        // A short record sends: a chunk of that many bytes, or with none an item end.
        if (length <= 1) {
            if (length == 1 && window.roomForChunk(bytes[0] * 16u)) {
                offset += bytes[0] * 16u;
                window.addChunk(index, offset, bytes[0] * 16u);
                sent.push_back({bytes[0] * 16u});
            } else if (length == 0 && window.roomForItemEnd()) {
                window.addItemEnd(index);
                sent.push_back({0});
                ++index;
                offset = 0;
            }
            continue;
        }
        const auto answer = parse(bytes);
        if (!answer) continue;
        const std::size_t units = window.units();
        try {
            applyTransferAck(window, "req-1", *answer);
        } catch (const std::runtime_error&) {
            if (window.units() != units || window.outstandingBytes() != total()) std::abort();
            continue;
        }
        if (window.units() >= units) std::abort();
        while (sent.size() > window.units()) sent.pop_front();
        if (window.outstandingBytes() != total()) std::abort();
    }
}

void receipt(std::span<const std::uint8_t> bytes) {
    const std::u16string directory = u"C:\\ProgramData\\Zorvane\\Clipboard\\transfer-1";
    cb::TransferReceipt r;
    try {
        r = cb::parseReceiptBytes(bytes, directory);
    } catch (const std::runtime_error&) {
        return;
    }
    if (r.completedAt == 0) std::abort();
    for (const std::u16string& file : r.files) {
        if (file.size() <= directory.size() + 1 || file.compare(0, directory.size(), directory) != 0 ||
            !cb::isSafeFileName(std::u16string_view(file).substr(directory.size() + 1)))
            std::abort();
    }
    for (const cb::TreeEntry& entry : r.entries)
        if (entry.path.empty() || entry.path.size() > 1024) std::abort();
}

void relativePath(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) return;
    const std::uint64_t maxLength = bytes[0] * 5u;
    const std::uint64_t maxDepth = bytes[1] % 40;
    std::u16string path;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) path += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    std::u16string local;
    try {
        local = cb::windowsRelativePath(path, maxLength, maxDepth);
    } catch (const std::runtime_error&) {
        return;
    }
    if (local.size() != path.size() || local.size() > maxLength) std::abort();
    std::uint64_t depth = 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= local.size(); ++i) {
        if (i < local.size() && local[i] != u'\\') {
            if (path[i] != local[i]) std::abort();
            continue;
        }
        if (i < local.size() && path[i] != u'/') std::abort();
        if (!cb::isSafeFileName(std::u16string_view(local).substr(start, i - start))) std::abort();
        if (i < local.size()) ++depth;
        start = i + 1;
    }
    if (depth > maxDepth) std::abort();
}

void number(std::span<const std::uint8_t> bytes) {
    const auto value = parse(bytes);
    if (!value) return;
    for (std::uint64_t maximum : {std::uint64_t{39}, std::uint64_t{65535}, std::uint64_t{536870912},
                                  std::uint64_t{9007199254740991}}) {
        try {
            const std::uint64_t n = requireClipboardUnsigned(*value, maximum);
            if (n > maximum || static_cast<double>(n) != std::get<double>(*value)) std::abort();
        } catch (const std::runtime_error&) {
        }
    }
}

void clientText(std::span<const std::uint8_t> bytes) {
    const std::string received(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string text = received;
    Json parsed;
    try {
        parsed = parseClientClipboardText(text);
    } catch (const std::runtime_error&) {
        if (text != received) std::abort();  // a refused text is left as it came
        return;
    }
    if (text.size() > received.size()) std::abort();
    if (text != received) {
        const std::string type = jsonString(&jsonMember(&parsed, "type"));
        if (type != "clipboard.begin" && type != "clipboard.entries" && type != "clipboard.offer") std::abort();
    }
    if (!(parseControlJson(text) == parsed)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: acknowledgements(rest); break;
        case 1: receipt(rest); break;
        case 2: relativePath(rest); break;
        case 3: number(rest); break;
        default: clientText(rest); break;
    }
    return 0;
}
