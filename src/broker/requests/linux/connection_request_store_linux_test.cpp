// The stored connection request on the Linux bindings: protected with the DPAPI stand-in,
// private to its owner, and refused when damaged, oversized, a link or a stranger's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "broker/requests/connection_request.h"
#include "foundation/files/data_dir.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/error_testing.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

using testing::fileText;

ConnectionRequest sample() {
    ConnectionRequest r;
    r.origin = u"https://broker.example";
    r.requestKey = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
    r.hostname = "PC-1";
    r.machineUuid = "4c4c4544-0042-3510-8052-b4c04f4b4d32";
    r.version = "1.0.0";
    return r;
}

void expectRefused(const char* error) {
    try {
        loadConnectionRequest();
        ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), error);
    }
}

TEST_F(LinuxRootTest, StoredConnectionRequestIsProtectedAndChecked) {
    EXPECT_FALSE(loadConnectionRequest()) << "no file, no request";
    saveConnectionRequest(sample());
    const std::filesystem::path path = connectionRequestPath();
    EXPECT_TRUE(isPrivateSystemPath(path));
    const std::string stored = fileText(path);
    EXPECT_EQ(stored.find("AbCdEfGh"), std::string::npos) << "the request code is not stored in the clear";
    ASSERT_TRUE(loadConnectionRequest());
    EXPECT_EQ(loadConnectionRequest()->requestKey, sample().requestKey);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        (void)entry;
        ++files;
    }

    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* error;
    };
    const Case cases[] = {
        {"empty", [&] { std::ofstream(path, std::ios::trunc); }, "Invalid protected connection request"},
        {"too large", [&] { std::ofstream(path, std::ios::trunc) << std::string(16385, 'x'); },
         "Invalid protected connection request"},
        {"damaged", [&] { std::ofstream(path, std::ios::trunc) << stored.substr(0, stored.size() - 3) << "xyz"; },
         "Read private connection request (Windows 13)"},
        {"readable by others", [&] { ::chmod(path.c_str(), 0644); }, "Unsafe connection request permissions"},
        {"a stranger's", [&] { EXPECT_EQ(::chown(path.c_str(), 4242, 4242), 0); },
         "Unsafe connection request permissions"},
        {"a link", [&] {
             std::filesystem::remove(path);
             std::filesystem::create_symlink(root.path() / "elsewhere", path);
         },
         "Unsafe connection request permissions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        saveConnectionRequest(sample());
        c.spoil();
        expectRefused(c.error);
    }
    // A new save replaces whatever was there, and nothing half-written is left behind.
    std::filesystem::remove(path);
    saveConnectionRequest(sample());
    EXPECT_TRUE(loadConnectionRequest());
    std::size_t after = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
        (void)entry;
        ++after;
    }
    EXPECT_EQ(after, files);
}


// A new request replaces a stored one only when that one is damaged (size or content); a failed
// decryption or an unreadable file fails the creation and keeps what is stored.
TEST_F(LinuxRootTest, OnlyADamagedStoredRequestIsReplacedByANewOne) {
    struct NoGuard : ConnectionGuard {};
    const std::filesystem::path path = connectionRequestPath();
    ConnectionRequest finished = sample();
    finished.status = "expired";
    ConnectionRequest unreadable = sample();
    unreadable.status = "done";
    struct Case {
        const char* name;
        std::function<void(ConnectionRequestStore&)> spoil;
        const char* error;  // empty: replaced
    };
    const Case cases[] = {
        {"empty", [&](ConnectionRequestStore&) { std::ofstream(path, std::ios::trunc); }, ""},
        {"too large",
         [&](ConnectionRequestStore&) { std::ofstream(path, std::ios::trunc) << std::string(16385, 'x'); }, ""},
        {"bad content", [&](ConnectionRequestStore& store) { saveConnectionRequest(unreadable, store); }, ""},
        {"decryption fails",
         [](ConnectionRequestStore& store) {
             store.dpapi.unprotect = [](const std::vector<std::uint8_t>&, std::string&) { return 13u; };
         },
         "Read private connection request (Windows 13)"},
        {"unreadable file",
         [&](ConnectionRequestStore& store) {
             store.path = [this] { return root.path() / "private" / "request-folder"; };
             std::filesystem::create_directories(store.path());
             store.isPrivate = [](const std::filesystem::path&) { return true; };
         },
         "Read private connection request: Is a directory"},
        {"unsafe permissions", [&](ConnectionRequestStore&) { ::chmod(path.c_str(), 0644); },
         "Unsafe connection request permissions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        ConnectionRequestStore store = platformConnectionRequestStore();
        saveConnectionRequest(finished, store);
        const std::string before = fileText(path);
        c.spoil(store);
        ConnectionAccess access;
        access.acquireStateLock = [](std::uint32_t) { return std::make_unique<NoGuard>(); };
        access.loadRequest = [&] { return loadConnectionRequest(store); };
        access.saveRequest = [&](const ConnectionRequest& r) { saveConnectionRequest(r, store); };
        access.currentHostId = [] { return std::string(); };
        access.nowMs = [] { return std::uint64_t{1767225600000}; };
        const auto create = [&] {
            createConnectionRequest(access, u"https://broker.example", "PC-2", sample().machineUuid, "1.0.0",
                                    "ZyXwVuTsRqPoNmLkJiHgFeDcBa9876543210-_ZyXwV", u"");
        };
        const std::string error = errorOf(create);
        if (*c.error == '\0') {
            EXPECT_EQ(error, "");
            EXPECT_EQ(loadConnectionRequest(store)->hostname, "PC-2");
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(fileText(path), before) << "the stored request stays";
        }
    }
}

}  // namespace
}  // namespace host
