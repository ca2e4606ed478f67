#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/application/node/usecases/node_management_ports.hpp"

namespace tavok::application::agents {

class AgentReach;

// The stored changes that concern agents, as the use cases tell of them
// (their notifier ports), announced to every server process as notices
// (AgentReach::Announce): the process that holds an agent a notice concerns
// re-reads the store and pushes, in the channel's order. One function per
// kind of notice; what the kind asks of the holder is its row in the
// table (agent_notices.cpp).
class ChangeAnnouncer final : public node::NodeConfigChangeNotifier,
                              public node::NodeAddressChangeNotifier,
                              public forward::ConfigSyncNotifier,
                              public forward::AgentAddressChangeNotifier,
                              public forward::AgentConfigChangeNotifier,
                              public forward::ExitPortChangeNotifier {
 public:
  explicit ChangeAnnouncer(std::shared_ptr<AgentReach> reach);

  void NotifyConfigChange(const shared::Context& ctx, std::uint64_t node_id) override;
  void NotifyNodeAddressChange(const shared::Context& ctx, std::uint64_t node_id) override;
  void NotifyRuleChange(const shared::Context& ctx, std::uint64_t agent_id, const std::string& rule_sid,
                        std::string_view change_type) override;
  void NotifyRuleSwitched(const shared::Context& ctx, std::uint64_t agent_id, const std::string& rule_sid,
                          std::string_view switched) override;
  void NotifyAgentAddressChange(const shared::Context& ctx, std::uint64_t agent_id) override;
  void NotifyAgentBlockedProtocolsChange(const shared::Context& ctx, std::uint64_t agent_id) override;
  void NotifyExitPortChange(const shared::Context& ctx, std::uint64_t exit_agent_id) override;

 private:
  std::shared_ptr<AgentReach> reach_;
};

}  // namespace tavok::application::agents
