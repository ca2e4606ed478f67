/*
 * Passes calls on eight application ports through to targets that one Bind call hands in. A method
 * first copies the target pointers under the mutex, then calls out with the lock released, so a
 * slow target holds up neither Bind nor calls on other ports. With its pointer empty, a notice is
 * dropped, a status read comes back empty, and the probe and three of the release lookups throw.
 * The pointers are independent, so one left empty switches off its own port and no other.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/forward/ports.hpp"

namespace tavok::interfaces::http::wire {

// The forwarding use cases are built before the agent hub and the agents'
// side exist; they hold this relay, and the agents' side is bound to it
// once, at assembly, before anything is served. Unbound, each port acts as
// absent: no agent is online, nothing is pushed, no status is stored.
class ForwardAgentRelay final : public application::forward::ConfigSyncNotifier,
                                public application::forward::AgentAddressChangeNotifier,
                                public application::forward::AgentConfigChangeNotifier,
                                public application::forward::AgentConnections,
                                public application::forward::AgentStatusQuerier,
                                public application::forward::RuleSyncStatusBatchQuerier,
                                public application::forward::AgentReleaseLookup,
                                public application::forward::RuleProber {
 public:
  struct Targets {
    std::shared_ptr<application::forward::ConfigSyncNotifier> Push;
    std::shared_ptr<application::forward::AgentAddressChangeNotifier> Address;
    std::shared_ptr<application::forward::AgentConfigChangeNotifier> Config;
    std::shared_ptr<application::forward::AgentConnections> Connections;
    std::shared_ptr<application::forward::AgentStatusQuerier> Statuses;
    std::shared_ptr<application::forward::RuleSyncStatusBatchQuerier> Reports;
    std::shared_ptr<application::forward::AgentReleaseLookup> Releases;
    std::shared_ptr<application::forward::RuleProber> Prober;
  };

  // Replaces the whole set and merges nothing: a second call with only Prober filled in would
  // empty the other seven pointers. Calls that already copied the earlier set carry on with it.
  void Bind(Targets targets) {
    std::lock_guard lock(mu_);
    t_ = std::move(targets);
  }

  void NotifyRuleChange(const application::forward::Context& ctx, std::uint64_t agent_id, const std::string& rule_sid,
                        std::string_view change_type) override {
    // With no target the notice is lost, not queued, and Bind replays nothing; a rule change that
    // must reach an agent has to come after binding.
    if (auto p = Get().Push) p->NotifyRuleChange(ctx, agent_id, rule_sid, change_type);
  }
  void NotifyAgentAddressChange(const application::forward::Context& ctx, std::uint64_t agent_id) override {
    if (auto p = Get().Address) p->NotifyAgentAddressChange(ctx, agent_id);
  }
  void NotifyAgentBlockedProtocolsChange(const application::forward::Context& ctx, std::uint64_t agent_id) override {
    if (auto p = Get().Config) p->NotifyAgentBlockedProtocolsChange(ctx, agent_id);
  }
  bool IsAgentOnline(std::uint64_t agent_id) override {
    // False covers both an unbound port and an agent the target reports as offline; the caller
    // can't tell them apart.
    auto p = Get().Connections;
    return p && p->IsAgentOnline(agent_id);
  }
  void DisconnectAgent(std::uint64_t agent_id) override {
    if (auto p = Get().Connections) p->DisconnectAgent(agent_id);
  }
  std::optional<application::forward::AgentSendFailure> SendUpdateCommand(
      std::uint64_t agent_id, const application::forward::AgentUpdateCommand& command) override {
    auto p = Get().Connections;
    // An empty optional would tell the caller there was no failure, so the unbound case has to
    // return a failure value.
    if (!p) return application::forward::AgentSendFailure::NotConnected;
    return p->SendUpdateCommand(agent_id, command);
  }
  std::optional<application::forward::AgentStatus> GetStatus(const application::forward::Context& ctx,
                                                             std::uint64_t agent_id) override {
    auto p = Get().Statuses;
    return p ? p->GetStatus(ctx, agent_id) : std::nullopt;
  }
  std::map<std::uint64_t, application::forward::AgentStatus> GetMultipleStatus(
      const application::forward::Context& ctx, const std::vector<std::uint64_t>& agent_ids) override {
    auto p = Get().Statuses;
    return p ? p->GetMultipleStatus(ctx, agent_ids) : std::map<std::uint64_t, application::forward::AgentStatus>{};
  }
  std::map<std::uint64_t, application::forward::RuleSyncStatusQueryResult> GetMultipleRuleStatus(
      const application::forward::Context& ctx, const std::vector<std::uint64_t>& agent_ids) override {
    auto p = Get().Reports;
    // An unbound port gives an empty map, so callers must treat a missing agent id as having no
    // report.
    return p ? p->GetMultipleRuleStatus(ctx, agent_ids)
             : std::map<std::uint64_t, application::forward::RuleSyncStatusQueryResult>{};
  }
  // Unlike the other three release methods, this one answers an unbound port with an empty string
  // and does not throw.
  std::string GetVersion(const application::forward::Context& ctx) override {
    auto p = Get().Releases;
    return p ? p->GetVersion(ctx) : std::string();
  }
  application::forward::AgentRelease GetLatestReleaseWithVersionCheck(const application::forward::Context& ctx,
                                                                      const std::string& current) override {
    return Releases().GetLatestReleaseWithVersionCheck(ctx, current);
  }
  std::string GetDownloadURL(const application::forward::Context& ctx, const std::string& platform,
                             const std::string& arch) override {
    return Releases().GetDownloadURL(ctx, platform, arch);
  }
  std::string ProbeRuleByShortID(const application::forward::Context& ctx, const std::string& rule_sid,
                                 const std::string& ip_version) override {
    auto p = Get().Prober;
    // Any returned string would pass for a probe result, so the unbound case is an exception the
    // caller has to handle.
    if (!p) throw std::runtime_error("probe service not available");
    return p->ProbeRuleByShortID(ctx, rule_sid, ip_version);
  }
  std::string GetChecksum(const application::forward::Context& ctx, const std::string& platform,
                          const std::string& arch) override {
    return Releases().GetChecksum(ctx, platform, arch);
  }

 private:
  // Copies the pointers out so that the lock ends before any target runs. A target may therefore
  // call back into the relay without deadlocking on the non-recursive mutex, and the copied
  // pointer keeps its target alive during the call.
  Targets Get() const {
    std::lock_guard lock(mu_);
    return t_;
  }
  // Gives the release methods that have no neutral answer one shared check. The local pointer ends
  // on return, so the reference depends on t_ still holding the target, which is why Bind belongs
  // before serving.
  application::forward::AgentReleaseLookup& Releases() const {
    auto p = Get().Releases;
    if (!p) throw std::runtime_error("agent release lookup not available");
    return *p;
  }

  mutable std::mutex mu_;
  Targets t_;
};

}  // namespace tavok::interfaces::http::wire
