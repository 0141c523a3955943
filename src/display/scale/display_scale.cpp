#include "display/scale/display_scale.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr std::int32_t kSteps = static_cast<std::int32_t>(std::size(kDisplayScalePercents));

std::optional<std::int32_t> percentIndex(std::int32_t percent) {
    const auto* end = std::end(kDisplayScalePercents);
    const auto* at = std::find(std::begin(kDisplayScalePercents), end, percent);
    if (at == end) return std::nullopt;
    return static_cast<std::int32_t>(at - std::begin(kDisplayScalePercents));
}

std::int32_t percentOf(std::int32_t step, const DisplayScaleRange& range) {
    return kDisplayScalePercents[step - range.minimum];
}

DisplayScaleResult failed(std::uint32_t code, std::int32_t scale = 0, std::int32_t maximum = 0) {
    return {false, scale, maximum, code};
}

std::optional<DisplayScaleTarget> usableTarget(const DisplayScaleAccess& access, const std::u16string& name) {
    if (!access.findTarget) return std::nullopt;
    auto target = access.findTarget(name);
    if (target && target->monitorDevicePath.empty()) return std::nullopt;
    return target;
}

std::optional<DisplayScaleRange> usableRange(const DisplayScaleAccess& access, const DisplayScaleTarget& target) {
    if (!access.readRange) return std::nullopt;
    auto range = access.readRange(target);
    if (!range || !usableDisplayScaleRange(*range)) return std::nullopt;
    return range;
}

bool written(const DisplayScaleAccess& access, const DisplayScaleTarget& target, std::int32_t step) {
    return access.writeScale && access.writeScale(target, step);
}

}  // namespace

bool usableDisplayScaleRange(const DisplayScaleRange& r) {
    return r.minimum <= 0 && r.maximum >= 0 && -r.minimum <= kSteps - 1 &&
           std::int64_t{r.maximum} - r.minimum <= kSteps - 1 && r.current >= r.minimum && r.current <= r.maximum;
}

std::vector<SavedDisplayScale> DisplayScaleStore::savedScales() const {
    if (!access.readState) return {};
    const auto text = access.readState();
    return text ? parseNameValueLines(*text) : std::vector<SavedDisplayScale>{};
}

std::optional<SavedDisplayScale> DisplayScaleStore::savedScaleFor(const std::u16string& path) const {
    for (const SavedDisplayScale& s : savedScales())
        if (s.name == path) return s;
    return std::nullopt;
}

bool DisplayScaleStore::savePrevious(const SavedDisplayScale& entry) const {
    std::vector<SavedDisplayScale> list = savedScales();
    std::erase_if(list, [&](const SavedDisplayScale& s) { return s.name == entry.name; });
    list.insert(list.begin(), entry);
    if (list.size() > kDisplayScaleEntriesMax) list.resize(kDisplayScaleEntriesMax);
    if (!access.writeState) return false;
    try {
        return access.writeState(formatNameValueLines(list));
    } catch (const std::exception&) {
        return false;
    }
}

void DisplayScaleStore::removeTarget(const std::u16string& path) const {
    std::vector<SavedDisplayScale> list = savedScales();
    if (std::erase_if(list, [&](const SavedDisplayScale& s) { return s.name == path; }) == 0 || !access.writeState)
        return;
    try {
        access.writeState(formatNameValueLines(list));
    } catch (const std::exception&) {
    }
}

