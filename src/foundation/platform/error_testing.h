// The text of the exception an action throws, for tests that compare failure messages.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace host {

// Empty when the action returns normally.
inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace host
