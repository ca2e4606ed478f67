#pragma once

#include <memory>

#include "internal/application/telegram/ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::forward {
class AgentRepository;
}
namespace tavok::domain::user {
class Repository;
}
namespace tavok::domain::subscription {
class SubscriptionRepository;
}

namespace tavok::infrastructure::adapters {

// The nodes and forward agents as the bot's alerts and summaries see them,
// read page by page from their stores; mute flags are changed through the
// aggregates (a node's write keeps its version check).
class TelegramFleetStore : public application::telegram::FleetStore {
 public:
  TelegramFleetStore(std::shared_ptr<domain::node::NodeRepository> nodes,
                     std::shared_ptr<domain::forward::AgentRepository> agents);

  std::vector<application::telegram::MonitoredResource> ListNodes(const shared::Context& ctx) override;
  std::vector<application::telegram::MonitoredResource> ListAgents(const shared::Context& ctx) override;
  std::string SetNodeMute(const shared::Context& ctx, const std::string& sid, bool mute) override;
  std::string SetAgentMute(const shared::Context& ctx, const std::string& sid, bool mute) override;

 private:
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<domain::forward::AgentRepository> agents_;
};

// Every user and subscription, 500 per page. A failing page is logged and
// ends the reading with what was read.
class TelegramAccountCensus : public application::telegram::AccountCensus {
 public:
  TelegramAccountCensus(std::shared_ptr<domain::user::Repository> users,
                        std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions,
                        shared::logger::LoggerPtr log);

  std::vector<application::telegram::AccountFacts> Users(const shared::Context& ctx) override;
  std::vector<shared::Instant> SubscriptionCreations(const shared::Context& ctx) override;

 private:
  std::shared_ptr<domain::user::Repository> users_;
  std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions_;
  shared::logger::LoggerPtr log_;
};

// The stored role, read at every call.
class TelegramRoleChecker : public application::telegram::UserRoleChecker {
 public:
  explicit TelegramRoleChecker(std::shared_ptr<domain::user::Repository> users);
  bool IsAdmin(const shared::Context& ctx, std::uint64_t user_id) override;

 private:
  std::shared_ptr<domain::user::Repository> users_;
};

}  // namespace tavok::infrastructure::adapters
