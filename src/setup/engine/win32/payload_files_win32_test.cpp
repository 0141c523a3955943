// The Win32 file steps of the setup channel on real files: a placement through handles (file
// id, final path, rename and delete by handle), the canonical drive path test, and the
// identity check that keeps a rollback off a file someone else put in place. The owner and
// access-list judgement is the shared evaluator's; the folders here belong to whoever runs the
// test, so the handles report an administrator-owned list.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/crypto/hash_stream.h"
#include "foundation/text/text.h"
#include "setup/engine/payload_engine.h"
#include "setup/engine/payload_files.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

class AdministratorOwned final : public PayloadHandle {
public:
    explicit AdministratorOwned(std::unique_ptr<PayloadHandle> inner) : inner_(std::move(inner)) {}
    std::optional<FileIdentity> identity() override { return inner_->identity(); }
    std::optional<AttributeTag> attributeTag() override { return inner_->attributeTag(); }
    std::optional<fs::path> finalPath() override { return inner_->finalPath(); }
    std::optional<std::uint64_t> size() override { return inner_->size(); }
    std::optional<std::uint64_t> lastWriteTime() override { return inner_->lastWriteTime(); }
    bool setLastWriteTime(std::uint64_t value) override { return inner_->setLastWriteTime(value); }
    std::optional<std::size_t> read(std::span<std::uint8_t> buffer) override { return inner_->read(buffer); }
    bool write(std::span<const std::uint8_t> bytes) override { return inner_->write(bytes); }
    bool rewind() override { return inner_->rewind(); }
    bool flush() override { return inner_->flush(); }
    bool renameTo(const fs::path& target) override { return inner_->renameTo(target); }
    bool deleteSelf() override { return inner_->deleteSelf(); }
    std::optional<SecurityFacts> security() override {
        SecurityFacts facts;
        facts.ownerSid = std::string(kAdministratorsSid);
        facts.daclPresent = true;
        return facts;
    }

private:
    std::unique_ptr<PayloadHandle> inner_;
};

PayloadFileAccess administratorOwnedAccess() {
    PayloadFileAccess access = platformPayloadFileAccess();
    access.open = [base = access.open](const fs::path& path, OpenPurpose purpose) {
        Opened opened = base(path, purpose);
        if (opened.handle) opened.handle = std::make_unique<AdministratorOwned>(std::move(opened.handle));
        return opened;
    };
    return access;
}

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

