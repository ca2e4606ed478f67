/*
 * Turns each notifier call into one AgentNotice and passes it to the shared AgentReach in the
 * caller's thread, keeping nothing between calls. A notice carries ids and, for rules, a change
 * word, but not the changed configuration, so the change must be committed before the call.
 */
#include "internal/application/agents/change_announcer.hpp"

#include <stdexcept>
#include <utility>

#include "internal/application/agents/agent_reach.hpp"

namespace tavok::application::agents {

ChangeAnnouncer::ChangeAnnouncer(std::shared_ptr<AgentReach> reach) : reach_(std::move(reach)) {
  // Tests the member, since the parameter has already been moved from; the methods below then use
  // reach_ unchecked.
  if (!reach_) throw std::invalid_argument("ChangeAnnouncer: no agent reach");
}

void ChangeAnnouncer::NotifyConfigChange(const shared::Context&, std::uint64_t node_id) {
  // The second field holds a node id here and an agent id in the forward notices; the kind in the
  // first tells them apart.
  reach_->Announce({std::string(kNoticeNodeConfig), node_id, "", "", ""});
}

void ChangeAnnouncer::NotifyNodeAddressChange(const shared::Context&, std::uint64_t node_id) {
  reach_->Announce({std::string(kNoticeNodeAddress), node_id, "", "", ""});
}

void ChangeAnnouncer::NotifyRuleChange(const shared::Context&, std::uint64_t agent_id, const std::string& rule_sid,
                                       std::string_view change_type) {
  reach_->Announce({std::string(kNoticeRule), agent_id, rule_sid, std::string(change_type), ""});
}

void ChangeAnnouncer::NotifyRuleSwitched(const shared::Context&, std::uint64_t agent_id, const std::string& rule_sid,
                                         std::string_view switched) {
  AgentNotice notice{std::string(kNoticeRule), agent_id, rule_sid, std::string(switched), ""};
  // The kind is the same as in NotifyRuleChange, so this flag alone marks the notice as a switch;
  // it must be set before the move.
  notice.AsStored = true;
  reach_->Announce(std::move(notice));
}

void ChangeAnnouncer::NotifyAgentAddressChange(const shared::Context&, std::uint64_t agent_id) {
  reach_->Announce({std::string(kNoticeAgentAddress), agent_id, "", "", ""});
}

void ChangeAnnouncer::NotifyAgentBlockedProtocolsChange(const shared::Context&, std::uint64_t agent_id) {
  reach_->Announce({std::string(kNoticeBlocked), agent_id, "", "", ""});
}

void ChangeAnnouncer::NotifyExitPortChange(const shared::Context&, std::uint64_t exit_agent_id) {
  reach_->Announce({std::string(kNoticeAgentPorts), exit_agent_id, "", "", ""});
}

}  // namespace tavok::application::agents
