// The Windows file calls of the encoder settings store on their own, in a temporary folder: they
// run where the trust checks of the whole store cannot (Wine reports no owner it was given).
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/platform/linux_root_testing.h"
#include "media/encode/encoder_settings_store.h"

namespace host {
namespace {

namespace fs = std::filesystem;

TEST(EncoderSettingsStoreWin32, LockIsExclusiveAndNewContentReplacesTheFile) {
    ScopedLinuxRoot root;
    EncoderSettingsStoreAccess access = platformEncoderSettingsStoreAccess();
    const fs::path folder = root.path() / "Host";
    ASSERT_EQ(access.createDirectory(folder), 0u);
    EXPECT_EQ(access.createDirectory(folder), static_cast<std::uint32_t>(ERROR_ALREADY_EXISTS));

    // A second open of the lock, from this or any process, fails while the first is held.
    const fs::path lock = folder / "encoder-settings.lock";
    {
        NativeFile first = access.openLock(lock);
        ASSERT_TRUE(first);
        EXPECT_FALSE(access.openLock(lock));
    }
    EXPECT_TRUE(access.openLock(lock)) << "free again once closed";

    const fs::path target = folder / "encoder.json";
    std::ofstream(target, std::ios::binary) << "{\"videoEncoder\":\"x264\"}";
    const fs::path next = fs::path(target.native() + fs::path(access.tempSuffix()).native());
    NativeFile file = access.createNew(next);
    ASSERT_TRUE(file);
    EXPECT_FALSE(access.createNew(next)) << "only when it does not exist yet";
    ASSERT_TRUE(access.write(file, "{\"videoEncoder\":\"mft\"}"));
    ASSERT_TRUE(access.flush(file));
    file.reset();
    bool listed = false;
    for (const std::string& name : access.listFiles(folder)) listed = listed || fs::path(name) == next.filename();
    EXPECT_TRUE(listed);
    ASSERT_EQ(access.moveReplace(next, target), 0u);
    EXPECT_EQ(access.readFile(target, 8193), std::optional<std::string>("{\"videoEncoder\":\"mft\"}"));
    EXPECT_EQ(access.readFile(target, 5), std::optional<std::string>("{\"vid")) << "no more than asked";
    EXPECT_FALSE(fs::exists(next));

    // A discarded new file is gone once closed.
    NativeFile dropped = access.createNew(next);
    ASSERT_TRUE(dropped);
    access.discard(dropped, next);
    EXPECT_FALSE(fs::exists(next));
    EXPECT_FALSE(access.readFile(folder / "missing.json", 10).has_value());
}

}  // namespace
}  // namespace host
