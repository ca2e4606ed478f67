/*
 * Gives the Telegram bot its view of nodes, agents, users, subscriptions and roles on top of the
 * domain repositories. The list methods walk a repository from page 1, copy just the fields the
 * bot needs, and stop at an empty page or once the reported total is reached. They fail
 * differently: the fleet store throws with context and returns no partial list, while the census
 * logs a warning and returns what it has. A mute change loads the aggregate, sets its flag and
 * writes it back through the same repository.
 */
#include "internal/infrastructure/adapters/telegram_adapters.hpp"

#include <utility>

#include "internal/domain/forward/repository.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/infrastructure/adapters/user_role_checker_adapter.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::adapters {

namespace {

namespace errors = shared::errors;
namespace app = application::telegram;

// Rows per request. A change here alters only the number of round trips, since the loops below
// count rows read and not pages.
constexpr int kNodePage = 100;
constexpr int kAgentPage = 500;
constexpr int kAccountPage = 500;

}  // namespace

TelegramFleetStore::TelegramFleetStore(std::shared_ptr<domain::node::NodeRepository> nodes,
                                       std::shared_ptr<domain::forward::AgentRepository> agents)
    : nodes_(std::move(nodes)), agents_(std::move(agents)) {}

// With 250 nodes the pages bring the count to 100, 200 and 250, and the third ends the loop. With
// exactly 100 the first page already meets the total, so no empty page is fetched.
std::vector<app::MonitoredResource> TelegramFleetStore::ListNodes(const shared::Context& ctx) {
  std::vector<app::MonitoredResource> out;
  for (std::int64_t page = 1;; ++page) {
    domain::node::NodeFilter filter;
    filter.BaseFilter.Page = page;
    filter.BaseFilter.PageSize = kNodePage;
    // Page numbers only fit together under one fixed order; without it a node could show up on two
    // pages or on none.
    filter.BaseFilter.SortBy = "id";
    filter.BaseFilter.SortOrder = "ASC";
    const auto result = errors::WrapErrors("failed to list nodes", [&] { return nodes_->List(ctx, filter); });
    for (const auto& n : result.Nodes) {
      // A node has no enabled switch read here, so that field is set to true; agents pass their
      // own flag in ListAgents.
      out.push_back(app::MonitoredResource{n->ID(), n->SID(), n->Name(), true, n->LastSeenAt(), n->MuteNotification()});
    }
    // The empty-page test is needed besides the total: if rows vanish while reading, the count may
    // never reach Total and the loop would not end.
    if (result.Nodes.empty() || static_cast<std::int64_t>(out.size()) >= result.Total) break;
  }
  return out;
}

// Works as ListNodes does, and includes disabled agents, marked by their IsEnabled flag.
std::vector<app::MonitoredResource> TelegramFleetStore::ListAgents(const shared::Context& ctx) {
  std::vector<app::MonitoredResource> out;
  for (int page = 1;; ++page) {
    domain::forward::AgentListFilter filter;
    filter.Page = page;
    filter.PageSize = kAgentPage;
    filter.OrderBy = "id";
    filter.Order = "ASC";
    const auto result = errors::WrapErrors("failed to list agents", [&] { return agents_->List(ctx, filter); });
    for (const auto& a : result.Agents) {
      out.push_back(
          app::MonitoredResource{a.ID(), a.SID(), a.Name(), a.IsEnabled(), a.LastSeenAt(), a.MuteNotification()});
    }
    if (result.Agents.empty() || static_cast<std::int64_t>(out.size()) >= result.Total) break;
  }
  return out;
}

// Returns the node's name, so the caller can name it in a reply without another lookup.
std::string TelegramFleetStore::SetNodeMute(const shared::Context& ctx, const std::string& sid, bool mute) {
  domain::node::NodePtr node;
  try {
    node = nodes_->GetBySID(ctx, sid);
  } catch (...) {
    // A missing node may arrive as a not-found error or as a null pointer; both end in the same
    // message, while other failures keep their cause under "failed to get node".
    if (errors::IsNotFoundError(std::current_exception())) throw errors::Error("node not found: " + sid);
    errors::Wrap("failed to get node");
  }
  if (!node) throw errors::Error("node not found: " + sid);
  node->SetMuteNotification(mute);
  errors::WrapErrors("failed to update node", [&] { nodes_->Update(ctx, *node); });
  return node->Name();
}

std::string TelegramFleetStore::SetAgentMute(const shared::Context& ctx, const std::string& sid, bool mute) {
  auto agent = errors::WrapErrors("failed to get agent", [&] { return agents_->GetBySID(ctx, sid); });
  if (!agent) throw errors::Error("agent not found: " + sid);
  agent->SetMuteNotification(mute);
  errors::WrapErrors("failed to update agent", [&] { agents_->Update(ctx, *agent); });
  return agent->Name();
}

TelegramAccountCensus::TelegramAccountCensus(
    std::shared_ptr<domain::user::Repository> users,
    std::shared_ptr<domain::subscription::SubscriptionRepository> subscriptions, shared::logger::LoggerPtr log)
    : users_(std::move(users)), subscriptions_(std::move(subscriptions)), log_(std::move(log)) {}

// Unlike the fleet lists this does not throw when a page fails: a failure on page 3 leaves the
// 1000 users of the first two pages.
std::vector<app::AccountFacts> TelegramAccountCensus::Users(const shared::Context& ctx) {
  std::vector<app::AccountFacts> out;
  for (int page = 1;; ++page) {
    domain::user::ListFilter filter;
    filter.Page = page;
    filter.PageSize = kAccountPage;
    filter.OrderBy = "id";
    filter.Order = "ASC";
    domain::user::ListResult result;
    // The result is assigned inside the captured call, so it may be used only after the failure
    // branch has left the loop.
    if (auto failure = errors::Capture([&] { result = users_->List(ctx, filter); })) {
      log_->Warn("failed to list users for summary", "page", page, "error", failure);
      break;
    }
    for (const auto& u : result.Users) out.push_back(app::AccountFacts{u->CreatedAt(), u->Status().IsActive()});
    if (result.Users.empty() || static_cast<std::int64_t>(out.size()) >= result.Total) break;
  }
  return out;
}

// Pages and fails as Users does, but keeps only the creation time of each subscription.
std::vector<shared::Instant> TelegramAccountCensus::SubscriptionCreations(const shared::Context& ctx) {
  std::vector<shared::Instant> out;
  for (int page = 1;; ++page) {
    domain::subscription::SubscriptionFilter filter;
    filter.Page = page;
    filter.PageSize = kAccountPage;
    domain::subscription::SubscriptionListResult result;
    if (auto failure = errors::Capture([&] { result = subscriptions_->List(ctx, filter); })) {
      log_->Warn("failed to list subscriptions for summary", "page", page, "error", failure);
      break;
    }
    for (const auto& s : result.Subscriptions) out.push_back(s->CreatedAt());
    if (result.Subscriptions.empty() || static_cast<std::int64_t>(out.size()) >= result.Total) break;
  }
  return out;
}

TelegramRoleChecker::TelegramRoleChecker(std::shared_ptr<domain::user::Repository> users) : users_(std::move(users)) {}

// The adapter is built for each call and holds nothing but the shared repository pointer.
bool TelegramRoleChecker::IsAdmin(const shared::Context& ctx, std::uint64_t user_id) {
  return UserRoleCheckerAdapter(users_).IsAdmin(ctx, user_id);
}

}  // namespace tavok::infrastructure::adapters