DisplayScaleResult DisplayScaleStore::applyScale(std::int32_t percent) {
    const auto index = percentIndex(percent);
    const auto target = usableTarget(access, displayName);
    if (!target) return failed(1);
    const std::u16string& path = target->monitorDevicePath;
    if (previous && previous->name != path) previous.reset();
    // A leftover of an earlier session, not the present scale, is what must come back.
    if (!previous) previous = savedScaleFor(path);
    const auto range = usableRange(access, *target);
    if (!range || !index) return failed(2);
    const std::int32_t maximumPercent = percentOf(range->maximum, *range);
    const std::int32_t step = std::min(range->minimum + *index, range->maximum);
    if (range->current == step) return {true, percentOf(step, *range), maximumPercent, 0};
    if (!previous) {
        const SavedDisplayScale held{path, range->current};
        if (!savePrevious(held)) return failed(4, percentOf(range->current, *range), maximumPercent);
        previous = held;
    }
    if (!written(access, *target, step)) return failed(3, percentOf(range->current, *range), maximumPercent);
    const auto after = usableRange(access, *target);
    if (!after) return failed(2, 0, maximumPercent);
    const bool ok = after->current == step;
    return {ok, percentOf(after->current, *after), percentOf(after->maximum, *after), ok ? 0u : 3u};
}

std::optional<DisplayScaleResult> DisplayScaleStore::displayScaleRangeFor(const std::u16string& name) {
    displayName = name;
    if (!name.empty() && !restoreChecked && !previous) {
        const auto list = savedScales();
        if (list.empty()) {
            restoreChecked = true;
        } else if (const auto target = usableTarget(access, name)) {
            restoreChecked = true;
            if (const auto entry = savedScaleFor(target->monitorDevicePath)) {
                if (supported && requested)
                    previous = entry;
                else if (written(access, *target, entry->scale))
                    removeTarget(entry->name);
            }
        }
    }
    if (name.empty()) return supported ? std::optional(failed(5)) : std::nullopt;
    if (!supported) return std::nullopt;
    if (requested) return applyScale(*requested);
    const auto target = usableTarget(access, name);
    if (!target) return failed(1);
    const auto range = usableRange(access, *target);
    if (!range) return failed(2);
    return DisplayScaleResult{true, percentOf(range->current, *range), percentOf(range->maximum, *range), 0};
}

std::optional<DisplayScaleResult> DisplayScaleStore::requestScale(std::int32_t percent) {
    if (!initialised || !supported || !percentIndex(percent)) return std::nullopt;
    requested = percent;
    if (displayName.empty()) return failed(5);
    return applyScale(percent);
}

bool DisplayScaleStore::restorePrevious() {
    if (!previous) return true;
    const auto target = usableTarget(access, displayName);
    if (!target || target->monitorDevicePath != previous->name || !written(access, *target, previous->scale))
        return false;
    removeTarget(previous->name);
    previous.reset();
    return true;
}

void DisplayScaleStore::restoreSavedScales(const std::vector<std::u16string>& names) const {
    for (const std::u16string& name : names) {
        if (name.empty()) continue;
        const auto target = usableTarget(access, name);
        if (!target) continue;
        const auto entry = savedScaleFor(target->monitorDevicePath);
        if (entry && written(access, *target, entry->scale)) removeTarget(entry->name);
    }
}

std::optional<DisplayScaleResult> DisplayScaleStore::selectDisplayFromMessage(const Json& start) {
    if (!initialised) {
        initialised = true;
        supported = offersDisplayScale(start);
        if (supported) requested = requestedDisplayScale(start);
    }
    return displayScaleRangeFor(toWide(jsonString(&jsonMember(&start, "displayDeviceName"))));
}

std::optional<std::int32_t> parseDisplayScalePercent(const Json& value) {
    if (!value.isNumber()) return std::nullopt;
    const double d = std::get<Json::kNumber>(value);
    if (!std::isfinite(d) || std::floor(d) != d || d < 100 || d > 500) return std::nullopt;
    const auto percent = static_cast<std::int32_t>(d);
    if (!percentIndex(percent)) return std::nullopt;
    return percent;
}

std::optional<std::int32_t> parseDisplayScaleMessage(const Json& message) {
    if (!message.isObject() || jsonString(&jsonMember(&message, "type")) != "display.scale") return std::nullopt;
    return parseDisplayScalePercent(jsonMember(&message, "scale"));
}

