// A bounded set of request ids that lets its oldest go: a repeated id is found while it is among
// the most recent `capacity`, and a connection of any length keeps taking new ones.
#pragma once

#include <cstddef>
#include <deque>
#include <set>
#include <string>

namespace host {

class RecentIds {
public:
    explicit RecentIds(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    bool contains(const std::string& id) const { return ids_.contains(id); }
    // False when the id is already held; otherwise it is added and the oldest beyond the
    // capacity goes.
    bool insert(const std::string& id) {
        if (!ids_.insert(id).second) return false;
        order_.push_back(id);
        while (order_.size() > capacity_) {
            ids_.erase(order_.front());
            order_.pop_front();
        }
        return true;
    }
    bool erase(const std::string& id) {
        if (ids_.erase(id) == 0) return false;
        for (auto it = order_.begin(); it != order_.end(); ++it) {
            if (*it != id) continue;
            order_.erase(it);
            break;
        }
        return true;
    }
    void clear() {
        ids_.clear();
        order_.clear();
    }
    std::size_t size() const { return ids_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    std::size_t capacity_;
    std::set<std::string> ids_;
    std::deque<std::string> order_;
};

}  // namespace host
