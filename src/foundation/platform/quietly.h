// Runs a step whose failure must not keep the steps after it from running.
#pragma once

namespace host {

template <typename F>
void quietly(F&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

}  // namespace host
