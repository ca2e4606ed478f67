#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/forward/dto/forward_agent_dto.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::subscription {
class PlanRepository;
}

// Reading forward agents: one agent, its live status, the administrator
// list and the agents a user may use. Live statuses and the release lookup
// degrade: their failures are logged and the answer goes out without them.
namespace tavok::application::forward {

struct ListForwardAgentsQuery {
  int Page = 0;
  int PageSize = 0;
  std::string Name;
  std::string Status;
  std::string OrderBy;
  std::string Order;
};

struct ListForwardAgentsResult {
  std::vector<dto::ForwardAgentDTO> Agents;
  std::int64_t Total = 0;
  int Page = 1;
  int Pages = 0;
};

struct ListUserForwardAgentsQuery {
  std::uint64_t UserID = 0;
  int Page = 0;
  int PageSize = 0;
  std::string Name;
  std::string Status;
  std::string OrderBy;
  std::string Order;
};

struct ListUserForwardAgentsResult {
  std::vector<dto::UserForwardAgentDTO> Agents;
  std::int64_t Total = 0;
  int Page = 1;
  int Pages = 0;
};

class GetForwardAgentUseCase {
 public:
  GetForwardAgentUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                         std::shared_ptr<AgentStatusQuerier> statuses, shared::logger::LoggerPtr log);
  dto::GetForwardAgentResult Execute(const Context& ctx, const std::string& short_id) const;

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<AgentStatusQuerier> statuses_;
  shared::logger::LoggerPtr log_;
};

// The agent's stored live status, all zero when none is stored. An unknown
// agent is not found (404).
class GetAgentStatusUseCase {
 public:
  GetAgentStatusUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                        std::shared_ptr<AgentStatusQuerier> statuses, shared::logger::LoggerPtr log);
  AgentStatus Execute(const Context& ctx, const std::string& short_id) const;

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<AgentStatusQuerier> statuses_;
  shared::logger::LoggerPtr log_;
};

// The administrator list with live statuses, the live version and the
// update flag against the latest release.
class ListForwardAgentsUseCase {
 public:
  ListForwardAgentsUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                           std::shared_ptr<AgentStatusQuerier> statuses, std::shared_ptr<LatestVersionQuerier> versions,
                           shared::logger::LoggerPtr log);
  ListForwardAgentsResult Execute(const Context& ctx, const ListForwardAgentsQuery& query) const;

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<AgentStatusQuerier> statuses_;
  std::shared_ptr<LatestVersionQuerier> versions_;
  shared::logger::LoggerPtr log_;
};

// The agents in the active resource groups of the "forward" plans of the
// user's usable subscriptions.
class ListUserForwardAgentsUseCase {
 public:
  ListUserForwardAgentsUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                               std::shared_ptr<UserSubscriptionPlans> subscriptions,
                               std::shared_ptr<domain::subscription::PlanRepository> plans,
                               std::shared_ptr<ResourceGroupLookup> groups, shared::logger::LoggerPtr log);
  ListUserForwardAgentsResult Execute(const Context& ctx, const ListUserForwardAgentsQuery& query) const;

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<UserSubscriptionPlans> subscriptions_;
  std::shared_ptr<domain::subscription::PlanRepository> plans_;
  std::shared_ptr<ResourceGroupLookup> groups_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::forward
