#include "display/journals/runtime_record.h"

#include <stdexcept>

#include "display/topology/readiness/display_readiness.h"
#include "display/journals/journal_values.h"
#include "foundation/text/json.h"

namespace host {
namespace {

constexpr const char* kProvider = "libvirtualdisplay-1.6.4";

void require(bool valid) {
    if (!valid) throw std::runtime_error("native_display_journal_invalid");
}

bool knownPhase(const std::string& phase) {
    return phase == "stable" || phase == "stopped" || phase == "starting" || phase == "changing" ||
           phase == "recovery";
}

}  // namespace

NativeDisplayRuntimeRecord parseNativeDisplayRuntime(std::string_view text) {
    require(!text.empty() && text.size() <= kNativeRuntimeCap);
    const Json root = parseControlJson(text);
    NativeDisplayRuntimeRecord record;
    record.deviceInstanceId = jsonString(&jsonMember(&root, "deviceInstanceId"));
    record.phase = jsonString(&jsonMember(&root, "phase"));
    const double generation = jsonNumber(&jsonMember(&root, "generation"), 0);
    const double schema = jsonNumber(&jsonMember(&root, "schema"), 0);
    const Json& outputs = jsonMember(&root, "outputs");
    if (schema == 2) {
        const Json& digest = jsonMember(&root, "baselineSha256");
        require(digest.isString());
        record.baselineSha256 = std::get<std::string>(digest);
    }
    const auto* object = std::get_if<JsonObject>(&root);
    require(object != nullptr &&
            ((object->size() == 6 && schema == 1) || (object->size() == 7 && schema == 2)));
    require(jsonMember(&root, "provider").isString() && jsonString(&jsonMember(&root, "provider")) == kProvider);
    require(isRootDisplayInstanceId(record.deviceInstanceId));
    require(isWholeNumberInRange(generation, 1, 4294967295.0));
    record.generation = static_cast<std::uint32_t>(generation);
    const auto* list = std::get_if<JsonArray>(&outputs);
    require(list != nullptr && !list->empty() && list->size() <= 2);
    require(knownPhase(record.phase));
    require(record.baselineSha256.empty() ||
            (isSha256Hex(record.baselineSha256) && record.phase != "stable" && record.phase != "stopped"));
    for (std::size_t i = 0; i < list->size(); ++i) {
        const Json& output = (*list)[i];
        const auto* members = std::get_if<JsonObject>(&output);
        require(members != nullptr && members->size() == 3);
        const Json& id = jsonMember(&output, "id");
        require(id.isString() && std::get<std::string>(id) == std::to_string(i));
        const double width = jsonNumber(&jsonMember(&output, "width"), 0);
        const double height = jsonNumber(&jsonMember(&output, "height"), 0);
        require(isWholeNumberInRange(width, 320, 536870911) && isWholeNumberInRange(height, 180, 536870911));
        require(validDisplaySize(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)));
        record.outputs.push_back(
            {std::to_string(i), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
    }
    return record;
}

std::string nativeDisplayRuntimeJson(const NativeDisplayRuntimeRecord& record) {
    std::string text = "{\"schema\":2,\"provider\":\"";
    text += kProvider;
    text += "\",\"deviceInstanceId\":" + jsonQuote(record.deviceInstanceId);
    text += ",\"generation\":" + journalDecimal(std::uint64_t{record.generation});
    text += ",\"phase\":" + jsonQuote(record.phase);
    text += ",\"baselineSha256\":" + jsonQuote(record.baselineSha256);
    text += ",\"outputs\":[";
    for (std::size_t i = 0; i < record.outputs.size(); ++i) {
        const NativeRuntimeOutput& output = record.outputs[i];
        if (i != 0) text += ',';
        text += "{\"id\":" + jsonQuote(output.id) + ",\"width\":" + journalDecimal(std::uint64_t{output.width}) +
                ",\"height\":" + journalDecimal(std::uint64_t{output.height}) + '}';
    }
    text += "]}";
    try {
        require(parseNativeDisplayRuntime(text) == record);
    } catch (const std::exception&) {
        throw std::runtime_error("native_display_journal_invalid");
    }
    return text;
}

}  // namespace host
