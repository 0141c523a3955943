// The setup channel and the payload placement on real files: replies of the request grammar,
// placements byte for byte, every failure rolled back to an empty destination, and the checks
// on the destination (links, protection, contents).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"
#include "setup/engine/payload_engine.h"
#include "setup/engine/setup_channel.h"
#include "setup/engine/shortcuts.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

void writeBytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> entriesBelow(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out.push_back(entry.path().lexically_relative(folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The digest from sha256sum, not from the code under test.
std::string sha256Of(std::string_view bytes) {
    const fs::path scratch = fs::temp_directory_path() / ("payload-digest-" + std::to_string(::getpid()));
    writeBytes(scratch, bytes);
    std::string out;
    if (FILE* pipe = ::popen(("sha256sum '" + scratch.string() + "'").c_str(), "r")) {
        char text[65] = {};
        if (std::fread(text, 1, 64, pipe) == 64) out = text;
        ::pclose(pipe);
    }
    fs::remove(scratch);
    return out;
}

std::string fileLine(std::string_view bytes, std::string_view relative) {
    return "-6|file|" + std::to_string(bytes.size()) + "|" + sha256Of(bytes) + "|" + std::string(relative);
}

class PayloadPlacementTest : public LinuxRootTest {
protected:
    PayloadPlacementTest() {
        paths.payloadSource = root.path() / "setup" / "bin";
        paths.programFiles = root.path() / "ProgramFiles";
        paths.publicDesktop = root.path() / "desktop";
        paths.commonStartup = root.path() / "startup";
        stage = paths.programFiles / "Zorvane" / "Host" / (".stage-1.0.0-" + std::string(kToken));
        destination = stage / "bin";
        fs::create_directories(paths.payloadSource);
        fs::create_directories(destination);
        for (const fs::path& folder : {root.path(), paths.programFiles, paths.programFiles / "Zorvane",
                                       paths.programFiles / "Zorvane" / "Host", stage, destination})
            ::chmod(folder.c_str(), 0755);
    }

    PayloadEngine engine(PayloadFileAccess access = platformPayloadFileAccess()) {
        return PayloadEngine(paths, std::move(access), sharedCryptoAccess());
    }

    // The reply of every line, in order ("" for none; "progress" for a line that is no request).
    std::vector<std::string> send(PayloadEngine& target, const std::vector<std::string>& lines) {
        std::vector<std::string> replies;
        for (const std::string& line : lines) {
            std::string reply;
            replies.push_back(target.handleLine(line, reply) ? reply : "progress");
        }
        return replies;
    }

    std::string place(PayloadEngine& target, const std::vector<std::string>& files) {
        std::vector<std::string> lines = {"-6|place-v1|host-stage|1.0.0|" + std::string(kToken)};
        lines.insert(lines.end(), files.begin(), files.end());
        lines.push_back("-6|commit");
        return send(target, lines).back();
    }

    SetupPaths paths;
    fs::path stage;
    fs::path destination;
};

TEST_F(PayloadPlacementTest, PlacesEveryFileByteIdentical) {
    const std::string big(3 * 1048576 + 17, 'z');
    writeBytes(paths.payloadSource / "ZorvaneHost.exe", "host program");
    writeBytes(paths.payloadSource / "sub" / "deep" / "big.bin", big);
    writeBytes(paths.payloadSource / "empty.txt", "");
    PayloadEngine target = engine();
    EXPECT_EQ(place(target, {fileLine("host program", "ZorvaneHost.exe"), fileLine(big, "sub/deep/big.bin"),
                             fileLine("", "empty.txt")}),
              "payload-v1|ok|3|0\n");
    EXPECT_EQ(readBytes(destination / "ZorvaneHost.exe"), "host program");
    EXPECT_EQ(readBytes(destination / "sub" / "deep" / "big.bin"), big);
    EXPECT_EQ(entriesBelow(destination),
              (std::vector<std::string>{"ZorvaneHost.exe", "empty.txt", "sub", "sub/deep", "sub/deep/big.bin"}));
}

TEST_F(PayloadPlacementTest, EveryFailureLeavesTheDestinationEmpty) {
    writeBytes(paths.payloadSource / "a" / "one.bin", "first file");
    writeBytes(paths.payloadSource / "two.bin", "second file");
    writeBytes(paths.payloadSource / "x", "plain x");
    fs::create_symlink(paths.payloadSource / "two.bin", paths.payloadSource / "linked.bin");
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string code;
    };
    const Case cases[] = {
        {"wrong content", {fileLine("first file", "a/one.bin"), fileLine("second fild", "two.bin")},
         "payload_hash_mismatch"},
        {"wrong size", {fileLine("first file", "a/one.bin"), fileLine("second file!", "two.bin")},
         "payload_size_mismatch"},
        {"file then folder of its name", {fileLine("first file", "a/one.bin"), fileLine("plain x", "x"),
                                          fileLine("plain x", "x/y")},
         "payload_target_unsafe"},
        {"missing source", {fileLine("first file", "a/one.bin"), fileLine("gone", "gone.bin")}, "payload_source_missing"},
        {"linked source", {fileLine("first file", "a/one.bin"), fileLine("second file", "linked.bin")},
         "payload_source_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PayloadEngine target = engine();
        EXPECT_EQ(place(target, c.files), payloadErrorReply(c.code));
        EXPECT_TRUE(entriesBelow(destination).empty());
    }
}

TEST_F(PayloadPlacementTest, DestinationMustBeARealEmptyProtectedFolder) {
    writeBytes(paths.payloadSource / "one.bin", "one");
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void(PayloadFileAccess&)> bend;
        std::string code;
    };
    const Case cases[] = {
        {"link as destination", [&] { fs::remove(destination); fs::create_directory_symlink(elsewhere, destination); },
         nullptr, "payload_link_refused"},
        {"link in the chain", [&] {
             fs::remove_all(stage);
             fs::create_directories(elsewhere / "bin");
             ::chmod((elsewhere / "bin").c_str(), 0755);
             fs::create_directory_symlink(elsewhere, stage);
         },
         nullptr, "payload_link_refused"},
        {"short name alias", nullptr,
         [&](PayloadFileAccess& access) {
             access.longPath = [](const fs::path& path) -> std::optional<fs::path> { return path.parent_path() / "BIN~1"; };
         },
         "payload_link_refused"},
        {"something inside", [&] { writeBytes(destination / "left.txt", "x"); }, nullptr, "payload_destination_not_empty"},
        {"users may write", [&] { ::chmod(destination.c_str(), 0777); }, nullptr, "payload_destination_unprotected"},
        {"users may write the parent", [&] { ::chmod(stage.c_str(), 0775); }, nullptr,
         "payload_destination_unprotected"},
        {"missing", [&] { fs::remove(destination); }, nullptr, "payload_destination_missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) c.arrange();
        PayloadFileAccess access = platformPayloadFileAccess();
        if (c.bend) c.bend(access);
        PayloadEngine target = engine(access);
        EXPECT_EQ(place(target, {fileLine("one", "one.bin")}), payloadErrorReply(c.code));
        EXPECT_FALSE(fs::exists(elsewhere / "one.bin"));
        EXPECT_FALSE(fs::exists(elsewhere / "bin" / "one.bin"));
        // Back to a fresh, empty destination for the next case.
        std::error_code ignored;
        fs::remove(stage, ignored);
        fs::remove_all(stage, ignored);
        fs::remove_all(elsewhere / "bin", ignored);
        fs::create_directories(destination);
        ::chmod(stage.c_str(), 0755);
        ::chmod(destination.c_str(), 0755);
    }
}

TEST_F(PayloadPlacementTest, RequestGrammarAndPlacementSequence) {
    writeBytes(paths.payloadSource / "one.bin", "one");
    const std::string header = "-6|place-v1|host-stage|1.0.0|" + std::string(kToken);
    const std::string invalid = payloadErrorReply("payload_request_invalid");
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> replies;
    };
    const Case cases[] = {
        {"progress lines", {"3|copying", "-6", "-6x"}, {"progress", "progress", "progress"}},
        {"empty kind", {"-6|"}, {invalid}},
        {"file and commit outside a sequence", {"-6|file|1|x|y", "-6|commit"}, {invalid, invalid}},
        {"commit with CR", {header, fileLine("one", "one.bin"), "-6|commit\r"}, {"", "", "payload-v1|ok|1|0\n"}},
        {"bad version still collects",
         {"-6|place-v1|host-stage|1.0.1|" + std::string(kToken), fileLine("one", "one.bin"), "-6|commit"},
         {"", "", payloadErrorReply("payload_version_invalid")}},
        {"case twins, first error sticks",
         {header, fileLine("one", "one.bin"), fileLine("one", "ONE.bin"), "-6|place-v1|x", "-6|commit"},
         {"", "", "", "", invalid}},
        {"commit with a third field keeps the sequence open",
         {header, fileLine("one", "one.bin"), "-6|commit|now", "-6|commit"}, {"", "", invalid, "payload-v1|ok|1|0\n"}},
        {"device request inside a sequence", {header, "-6|pnp-status-v1|ROOT\\DISPLAY\\0000", "-6|commit"},
         {"", "", invalid}},
        {"nine fields keep seven", {"-6|shortcut-v1|host-tray|1.0.0|a|b|c|d|e"}, {invalid}},
        {"shortcut with three fields", {"-6|shortcut-v1|host-tray"}, {invalid}},
        {"unknown kind", {"-6|pnpx-status-v1|x"}, {invalid}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(destination / "one.bin", ignored);
        PayloadEngine target = engine();
        EXPECT_EQ(send(target, c.lines), c.replies);
    }
}

TEST_F(PayloadPlacementTest, HeaderAndFileFieldsAreChecked) {
    struct Case {
        std::vector<std::string> fields;
        std::string error;
    };
    const std::string digest = sha256Of("");
    const Case headers[] = {
        {{"-6", "place-v1", "host-stage", "1.0.0", std::string(kToken)}, ""},
        {{"-6", "place-v1", "host-stage", "1.0.0"}, "payload_request_invalid"},
        {{"-6", "place-v1", "host-stage", "1.0", std::string(kToken)}, "payload_version_invalid"},
        {{"-6", "place-v1", "other", "1.0.0", std::string(kToken)}, "payload_request_invalid"},
        {{"-6", "place-v1", "host-stage", "1.0.0", "0123456789ABCDEF0123456789abcdef"}, "payload_request_invalid"},
    };
    for (const Case& c : headers) {
        SCOPED_TRACE(c.fields.size() > 4 ? c.fields[4] : c.fields[3]);
        PayloadEngine target = engine();
        EXPECT_EQ(target.beginPlacement(c.fields), c.error);
    }
    const Case files[] = {
        {{"-6", "file", "4294967296", digest, "a.bin"}, ""},
        {{"-6", "file", "000000000001", digest, "b.bin"}, ""},
        {{"-6", "file", "4294967297", digest, "c.bin"}, "payload_request_invalid"},
        {{"-6", "file", "0000000000001", digest, "d.bin"}, "payload_request_invalid"},
        {{"-6", "file", "", digest, "e.bin"}, "payload_request_invalid"},
        {{"-6", "file", "1", upper(digest), "f.bin"}, "payload_request_invalid"},
        {{"-6", "file", "1", digest.substr(1), "g.bin"}, "payload_request_invalid"},
        {{"-6", "file", "1", digest, "bad\xff"}, "payload_request_invalid"},
    };
    PayloadEngine target = engine();
    ASSERT_EQ(target.beginPlacement(headers[0].fields), "");
    for (const Case& c : files) {
        SCOPED_TRACE(c.fields[4]);
        EXPECT_EQ(target.addPlacementFile(c.fields), c.error);
    }
    ASSERT_EQ(target.beginPlacement(headers[0].fields), "");
    EXPECT_EQ(target.addPlacementFile({"-6", "file", "1", digest, "a.bin"}), "");
}

TEST_F(PayloadPlacementTest, RollbackLeavesWhatItDidNotCreate) {
    const PayloadFileAccess access = platformPayloadFileAccess();
    const fs::path file = destination / "placed.bin";
    writeBytes(file, "ours");
    Opened opened = access.open(file, OpenPurpose::ForDelete);
    ASSERT_TRUE(opened.handle);
    const FileIdentity ours = fileIdentityOf(*opened.handle);
    opened.handle.reset();
    // Replaced while the first is still there, so the new file cannot reuse its identity.
    writeBytes(destination / "replacement", "someone else's");
    fs::rename(destination / "replacement", file);
    PlacementJournal journal;
    journal.setPendingFile(destination / "gone.tmp", ours);
    journal.commitPendingFile(file);
    EXPECT_FALSE(journal.rollback(access));
    EXPECT_EQ(readBytes(file), "someone else's");
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_TRUE(deleteIfSameFile(access, destination / "never-there", ours));
    EXPECT_FALSE(deleteIfSameFile(access, file, ours));

    // A rename by handle never replaces what is already at the target.
    writeBytes(destination / "source.bin", "source");
    Opened source = access.open(destination / "source.bin", OpenPurpose::ForDelete);
    ASSERT_TRUE(source.handle);
    EXPECT_FALSE(renameByHandle(*source.handle, file));
    EXPECT_EQ(readBytes(file), "someone else's");
}

}  // namespace
}  // namespace host::setup
