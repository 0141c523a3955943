#include "drive/helpers/drive_mount.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "foundation/text/text.h"

namespace host::drive {
namespace {

const std::string kTokenA = "Zorvane-" + std::string(43, 'a');
const std::string kTokenB = "Zorvane-" + std::string(43, 'b');
const std::u16string kWebClient = u"Web Client Network";

// A user's session: local disks, the WNet map, Explorer's labels, and failures on demand.
struct FakeSession {
    std::uint32_t localDisks = (1u << 2);  // C:
    std::map<std::u16string, NetConnection> connections;  // by local name (or remote name)
    std::deque<std::uint32_t> addResults;  // answered before connecting; 0 then connects
    std::deque<std::uint32_t> cancelResults;  // answered before disconnecting; 0 then disconnects
    std::uint32_t openResult = 0;
    std::uint32_t endResult = 259;
    std::map<std::u16string, std::u16string> labels;
    std::vector<std::u16string> notified;
    std::vector<std::u16string> opened;

    DriveMountAccess access() {
        DriveMountAccess a;
        a.logicalDrives = [this] {
            std::uint32_t bits = localDisks;
            for (const auto& [name, c] : connections) {
                if (!c.localName.empty()) bits |= 1u << (c.localName[0] - u'A');
            }
            return bits;
        };
        a.addConnection = [this](const std::u16string& local, const std::u16string& remote, const std::u16string& provider) {
            if (!addResults.empty()) {
                const std::uint32_t r = addResults.front();
                addResults.pop_front();
                if (r != 0) return r;
            }
            connections[local] = NetConnection{local, remote, provider};
            return 0u;
        };
        a.webClientProviderName = [] { return kWebClient; };
        a.enumerateConnections = [this](std::vector<NetConnection>& entries, std::uint32_t& end) {
            if (openResult != 0) return openResult;
            for (const auto& [name, c] : connections) entries.push_back(c);
            end = endResult;
            return 0u;
        };
        a.cancelConnection = [this](const std::u16string& name) {
            if (!cancelResults.empty()) {
                const std::uint32_t r = cancelResults.front();
                cancelResults.pop_front();
                if (r != 0) return r;
            }
            return connections.erase(name) ? 0u : 2250u;
        };
        a.notifyDrive = [this](bool added, const std::u16string& root) { notified.push_back((added ? u"+" : u"-") + root); };
        a.openShareInShell = [this](const std::u16string& path) {
            opened.push_back(path);
            return std::string();
        };
        a.writeLabel = [this](const std::u16string& key, const std::u16string& label) { labels[key] = label; };
        a.deleteLabelKey = [this](const std::u16string& key) { labels.erase(key); };
        a.labelKeys = [this] {
            std::vector<std::u16string> keys;
            for (const auto& [key, label] : labels) keys.push_back(key);
            return std::optional<std::vector<std::u16string>>(keys);
        };
        return a;
    }
};

std::string run(FakeSession& session, const std::string& request) {
    return handleDriveMountCommand(parseControlJson(request), session.access());
}

std::string mapRequest(std::initializer_list<std::string> tokens, const char* port = "41000") {
    std::string shares;
    char name = 'A';
    for (const std::string& t : tokens) {
        if (!shares.empty()) shares += ',';
        shares += "{\"token\":\"" + t + "\",\"label\":\"Share" + std::string(1, name++) + "\"}";
    }
    return std::string("{\"op\":\"map\",\"port\":") + port + ",\"shares\":[" + shares + "]}";
}

TEST(DriveMountHelper, MapsFromZDownAndLabelsTheDrives) {
    FakeSession session;
    // Only Y and X are free.
    for (char16_t c = u'D'; c <= u'Z'; ++c) {
        if (c != u'Y' && c != u'X') session.localDisks |= 1u << (c - u'A');
    }
    EXPECT_EQ(run(session, mapRequest({kTokenA, kTokenB})),
              "{\"results\":[{\"token\":\"" + kTokenA + "\",\"letter\":\"Y\"},{\"token\":\"" + kTokenB +
                  "\",\"letter\":\"X\"}]}");
    EXPECT_EQ(*session.connections[u"Y:"].remoteName, u"\\\\localhost@41000\\" + toWide(kTokenA));
    EXPECT_EQ(*session.connections[u"Y:"].provider, kWebClient);
    // Explorer's label: the name and " (내 PC)", under the path with "#" for "\".
    EXPECT_EQ(session.labels[u"##localhost@41000#" + toWide(kTokenA)], u"ShareA (\uB0B4 PC)");
    EXPECT_EQ(session.notified, (std::vector<std::u16string>{u"+Y:\\", u"+X:\\"}));
}

TEST(DriveMountHelper, MappingFailures) {
    struct Case {
        const char* name;
        bool allTaken;
        std::deque<std::uint32_t> results;
        std::string entry;
        std::size_t attempts;
    };
    const Case cases[] = {
        {"no letter free", true, {}, "\"error\":\"drive_letter_unavailable\",\"win32\":0", 0},
        {"always already assigned", false, {85, 85, 85, 85, 85}, "\"error\":\"drive_map_failed\",\"win32\":85", 4},
        {"remembered then refused", false, {1202, 67}, "\"error\":\"drive_map_failed\",\"win32\":67", 2},
        {"third attempt works", false, {85, 1202}, "\"letter\":\"X\"", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession session;
        if (c.allTaken) session.localDisks = 0x03FFFFFF;
        session.addResults = c.results;
        const std::size_t before = session.addResults.size();
        EXPECT_EQ(run(session, mapRequest({kTokenA})), "{\"results\":[{\"token\":\"" + kTokenA + "\"," + c.entry + "}]}");
        EXPECT_EQ(before - session.addResults.size() + (session.connections.empty() ? 0 : 1), c.attempts);
        if (c.entry.find("error") != std::string::npos) {
            EXPECT_TRUE(session.labels.empty());
        }
    }
}

TEST(DriveMountHelper, InvalidCommands) {
    const std::string nine = mapRequest({kTokenA, kTokenA, kTokenA, kTokenA, kTokenA, kTokenA, kTokenA, kTokenA, kTokenA});
    std::string nineTokens = "{\"op\":\"unmap\",\"tokens\":[";
    for (int i = 0; i < 9; ++i) nineTokens += std::string(i ? "," : "") + "\"" + kTokenA + "\"";
    nineTokens += "]}";
    const std::string cases[] = {
        "[]",
        "{\"op\":\"dance\"}",
        mapRequest({kTokenA}, "1023"),
        mapRequest({kTokenA}, "8080.5"),
        mapRequest({kTokenA}, "65536"),
        "{\"op\":\"map\",\"port\":41000,\"shares\":[]}",
        nine,
        mapRequest({"Zorvane-short"}),
        "{\"op\":\"open\",\"port\":41000,\"token\":\"" + kTokenA + "\",\"x\":1}",
        nineTokens,
        "{\"op\":\"unmap\",\"tokens\":[\"nope\"]}",
    };
    for (const std::string& request : cases) {
        SCOPED_TRACE(request);
        FakeSession session;
        session.connections[u"Z:"] = NetConnection{u"Z:", webDavUncPath(41000, kTokenA), kWebClient};
        try {
            run(session, request);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid drive helper command");
        }
        EXPECT_EQ(session.connections.size(), 1u);
    }
    FakeSession session;
    EXPECT_NO_THROW(run(session, mapRequest({kTokenA}, "65535")));
}

TEST(DriveMountHelper, SweepAndUnmapTakeOnlyTheirOwn) {
    FakeSession session;
    session.connections[u"Z:"] = NetConnection{u"Z:", webDavUncPath(41000, kTokenA), kWebClient};
    session.connections[u"Y:"] = NetConnection{u"Y:", webDavUncPath(52000, kTokenB), kWebClient};
    session.connections[u"S:"] = NetConnection{u"S:", u"\\\\fileserver\\share", u"Microsoft Windows Network"};
    session.labels[mountPointsKeyName(webDavUncPath(41000, kTokenA))] = u"A";
    session.labels[mountPointsKeyName(webDavUncPath(9999, kTokenB))] = u"stale, other port";
    session.labels[u"##LOCALHOST@1#" + toWide(kTokenB)] = u"case differs";
    session.labels[u"##fileserver#share"] = u"foreign";

    EXPECT_EQ(run(session, "{\"op\":\"unmap\",\"tokens\":[]}"), "{\"removed\":0,\"left\":[]}");
    EXPECT_EQ(session.labels.size(), 4u);
    EXPECT_EQ(run(session, "{\"op\":\"unmap\",\"tokens\":[\"" + kTokenB + "\"]}"), "{\"removed\":1,\"left\":[]}");
    EXPECT_EQ(session.connections.count(u"Y:"), 0u);
    EXPECT_EQ(session.labels.size(), 2u);  // every port of that token, any case
    EXPECT_EQ(run(session, "{\"op\":\"sweep\"}"), "{\"removed\":1,\"left\":[]}");
    EXPECT_EQ(session.connections.size(), 1u);  // the SMB drive stays
    EXPECT_EQ(session.labels.size(), 1u);
    EXPECT_EQ(session.labels.count(u"##fileserver#share"), 1u);
    EXPECT_EQ(session.notified, (std::vector<std::u16string>{u"-Y:\\", u"-Z:\\"}));
}

// A removal Windows refuses (the WNet map busy) leaves the drive, and the answer says which; a
// listing that fails says nothing, which the service takes as all of them left. A drive that
// stays keeps its Explorer label, so the user still sees the share's name on it; so does every
// drive while nobody can tell which stayed.
TEST(DriveMountHelper, RemovalAnswersWhatIsLeft) {
    struct Case {
        const char* name;
        std::deque<std::uint32_t> cancelResults;
        std::uint32_t openResult;
        std::string unmapAnswer;
        std::vector<std::string> labelled;  // the tokens whose labels are still there
    };
    const Case cases[] = {
        {"both removed", {}, 0, "{\"removed\":2,\"left\":[]}", {}},
        {"the first refused", {2404}, 0, "{\"removed\":1,\"left\":[\"" + kTokenB + "\"]}", {kTokenB}},
        {"both refused", {2404, 2404}, 0, "{\"removed\":0,\"left\":[\"" + kTokenB + "\",\"" + kTokenA + "\"]}",
         {kTokenA, kTokenB}},
        {"no network", {}, 1222, "{\"removed\":0,\"left\":[]}", {}},
        {"no listing", {}, 5, "{\"removed\":0}", {kTokenA, kTokenB}},
    };
    auto labelOf = [](const std::string& token) { return mountPointsKeyName(webDavUncPath(41000, token)); };
    auto labelled = [&](const FakeSession& session) {
        std::vector<std::string> tokens;
        for (const std::string& token : {kTokenA, kTokenB})
            if (session.labels.count(labelOf(token)) != 0) tokens.push_back(token);
        return tokens;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession session;
        session.connections[u"Z:"] = NetConnection{u"Z:", webDavUncPath(41000, kTokenA), kWebClient};
        session.connections[u"Y:"] = NetConnection{u"Y:", webDavUncPath(41000, kTokenB), kWebClient};
        session.labels[labelOf(kTokenA)] = u"Docs (\uB0B4 PC)";
        session.labels[labelOf(kTokenB)] = u"Pics (\uB0B4 PC)";
        session.cancelResults = c.cancelResults;
        session.openResult = c.openResult;
        EXPECT_EQ(run(session, "{\"op\":\"unmap\",\"tokens\":[\"" + kTokenA + "\",\"" + kTokenB + "\"]}"), c.unmapAnswer);
        EXPECT_EQ(labelled(session), c.labelled);
    }
    FakeSession session;
    session.connections[u"Z:"] = NetConnection{u"Z:", webDavUncPath(41000, kTokenA), kWebClient};
    session.labels[labelOf(kTokenA)] = u"Docs (\uB0B4 PC)";
    session.cancelResults = {2404};
    EXPECT_EQ(run(session, "{\"op\":\"sweep\"}"), "{\"removed\":0,\"left\":[\"" + kTokenA + "\"]}");
    EXPECT_EQ(labelled(session), std::vector<std::string>{kTokenA}) << "the sweep took the label of a drive it left";
    EXPECT_EQ(run(session, "{\"op\":\"sweep\"}"), "{\"removed\":1,\"left\":[]}");
    EXPECT_TRUE(labelled(session).empty());
}

TEST(DriveMountHelper, ForeignConnections) {
    struct Case {
        const char* name;
        std::uint32_t openResult, endResult;
        bool foreignDrive;
        std::string answer;
    };
    const Case cases[] = {
        {"none", 0, 259, false, "{\"foreign\":0,\"unknown\":false}"},
        {"another server", 0, 259, true, "{\"foreign\":1,\"unknown\":false}"},
        {"no network", 1222, 259, true, "{\"foreign\":0,\"unknown\":false}"},
        {"open refused", 5, 259, true, "{\"foreign\":0,\"unknown\":true}"},
        {"enumeration broke", 0, 1223, true, "{\"foreign\":1,\"unknown\":true}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession session;
        session.openResult = c.openResult;
        session.endResult = c.endResult;
        session.connections[u"Z:"] = NetConnection{u"Z:", webDavUncPath(41000, kTokenA), kWebClient};
        session.connections[u"S:"] = NetConnection{u"S:", u"\\\\fileserver\\share", u"Microsoft Windows Network"};
        if (c.foreignDrive) session.connections[u"W:"] = NetConnection{u"W:", u"\\\\dav.example\\x", u"web client network"};
        EXPECT_EQ(run(session, "{\"op\":\"connections\"}"), c.answer);
    }
}

TEST(DriveMountHelper, OpenOnlyAMappedShare) {
    FakeSession session;
    const std::string open = "{\"op\":\"open\",\"port\":41000,\"token\":\"" + kTokenA + "\"}";
    EXPECT_EQ(run(session, open), "{\"error\":\"drive_share_unknown\"}");
    session.connections[u"Z:"] = NetConnection{u"Z:", webDavUncPath(41000, kTokenA), kWebClient};
    EXPECT_EQ(run(session, open), "{\"error\":\"\"}");
    EXPECT_EQ(session.opened, (std::vector<std::u16string>{webDavUncPath(41000, kTokenA) + u"\\"}));
}

TEST(DriveMountHelper, FsLabelSweepHonoursTheExactLength) {
    FakeSession session;
    const std::u16string tail43(43, u'q');
    session.labels[u"##zorvane#Zorvane-" + tail43] = u"x";
    session.labels[u"##ZORVANE#zorvane-" + tail43] = u"case";
    session.labels[u"##zorvane#Zorvane-" + tail43.substr(1)] = u"42";
    session.labels[u"##zorvane#Zorvane-" + tail43 + u"q"] = u"44";
    sweepStaleFsLabels(session.access());
    EXPECT_EQ(session.labels.size(), 2u);
    EXPECT_EQ(fsLabelKeyName(kTokenA), u"##zorvane#" + toWide(kTokenA));
}

TEST(DriveMountHelper, RequestSizeAndExitCodes) {
    struct Case {
        const char* name;
        std::string input;
        bool valid;
        int code;
        bool answered;
    };
    std::string exact = "{\"op\":\"sweep\"}";
    exact += std::string(kMountRequestMaxBytes - exact.size(), ' ');
    const Case cases[] = {
        {"16 384 bytes", exact, true, 0, true},
        {"16 385 bytes", exact + " ", true, 2, false},
        {"empty", "", true, 1, false},
        {"no streams", "{\"op\":\"sweep\"}", false, 2, false},
        {"invalid", "{\"op\":1}", true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession session;
        std::size_t at = 0;
        std::string written;
        DriveMountStreams streams;
        streams.valid = c.valid;
        streams.readSome = [&](char* buffer, std::size_t size) -> std::int64_t {
            const std::size_t n = std::min(size, c.input.size() - at);
            std::copy_n(c.input.data() + at, n, buffer);
            at += n;
            return static_cast<std::int64_t>(n);
        };
        streams.writeAll = [&](const std::string& text) {
            written += text;
            return true;
        };
        EXPECT_EQ(driveMountHelper(streams, session.access()), c.code);
        EXPECT_EQ(written, c.answered ? "{\"removed\":0,\"left\":[]}\n" : "");
    }
}

}  // namespace
}  // namespace host::drive
