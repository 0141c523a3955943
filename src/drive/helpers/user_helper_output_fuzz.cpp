// libFuzzer target for what a one-shot drive helper hands back, the output of a process that runs
// with the user's token. The first two bytes choose the helper's ending (bit 0: it ends in time,
// bits 1-2: its exit code 0, 1 or unreadable), how often the rest is repeated (to pass the output
// limit) and the size of each read; the rest is the output. Reading keeps at most the limit and
// flags the rest; an answer is taken only from a helper that ended in time with code 0 and an
// output within the limit, and is that output read as JSON.
// Fuzz sources: user_helper.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=8192
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "drive/helpers/user_helper.h"
#include "foundation/text/json.h"

namespace {

using namespace host;
using namespace host::drive;

class FakeHelper : public fs::UserProcess {
public:
    FakeHelper(std::string output, std::size_t piece, bool endsInTime, std::optional<std::uint32_t> code)
        : output_(std::move(output)), piece_(piece), endsInTime_(endsInTime), code_(code) {}
    std::size_t read(void* buffer, std::size_t capacity) override {
        const std::size_t n = std::min({piece_, capacity, output_.size() - at_});
        std::memcpy(buffer, output_.data() + at_, n);
        at_ += n;
        return n;
    }
    bool write(const void*, std::size_t) override { return true; }
    void closeInput() override {}
    bool wait(std::uint32_t) override { return endsInTime_; }
    void terminate() override {}
    void terminateWith(std::uint32_t) override {}
    std::optional<std::uint32_t> exitCode() override { return code_; }
    void closeJob() override {}

private:
    const std::string output_;
    const std::size_t piece_;
    std::size_t at_ = 0;
    const bool endsInTime_;
    const std::optional<std::uint32_t> code_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool endsInTime = (data[0] & 1) != 0;
    const std::optional<std::uint32_t> code =
        (data[0] >> 1) % 3 == 2 ? std::nullopt : std::optional<std::uint32_t>((data[0] >> 1) % 3);
    const std::size_t repeats = 1 + (data[0] >> 3);  // 1 .. 32
    std::string output;
    for (std::size_t i = 0; i < repeats; ++i) output.append(reinterpret_cast<const char*>(data + 2), size - 2);
    // 1 .. 4336 bytes a read, and at most about 64 reads: a long output read a byte at a time
    // costs a run what a thousand others do.
    const std::size_t piece = std::max<std::size_t>(1 + static_cast<std::size_t>(data[1]) * 17, output.size() / 64 + data[1] % 7);

    HelperOutput read;
    FakeHelper direct(output, piece, endsInTime, code);
    readHelperOutput(direct, read);
    if (read.text.size() > kHelperOutputLimit || read.overflow != (output.size() > kHelperOutputLimit) ||
        output.compare(0, read.text.size(), read.text) != 0 || (!read.overflow && read.text != output))
        std::abort();

    const UserHelperStarter start = [&](std::uint32_t, std::u16string_view, std::uint32_t, const HelperStepTexts&) {
        return std::unique_ptr<fs::UserProcess>(new FakeHelper(output, piece, endsInTime, code));
    };
    const bool answers = endsInTime && code == 0u && !read.overflow;
    Json answer;
    try {
        answer = launchUserHelperProcess(1, "{}", 1000, u"--drive-helper", start);
    } catch (const std::runtime_error& e) {
        if (!answers && std::strcmp(e.what(), "drive_helper_failed") != 0) std::abort();
        return 0;
    }
    if (!answers || !(answer == parseControlJson(output))) std::abort();
    return 0;
}
