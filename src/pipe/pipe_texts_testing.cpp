#include <gtest/gtest.h>

#include <atomic>

#include "pipe/pipe_testing.h"

namespace host::testing {

std::vector<std::string> readTextsUntil(const PipeHandle& pipe, const std::string& sentinel) {
    std::vector<std::string> out;
    std::atomic<bool> stop{false};
    bool isText = false;
    std::vector<std::uint8_t> payload;
    while (readPipeMessage(pipe, isText, payload, stop, 10000, nullptr, nullptr)) {
        std::string text(payload.begin(), payload.end());
        if (text == sentinel) return out;
        out.push_back(std::move(text));
    }
    ADD_FAILURE() << "the sentinel never arrived";
    return out;
}

}  // namespace host::testing
