#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tavok::infrastructure::repository {

// Results a store keeps in memory by key, at most `limit`, the oldest
// dropped first. Not thread-safe: the store guards it.
template <typename Value>
class KeptResults {
 public:
  explicit KeptResults(std::size_t limit) : limit_(limit) {}

  std::optional<Value> Find(const std::string& key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const std::string& key, Value value) {
    if (values_.count(key) == 0) {
      order_.push_back(key);
      if (order_.size() > limit_) {
        values_.erase(order_.front());
        order_.pop_front();
      }
    }
    values_[key] = std::move(value);
  }
  void Clear() {
    values_.clear();
    order_.clear();
  }

 private:
  std::size_t limit_;
  std::unordered_map<std::string, Value> values_;
  std::deque<std::string> order_;
};

}  // namespace tavok::infrastructure::repository
