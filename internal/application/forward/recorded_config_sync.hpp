#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/forward/ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::forward {

// Stands in for the push to connected agents until agents speak to this
// process: every rule change is logged and kept, in order, so that what
// would have been sent can be read back. Thread-safe.
class RecordedConfigSync final : public ConfigSyncNotifier {
 public:
  struct Push {
    std::uint64_t AgentID = 0;
    std::string RuleSID;
    std::string ChangeType;
    bool operator==(const Push&) const = default;
  };

  explicit RecordedConfigSync(shared::logger::LoggerPtr log);

  void NotifyRuleChange(const Context& ctx, std::uint64_t agent_id, const std::string& rule_sid,
                        std::string_view change_type) override;

  std::vector<Push> Pushes() const;

 private:
  shared::logger::LoggerPtr log_;
  mutable std::mutex mu_;
  std::vector<Push> pushes_;
};

}  // namespace tavok::application::forward