bool offersDisplayScale(const Json& start) {
    const Json& v = jsonMember(&start, "displayScaleProtocol");
    return v.isString() && std::get<Json::kString>(v) == "display-scale-v1";
}

bool offersDisplayScaleOutputs(const Json& start) {
    const Json& v = jsonMember(&start, "displayScaleOutputsProtocol");
    return offersDisplayScale(start) && v.isString() && std::get<Json::kString>(v) == "display-scale-outputs-v1";
}

std::optional<std::int32_t> requestedDisplayScale(const Json& start) {
    if (!offersDisplayScale(start)) return std::nullopt;
    return parseDisplayScalePercent(jsonMember(&start, "displayScale"));
}

std::optional<DisplayScaleOutputResults> DisplayScaleOutputs::selectOutputs(
    const Json& start, const std::vector<DisplayScaleTrackOutput>& outputs) {
    if (!initialised) {
        initialised = true;
        supported = offersDisplayScaleOutputs(start);
        if (supported) {
            requested = requestedDisplayScale(start);
        } else {
            std::vector<std::u16string> names;
            for (const auto& o : outputs) names.push_back(o.displayDeviceName);
            DisplayScaleStore(access).restoreSavedScales(names);
        }
    }
    if (!supported || outputs.empty()) return std::nullopt;
    while (stores.size() < outputs.size()) stores.emplace_back(access);
    outputIds.clear();
    DisplayScaleOutputResults results;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        outputIds.push_back(outputs[i].id);
        DisplayScaleStore& store = stores[i];
        store.initialised = store.supported = true;
        store.requested = requested;
        results.emplace_back(outputs[i].id, store.displayScaleRangeFor(outputs[i].displayDeviceName).value_or(failed(5)));
    }
    return results;
}

std::optional<DisplayScaleOutputResults> DisplayScaleOutputs::requestScale(std::int32_t percent) {
    if (!initialised || !supported || outputIds.empty() || !percentIndex(percent)) return std::nullopt;
    requested = percent;
    DisplayScaleOutputResults results;
    for (std::size_t i = 0; i < outputIds.size(); ++i)
        results.emplace_back(outputIds[i], stores[i].requestScale(percent).value_or(failed(5)));
    return results;
}

bool DisplayScaleOutputs::restorePrevious() {
    bool all = true;
    for (DisplayScaleStore& store : stores)
        if (store.previous && !store.restorePrevious()) all = false;
    return all;
}

namespace {

std::string resultMembers(const DisplayScaleResult& r) {
    return std::string(R"("ok":)") + (r.ok ? "true" : "false") + R"(,"scale":)" + std::to_string(r.scale) +
           R"(,"maximum":)" + std::to_string(r.maximum) + R"(,"code":)" + std::to_string(r.code);
}

}  // namespace

std::string displayScaleAppliedJson(const std::string& sessionId, const DisplayScaleResult& result) {
    return R"({"type":"display.scale.applied","sessionId":)" + jsonQuote(sessionId) +
           R"(,"protocol":"display-scale-v1",)" + resultMembers(result) + "}";
}

std::string displayScaleOutputsJson(const std::string& sessionId, const DisplayScaleOutputResults& results) {
    DisplayScaleResult summary{!results.empty(), results.empty() ? 0 : results.front().second.scale, 0,
                               results.empty() ? 5u : 0u};
    for (const auto& [id, r] : results) {
        summary.maximum = std::max(summary.maximum, r.maximum);
        if (!r.ok && summary.ok) summary.code = r.code;
        summary.ok = summary.ok && r.ok;
    }
    std::string out = displayScaleAppliedJson(sessionId, summary);
    out.pop_back();
    out += R"(,"outputs":[)";
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (i) out += ',';
        out += R"({"id":)" + jsonQuote(results[i].first) + "," + resultMembers(results[i].second) + "}";
    }
    return out + "]}";
}

}  // namespace host
