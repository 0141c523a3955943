#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "display/virtual/native/native_display_state.h"
#include "foundation/platform/linux/machine/simulated_machine_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/time/clocks.h"

namespace host {
namespace {

// The host service is this test process (as the service itself reads its state) unless told.
class NativeStateReadersTest : public LinuxRootTest {
public:
    void SetUp() override {
        pid = static_cast<std::uint32_t>(::getpid());
        root.writeFile("ProgramData/Zorvane/Host/native-display.json",
                       R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001"})");
        service(kServiceRunning);
        noteHostServiceStarted();
    }
    void service(std::uint32_t state, std::uint32_t processId = 0) {
        const std::uint32_t shown = processId ? processId : pid;
        root.writeFile("machine/services.json",
                       R"({"services":{"ZorvaneHost":{"command":["/bin/true"],"startType":3,"state":)" +
                           std::to_string(state) + R"(,"controlsAccepted":5,"win32ExitCode":0,"serviceExitCode":0,)"
                           R"("checkPoint":0,"waitHint":0,"processId":)" + std::to_string(shown) +
                           R"(,"processStart":)" + std::to_string(testing::ownProcessStartTime()) + "}}}");
    }
    void state(std::int64_t age, const std::string& members = "") {
        const std::uint64_t tick = machineTickMilliseconds() - age;
        root.writeFile("ProgramData/Zorvane/Host/native-display-state.json",
                       R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001",)"
                       R"("servicePid":)" + std::to_string(pid) + R"(,"generation":7,"tick":)" + std::to_string(tick) +
                           R"(,"leaseActive":true)" + members + "}");
    }
    static bool reads(const std::function<Json()>& read) {
        try {
            read();
            return true;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "native_display_snapshot_invalid");
            return false;
        }
    }
    std::filesystem::path configPath() const { return root.path() / "ProgramData/Zorvane/Host/native-display.json"; }
    std::uint32_t pid = 0;
};

TEST_F(NativeStateReadersTest, TheServiceReadsWhatItsRunningProcessPublishedForItsDevice) {
    struct Case {
        const char* name;
        std::function<void(NativeStateReadersTest&)> change;
        std::uint32_t generation;
        const char* device;
        bool accepted;
    };
    const Case cases[] = {
        {"published now", [](auto&) {}, 7, "ROOT\\DISPLAY\\0001", true},
        {"while the service stops", [](auto& t) { t.service(kServiceStopPending); }, 7, "ROOT\\DISPLAY\\0001", true},
        {"the service stopped", [](auto& t) { t.service(kServiceStopped); }, 7, "ROOT\\DISPLAY\\0001", false},
        {"another service process", [](auto& t) { t.service(kServiceRunning, t.pid + 1); }, 7, "ROOT\\DISPLAY\\0001",
         false},
        {"another generation", [](auto&) {}, 8, "ROOT\\DISPLAY\\0001", false},
        {"no generation", [](auto&) {}, 0, "ROOT\\DISPLAY\\0001", false},
        {"another device", [](auto&) {}, 7, "ROOT\\DISPLAY\\0002", false},
        {"5001 ms old", [](auto& t) { t.state(5001); }, 7, "ROOT\\DISPLAY\\0001", false},
        {"the lease not active", [](auto& t) { t.state(0, R"(,"leaseActive":false)"); }, 7, "ROOT\\DISPLAY\\0001",
         false},
        {"a change pending", [](auto& t) { t.state(0, R"(,"configurationPending":true)"); }, 7, "ROOT\\DISPLAY\\0001",
         false},
        {"recovery asked for", [](auto& t) { t.state(0, R"(,"recoveryRequired":true)"); }, 7, "ROOT\\DISPLAY\\0001",
         false},
        {"the configuration gone",
         [](auto& t) { std::filesystem::remove(t.configPath()); }, 7,
         "ROOT\\DISPLAY\\0001", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        state(0);
        c.change(*this);
        EXPECT_EQ(reads([&] { return readServiceNativeDisplayState(pid, c.device, c.generation); }), c.accepted);
    }
}

TEST_F(NativeStateReadersTest, TheWorkerReadsTheStateOfTheRunningServiceThroughTheCachedStatus) {
    state(4000);
    EXPECT_TRUE(reads([] { return readNativeDisplayState(); }));
    state(5001);
    EXPECT_FALSE(reads([] { return readNativeDisplayState(); }));
    // Inside the running service its status is kept: a stop the manager records later is not
    // seen until the service starts again in this process.
    state(0);
    service(kServiceStopped);
    EXPECT_TRUE(reads([] { return readNativeDisplayState(); }));
    noteHostServiceStarted();
    EXPECT_FALSE(reads([] { return readNativeDisplayState(); }));
    // The status of another process is never kept.
    service(kServiceRunning, pid + 1);
    EXPECT_FALSE(reads([] { return readNativeDisplayState(); }));
    service(kServiceRunning);
    EXPECT_TRUE(reads([] { return readNativeDisplayState(); }));
}

TEST_F(NativeStateReadersTest, TheStateFileIsATrustedFileOfAtMost4096BytesWhoseSizeCanBeRead) {
    const std::filesystem::path file = root.path() / "ProgramData/Zorvane/Host/native-display-state.json";
    auto padded = [this, file](std::size_t total) {
        state(0);
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        text.insert(text.size() - 1, total - text.size(), ' ');
        root.writeFile("ProgramData/Zorvane/Host/native-display-state.json", text);
        ASSERT_EQ(std::filesystem::file_size(file), total);
    };
    enum Outcome { kRead, kInvalid, kFileSize };
    struct Case {
        const char* name;
        std::function<void()> make;
        Outcome outcome;
    };
    const Case cases[] = {
        {"4096 bytes", [&] { padded(4096); }, kRead},
        {"4097 bytes", [&] { padded(4097); }, kInvalid},
        {"missing", [&] { std::filesystem::remove(file); }, kInvalid},
        // A trusted folder in its place passes the trust check; only its size cannot be read.
        {"a folder", [&] { std::filesystem::remove(file); std::filesystem::create_directory(file); }, kFileSize},
    };
    const std::function<Json()> readers[] = {
        [] { return readNativeDisplayState(); },
        [this] { return readNativeDisplayStateFor(pid); },
        [this] { return readServiceNativeDisplayState(pid, "ROOT\\DISPLAY\\0001", 7); },
    };
    for (const Case& c : cases) {
        for (std::size_t r = 0; r < std::size(readers); ++r) {
            SCOPED_TRACE(std::string(c.name) + ", reader " + std::to_string(r));
            std::filesystem::remove_all(file);
            state(0);
            c.make();
            try {
                readers[r]();
                EXPECT_EQ(c.outcome, kRead);
            } catch (const std::filesystem::filesystem_error& e) {
                EXPECT_EQ(c.outcome, kFileSize) << e.what();
                EXPECT_NE(std::string(e.what()).find("file_size"), std::string::npos) << e.what();
                EXPECT_EQ(e.path1(), file);
                EXPECT_TRUE(e.code());
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(c.outcome, kInvalid) << e.what();
                EXPECT_STREQ(e.what(), "native_display_snapshot_invalid");
            }
        }
    }
}

// The service republishes its state while a reader reads it: the snapshot it finds was written
// after the reader began, so it must be judged at a tick taken after the read, never as one from
// the future. The snapshot is published at the very start of each read, stamped with a tick later
// than any the reader could have taken before it.
TEST_F(NativeStateReadersTest, ASnapshotPublishedWhileItIsReadIsFresh) {
    state(0);
    setNativeDisplayStateReadHook([this] {
        const std::uint64_t begun = machineTickMilliseconds();
        while (machineTickMilliseconds() <= begun) std::this_thread::yield();
        state(0);
    });
    const std::function<Json()> readers[] = {
        [] { return readNativeDisplayState(); },
        [this] { return readNativeDisplayStateFor(pid); },
        [this] { return readServiceNativeDisplayState(pid, "ROOT\\DISPLAY\\0001", 7); },
    };
    for (std::size_t r = 0; r < std::size(readers); ++r) {
        int refused = 0;
        for (int i = 0; i < 20; ++i) refused += reads(readers[r]) ? 0 : 1;
        EXPECT_EQ(refused, 0) << "reader " << r;
    }
    setNativeDisplayStateReadHook({});
}

TEST_F(NativeStateReadersTest, AServiceThatIsNotInstalledCannotBeAsked) {
    root.writeFile("machine/services.json", R"({"services":{}})");
    try {
        queryHostServiceStatus();
        ADD_FAILURE() << "answered";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Windows service access"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace host