class Win32PayloadTest : public ::testing::Test {
protected:
    Win32PayloadTest() {
        wchar_t temp[MAX_PATH + 1] = {};
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
        wchar_t full[MAX_PATH + 1] = {};
        ::GetLongPathNameW(std::wstring(temp, length).c_str(), full, MAX_PATH + 1);
        base = fs::path(std::wstring(full)) / (L"zorvane-payload-" + std::to_wstring(::GetCurrentProcessId()));
        std::wstring text = base.native();
        while (!text.empty() && text.back() == L'\\') text.pop_back();
        base = fs::path(text);
        fs::remove_all(base);
        paths.payloadSource = base / L"setup" / L"bin";
        paths.programFiles = base / L"Program Files";
        destination = paths.programFiles / L"Zorvane" / L"Host" / L".stage-1.0.0-0123456789abcdef0123456789abcdef" / L"bin";
        fs::create_directories(paths.payloadSource);
        fs::create_directories(destination);
    }
    ~Win32PayloadTest() override {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    std::string place(const std::vector<std::pair<std::string, std::string>>& files) {
        PayloadEngine engine(paths, administratorOwnedAccess(), sharedCryptoAccess());
        std::string reply;
        engine.handleLine("-6|place-v1|host-stage|1.0.0|0123456789abcdef0123456789abcdef", reply);
        for (const auto& [relative, bytes] : files) {
            const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            HashStream hash(sharedCryptoAccess(), u"SHA256", "hash");
            hash.update(data);
            engine.handleLine("-6|file|" + std::to_string(bytes.size()) + "|" + lowerHex(hash.finish(32)) + "|" + relative,
                              reply);
        }
        engine.handleLine("-6|commit", reply);
        return reply;
    }

    fs::path base;
    SetupPaths paths;
    fs::path destination;
};

TEST_F(Win32PayloadTest, PlacementThroughHandles) {
    writeBytes(paths.payloadSource / L"ZorvaneHost.exe", "host program");
    writeBytes(paths.payloadSource / L"sub" / L"deep.dll", std::string(2 * 1048576 + 5, 'q'));
    writeBytes(paths.payloadSource / L"empty.txt", "");
    ASSERT_EQ(place({{"ZorvaneHost.exe", "host program"},
                     {"sub/deep.dll", std::string(2 * 1048576 + 5, 'q')},
                     {"empty.txt", ""}}),
              "payload-v1|ok|3|0\n");
    EXPECT_EQ(readBytes(destination / L"sub" / L"deep.dll"), std::string(2 * 1048576 + 5, 'q'));
    EXPECT_EQ(readBytes(destination / L"ZorvaneHost.exe"), "host program");

    fs::remove_all(destination);
    fs::create_directories(destination);
    EXPECT_EQ(place({{"sub/deep.dll", std::string(2 * 1048576 + 5, 'q')}, {"ZorvaneHost.exe", "host programme"}}),
              "payload-v1|error|payload_size_mismatch\n");
    EXPECT_TRUE(fs::is_empty(destination));
    writeBytes(paths.payloadSource / L"ZorvaneHost.exe", "host programme");
    EXPECT_EQ(place({{"sub/deep.dll", std::string(2 * 1048576 + 5, 'q')}, {"ZorvaneHost.exe", "host programmf"}}),
              "payload-v1|error|payload_hash_mismatch\n");
    EXPECT_TRUE(fs::is_empty(destination));
}

TEST_F(Win32PayloadTest, HandlesKeepToTheirOwnObject) {
    const PayloadFileAccess access = platformPayloadFileAccess();
    const fs::path file = destination / L"placed.bin";
    writeBytes(file, "ours");
    Opened opened = access.open(file, OpenPurpose::ForDelete);
    ASSERT_TRUE(opened.handle);
    const FileIdentity ours = fileIdentityOf(*opened.handle);
    EXPECT_TRUE(pathTextEqualIgnoringCase(finalPathOf(*opened.handle), fs::path(L"\\\\?\\" + file.native())));
    opened.handle.reset();
    writeBytes(destination / L"other.bin", "someone else's");
    ASSERT_TRUE(::MoveFileExW((destination / L"other.bin").c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(deleteIfSameFile(access, file, ours));
    EXPECT_EQ(readBytes(file), "someone else's");
    EXPECT_TRUE(deleteIfSameFile(access, destination / L"never-there", ours));

    // Opened as the placement opens what it writes: the move is flushed after it, which takes a
    // handle that may write.
    Opened source = access.open(destination / L"source.bin", OpenPurpose::CreateNewWrite);
    ASSERT_TRUE(source.handle);
    EXPECT_FALSE(renameByHandle(*source.handle, fs::path(L"\\\\?\\" + file.native())));
    EXPECT_FALSE(renameByHandle(*source.handle, destination / L"plain-path.bin"));
    EXPECT_TRUE(renameByHandle(*source.handle, fs::path(L"\\\\?\\" + (destination / L"moved.bin").native())));
    EXPECT_TRUE(deleteByHandle(*source.handle));
    source.handle.reset();
    EXPECT_FALSE(fs::exists(destination / L"moved.bin"));
    EXPECT_EQ(readBytes(file), "someone else's");
}

TEST(Win32SetupPaths, CanonicalDrivePaths) {
    const PayloadFileAccess access = platformPayloadFileAccess();
    struct Case {
        std::wstring path;
        bool canonical;
    };
    const Case cases[] = {
        {L"C:\\", true},
        {L"C:\\Program Files\\Zorvane", true},
        {L"C:\\Program Files\\Zorvane\\", false},
        {L"C:/Program Files/Zorvane", false},
        {L"C:\\Program Files\\.\\Zorvane", false},
        {L"C:\\Program Files\\..\\Zorvane", false},
        {L"C:\\Program Files\\Zorvane.", false},
        {L"C:\\Program Files\\Zorvane ", false},
        {L"C:\\Program Files\\\\Zorvane", false},
        {L"\\\\?\\C:\\Program Files", false},
        {L"C:Zorvane", false},
        {L"C:\\a:b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(std::u16string(c.path.begin(), c.path.end())));
        EXPECT_EQ(access.isCanonicalDrivePath(fs::path(c.path)), c.canonical);
    }
}

}  // namespace
}  // namespace host::setup
