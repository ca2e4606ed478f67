#pragma once

// A recording stand-in for the push of rule changes to forward agents:
// every change a use case announces is kept, in order, to be read back.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/forward/ports.hpp"

namespace tavok::testing {

class RecordedConfigSync final : public application::forward::ConfigSyncNotifier {
 public:
  struct Push {
    std::uint64_t AgentID = 0;
    std::string RuleSID;
    std::string ChangeType;
    bool operator==(const Push&) const = default;
  };

  void NotifyRuleChange(const shared::Context&, std::uint64_t agent_id, const std::string& rule_sid,
                        std::string_view change_type) override {
    std::lock_guard lock(mu_);
    pushes_.push_back({agent_id, rule_sid, std::string(change_type)});
  }

  std::vector<Push> Pushes() const {
    std::lock_guard lock(mu_);
    return pushes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Push> pushes_;
};

}  // namespace tavok::testing
