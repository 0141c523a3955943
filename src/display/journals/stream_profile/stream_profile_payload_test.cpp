#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "display/journals/journal_testing.h"
#include "display/journals/stream_profile/stream_profile_payload.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"
#include "foundation/text/json.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::errorText;
using testing::kVirtualAdapter;
using testing::ownedTarget;

const DisplayV2Console kConsole{{0x1001, 0}, {0x1001, 0}, 0, 0};

// The QEMU console at the origin, a physical monitor left of it, owned output "0" right of it.
NativeCcdData consoleTopology() {
    return CcdBuilder{}.foreign(1, 0, 0, 1024, 768).foreign(2, -1280, 0, 1280, 1024)
        .active(kVirtualAdapter, 0, 0, 1024, 0, 1920, 1080).data;
}

const std::vector<NativeDisplayTarget> kOne{ownedTarget(0, 1920, 1080)};

TEST(StreamProfilePayloadTest, CanonicalTextRebuildsTheSameLayout) {
    const NativeStreamProfilePayload payload = streamProfileLayoutSuppressingConsole(consoleTopology(), kOne, kConsole);
    const std::string text = streamProfilePayloadJson(payload);
    EXPECT_TRUE(text.starts_with(
              R"({"schema":1,"targets":[{"id":"0","adapterHigh":0,"adapterLow":8192,"target":0,"width":1920,"height":1080}])")) << text;
    EXPECT_NE(text.find(R"(,"suppressedConsole":{"sourceAdapterHigh":0,"sourceAdapterLow":4097,"source":0,"targetAdapterHigh":0,"targetAdapterLow":4097,"target":0}})"),
              std::string::npos);
    const NativeStreamProfilePayload parsed = parseStreamProfilePayload(parseControlJson(text));
    EXPECT_EQ(parsed.topology, payload.topology);
    EXPECT_EQ(parsed.layout, payload.layout);
    EXPECT_EQ(streamProfilePayloadJson(parsed), text);

    const NativeStreamProfilePayload plain = streamProfileLayout(consoleTopology(), kOne);
    const std::string plainText = streamProfilePayloadJson(plain);
    EXPECT_TRUE(plainText.ends_with(R"(]],"suppressedConsole":null})")) << plainText;
    EXPECT_EQ(parseStreamProfilePayload(parseControlJson(plainText)).layout.paths.size(), 3u);
}

TEST(StreamProfilePayloadTest, PathAndTargetRulesTable) {
    const std::string text = streamProfilePayloadJson(streamProfileLayoutSuppressingConsole(consoleTopology(), kOne, kConsole));
    auto path0 = [](Json& root) -> JsonArray& {
        return std::get<JsonArray>(std::get<JsonArray>(std::get<JsonObject>(root).at("paths"))[0]);
    };
    auto target0 = [](Json& root) -> JsonObject& {
        return std::get<JsonObject>(std::get<JsonArray>(std::get<JsonObject>(root).at("targets"))[0]);
    };
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"35 entries", [&](Json& r) { path0(r).insert(path0(r).begin() + 30, Json("0")); }, "native_stream_profile_payload_invalid"},
        {"47 entries without an image", [&](Json& r) { path0(r).insert(path0(r).begin() + 31, 13, Json("1")); },
         "native_stream_profile_payload_invalid"},
        {"number entry", [&](Json& r) { path0(r)[2] = Json(0.0); }, "native_baseline_invalid"},
        {"leading zero", [&](Json& r) { path0(r)[14] = Json("01024"); }, "native_baseline_invalid"},
        {"scaling 6", [&](Json& r) { path0(r)[10] = Json("6"); }, "native_stream_profile_payload_invalid"},
        {"scaling 129", [&](Json& r) { path0(r)[10] = Json("129"); }, "native_baseline_invalid"},
        {"scaling 128", [&](Json& r) { path0(r)[10] = Json("128"); }, ""},
        {"repeated target", [&](Json& r) {
             auto& paths = std::get<JsonArray>(std::get<JsonObject>(r).at("paths"));
             paths.push_back(paths[0]);
         }, "native_stream_profile_payload_invalid"},
        {"width 319", [&](Json& r) { target0(r)["width"] = Json(319.0); }, "native_stream_profile_payload_invalid"},
        {"height 179", [&](Json& r) { target0(r)["height"] = Json(179.0); }, "native_stream_profile_payload_invalid"},
        {"three targets", [&](Json& r) {
             auto& targets = std::get<JsonArray>(std::get<JsonObject>(r).at("targets"));
             targets.push_back(targets[0]);
             targets.push_back(targets[0]);
         }, "native_stream_profile_payload_invalid"},
        {"fifth member", [&](Json& r) { std::get<JsonObject>(r)["extra"] = Json(nullptr); }, "native_stream_profile_payload_invalid"},
        {"console on the owned target", [&](Json& r) {
             std::get<JsonObject>(std::get<JsonObject>(r).at("suppressedConsole"))["targetAdapterLow"] = Json(8192.0);
         }, "native_stream_console_selection_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json root = parseControlJson(text);
        c.change(root);
        EXPECT_EQ(errorText([&] { parseStreamProfilePayload(root); }), c.error);
    }
}

TEST(StreamProfilePayloadTest, PrimaryDisplayChecks) {
    const NativeStreamProfilePayload payload = streamProfileLayoutSuppressingConsole(consoleTopology(), kOne, kConsole);
    // The console was primary; it is again in the original topology, not in the stream layout.
    EXPECT_TRUE(samePrimaryDisplay(payload, payload.topology, kOne));
    EXPECT_FALSE(samePrimaryDisplay(payload, payload.layout, kOne));
    EXPECT_TRUE(foreignDisplayIsPrimary(payload.topology.paths, payload));

    // Owned output "0" at the origin, later shown on another target id of the adapter.
    const NativeStreamProfilePayload owned = streamProfileLayout(
        CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).foreign(1, 1920, 0, 1024, 768).data, kOne);
    const std::vector<NativeDisplayTarget> movedTargets{ownedTarget(3, 1920, 1080)};
    std::vector<NativeDisplayTarget> renamed = movedTargets;
    renamed[0].id = "0";
    const NativeCcdData moved = CcdBuilder{}.active(kVirtualAdapter, 0, 3, 0, 0, 1920, 1080).foreign(1, 1920, 0, 1024, 768).data;
    EXPECT_TRUE(samePrimaryDisplay(owned, moved, renamed));
    EXPECT_FALSE(foreignDisplayIsPrimary(owned.topology.paths, owned));

    NativeStreamProfilePayload noOrigin = owned;
    noOrigin.topology = NativeCcdData::shiftedCopy(owned.topology, 5, 0);
    EXPECT_FALSE(samePrimaryDisplay(noOrigin, moved, renamed));
}

}  // namespace
}  // namespace host
