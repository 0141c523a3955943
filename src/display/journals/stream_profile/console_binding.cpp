#include "display/journals/stream_profile/console_binding.h"

#include <stdexcept>

#include "display/journals/journal_values.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr const char* kDisplayClassText = "4d36e968-e325-11ce-bfc1-08002be10318";

void require(bool valid) {
    if (!valid) throw std::runtime_error("native_stream_journal_invalid");
}

std::string luidMembers(const char* prefix, DisplayConfigLuid luid) {
    return std::string("\"") + prefix + "High\":" + journalDecimal(std::int64_t{luid.HighPart}) + ",\"" + prefix +
           "Low\":" + journalDecimal(std::uint64_t{luid.LowPart});
}

std::string stringMember(const Json& root, const char* name) {
    const Json& value = jsonMember(&root, name);
    require(value.isString());
    return std::get<std::string>(value);
}

}  // namespace

std::string consoleBindingJson(const NativeConsoleBinding& binding) {
    const auto canonical = canonicalStreamConsoleIdentity(binding);
    require(canonical.has_value());
    const NativeConsoleAdapterIdentity& a = canonical->adapter;
    std::string text = "{\"machineUuid\":" + jsonQuote(canonical->machineUuid) + ",\"model\":" + jsonQuote(canonical->model) +
                       ',' + luidMembers("adapter", a.adapterLuid) + ",\"interfacePath\":" + jsonQuote(toUtf8(a.interfacePath)) +
                       ",\"instanceId\":" + jsonQuote(toUtf8(a.instanceId)) + ",\"enumerator\":" + jsonQuote(toUtf8(a.enumerator)) +
                       ",\"hardwareIds\":[";
    for (std::size_t i = 0; i < a.hardwareIds.size(); ++i) {
        if (i != 0) text += ',';
        text += jsonQuote(toUtf8(a.hardwareIds[i]));
    }
    text += "],\"classGuid\":\"" + std::string(kDisplayClassText) + "\",\"present\":true,\"started\":true," +
            luidMembers("sourceAdapter", canonical->sourceAdapter) + ",\"source\":" +
            journalDecimal(std::uint64_t{canonical->source}) + ',' + luidMembers("targetAdapter", canonical->targetAdapter) +
            ",\"target\":" + journalDecimal(std::uint64_t{canonical->target}) + '}';
    return text;
}

NativeConsoleBinding parseConsoleBinding(const Json& value) {
    requireJournalObjectSize(value, 17);
    const Json& guid = jsonMember(&value, "classGuid");
    require(guid.isString() && std::get<std::string>(guid) == kDisplayClassText);
    for (const char* flag : {"present", "started"}) {
        const Json& v = jsonMember(&value, flag);
        require(v.isBool() && std::get<bool>(v));
    }
    NativeConsoleBinding binding;
    binding.machineUuid = stringMember(value, "machineUuid");
    binding.model = stringMember(value, "model");
    NativeConsoleAdapterIdentity& a = binding.adapter;
    a.adapterLuid.LowPart = readJournalInteger(jsonMember(&value, "adapterLow"), 0, 0xFFFFFFFFu);
    a.adapterLuid.HighPart = readJournalInt32(jsonMember(&value, "adapterHigh"));
    a.interfacePath = toWide(stringMember(value, "interfacePath"));
    a.instanceId = toWide(stringMember(value, "instanceId"));
    a.enumerator = toWide(stringMember(value, "enumerator"));
    a.classGuid = kDisplayClassGuid;
    a.present = true;
    a.started = true;
    const auto* ids = std::get_if<JsonArray>(&jsonMember(&value, "hardwareIds"));
    require(ids != nullptr && !ids->empty() && ids->size() <= 16);
    for (const Json& id : *ids) {
        require(id.isString());
        a.hardwareIds.push_back(toWide(std::get<std::string>(id)));
    }
    auto u32 = [&](const char* name) { return readJournalInteger(jsonMember(&value, name), 0, 0xFFFFFFFFu); };
    binding.sourceAdapter.LowPart = u32("sourceAdapterLow");
    binding.sourceAdapter.HighPart = readJournalInt32(jsonMember(&value, "sourceAdapterHigh"));
    binding.targetAdapter.LowPart = u32("targetAdapterLow");
    binding.targetAdapter.HighPart = readJournalInt32(jsonMember(&value, "targetAdapterHigh"));
    binding.source = u32("source");
    binding.target = u32("target");
    require(canonicalStreamConsoleIdentity(binding).has_value());
    return binding;
}

bool sameConsoleBindingIdentity(const NativeConsoleBinding& a, const NativeConsoleBinding& b) {
    const auto x = canonicalStreamConsoleIdentity(a);
    const auto y = canonicalStreamConsoleIdentity(b);
    return x && y && x->machineUuid == y->machineUuid && x->model == y->model &&
           x->adapter.interfacePath == y->adapter.interfacePath && x->adapter.instanceId == y->adapter.instanceId &&
           x->adapter.enumerator == y->adapter.enumerator && x->adapter.hardwareIds == y->adapter.hardwareIds;
}

}  // namespace host
