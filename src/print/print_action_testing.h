// Records the print action records a test causes, in order.
#pragma once

#include <mutex>
#include <vector>

#include "print/print_action.h"

namespace host {

class PrintActionRecorder {
public:
    PrintActionRecorder()
        : sink_([this](const PrintActionRecord& record) {
              std::lock_guard<std::mutex> lock(lock_);
              records_.push_back(record);
          }) {}

    std::vector<PrintActionRecord> records() {
        std::lock_guard<std::mutex> lock(lock_);
        return records_;
    }
    // The stages recorded, in order.
    std::vector<std::uint32_t> stages() {
        std::vector<std::uint32_t> out;
        for (const PrintActionRecord& r : records()) out.push_back(r.stage);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(lock_);
        records_.clear();
    }

private:
    std::mutex lock_;
    std::vector<PrintActionRecord> records_;
    ScopedPrintActionSink sink_;
};

}  // namespace host
