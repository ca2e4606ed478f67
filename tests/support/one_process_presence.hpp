#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/application/agenthub/agent_side.hpp"

namespace tavok::testing {

// The presence store of a deployment with one server process: the marks in
// memory, every one held by this process. For hubs whose tests are not
// about other processes.
class OneProcessPresence : public application::agenthub::AgentPresence {
 public:
  using AgentSide = application::agenthub::AgentSide;

  explicit OneProcessPresence(std::string origin = "one") : origin_(std::move(origin)) {}

  void Mark(const shared::Context&, AgentSide side, std::uint64_t id) override {
    std::lock_guard lock(mu_);
    marks_[{side, id}] = origin_;
  }
  void Clear(const shared::Context&, AgentSide side, std::uint64_t id) override {
    std::lock_guard lock(mu_);
    marks_.erase({side, id});
  }
  void Renew(const shared::Context&, const std::vector<std::pair<AgentSide, std::uint64_t>>& held) override {
    std::lock_guard lock(mu_);
    for (const auto& key : held) marks_[key] = origin_;
  }
  std::optional<std::string> Holder(const shared::Context&, AgentSide side, std::uint64_t id) override {
    std::lock_guard lock(mu_);
    const auto it = marks_.find({side, id});
    if (it == marks_.end()) return std::nullopt;
    return it->second;
  }
  void Join(const shared::Context&) override {}
  std::vector<std::string> Processes(const shared::Context&) override { return {origin_}; }
  void Leave(const shared::Context&) override {}

 private:
  const std::string origin_;
  std::mutex mu_;
  std::map<std::pair<AgentSide, std::uint64_t>, std::string> marks_;
};

}  // namespace tavok::testing
