/*
 * Reads subscriptions for display: one by internal id or by public SID, or a page of them, each
 * joined with its plan and owner into a DTO. The single reads turn a null subscription into a
 * not-found error, then fetch plan and user one by one through DescribeSubscription. The page read
 * gathers the ids of the whole page first, fetches plans and users in bulk into maps, and joins in
 * memory. An unreadable owner is logged and left out; an unreadable plan is too in the page read,
 * but fails a single read.
 */
#include "internal/application/subscription/usecases/subscription_query_use_cases.hpp"

#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/usecases/ports.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::subscription {
namespace {

namespace errors = ::tavok::shared::errors;
namespace domain = ::tavok::domain::subscription;
using ::tavok::shared::Context;
using ::tavok::shared::logger::LoggerPtr;

constexpr std::int64_t kDefaultPageSize = 20;
constexpr std::int64_t kMaxPageSize = 100;

// A null pointer is taken as "no such row". Callers put this check around WrapErrors, not inside
// it, so the not-found error does not pick up the "failed to get subscription" wrapping meant for
// failing reads.
domain::SubscriptionPtr Found(domain::SubscriptionPtr s) {
  if (!s) throw errors::NewNotFoundError("subscription not found");
  return s;
}

}  // namespace

dto::SubscriptionDTO DescribeSubscription(const Context& ctx, const SubscriptionReadStores& stores,
                                          const domain::Subscription& subscription, std::string_view base_url,
                                          const LoggerPtr& log, bool plan_optional) {
  domain::PlanPtr plan;
  // One read shared by both branches below: they differ only in what a throw does. A read that
  // returns null without throwing passes in both, and the answer then has no plan.
  const auto read_plan = [&] { plan = stores.plans->GetByID(ctx, subscription.PlanID()); };
  if (!plan_optional) {
    errors::WrapErrors("failed to get subscription plan", read_plan);
  } else if (auto failure = errors::Capture(read_plan)) {
    log->Warn("failed to get subscription plan", "subscription_id", subscription.ID(), "error", failure);
  }
  ::tavok::domain::user::UserPtr user;
  // An owner id of 0 is taken as "no owner", so it costs no lookup and no warning.
  if (subscription.UserID() != 0) {
    if (auto failure = errors::Capture([&] { user = stores.users->GetByID(ctx, subscription.UserID()); })) {
      log->Warn("failed to get subscription user", "subscription_id", subscription.ID(), "error", failure);
    }
  }
  // Both pointers may be null here. The DTO is built from raw pointers, so plan and user must stay
  // alive until this call returns.
  return dto::ToSubscriptionDTO(subscription, plan.get(), user.get(), base_url);
}

// ---------------------------------------------------------------- get

GetSubscriptionUseCase::GetSubscriptionUseCase(SubscriptionReadStores stores, LoggerPtr logger, std::string base_url)
    : stores_(std::move(stores)),
      log_(::tavok::shared::logger::Required(std::move(logger), "GetSubscriptionUseCase")),
      base_url_(std::move(base_url)) {}

dto::SubscriptionDTO GetSubscriptionUseCase::Execute(const Context& ctx, std::uint64_t subscription_id) const {
  const auto s = Found(errors::WrapErrors("failed to get subscription",
                                          [&] { return stores_.subscriptions->GetByID(ctx, subscription_id); }));
  auto out = DescribeSubscription(ctx, stores_, *s, base_url_, log_);
  log_->Debug("subscription retrieved successfully", "subscription_id", s->ID());
  return out;
}

dto::SubscriptionDTO GetSubscriptionUseCase::ExecuteBySID(const Context& ctx, std::string_view sid) const {
  const auto s = Found(
      errors::WrapErrors("failed to get subscription", [&] { return stores_.subscriptions->GetBySID(ctx, sid); }));
  auto out = DescribeSubscription(ctx, stores_, *s, base_url_, log_);
  log_->Debug("subscription retrieved successfully by SID", "subscription_sid", s->SID());
  return out;
}

// ---------------------------------------------------------------- list

ListUserSubscriptionsUseCase::ListUserSubscriptionsUseCase(SubscriptionReadStores stores, LoggerPtr logger,
                                                           std::string base_url)
    : stores_(std::move(stores)),
      log_(::tavok::shared::logger::Required(std::move(logger), "ListUserSubscriptionsUseCase")),
      base_url_(std::move(base_url)) {}

ListUserSubscriptionsResult ListUserSubscriptionsUseCase::Execute(const Context& ctx,
                                                                  const ListUserSubscriptionsQuery& query) const {
  ListUserSubscriptionsResult result;
  // The clamped values go into the result as well as the filter, so the caller sees what was
  // applied: Page 0 with PageSize 250 becomes page 1 of 100, Page 3 with PageSize 0 becomes page 3
  // of 20.
  result.Page = query.Page < 1 ? 1 : query.Page;
  result.PageSize = query.PageSize < 1 ? kDefaultPageSize : std::min(query.PageSize, kMaxPageSize);

  domain::SubscriptionFilter filter;
  filter.UserID = query.UserID;
  filter.Status = query.Status;
  filter.Page = result.Page;
  filter.PageSize = result.PageSize;
  filter.SortBy = "created_at";
  filter.SortDesc = true;
  const auto page =
      errors::WrapErrors("failed to list subscriptions", [&] { return stores_.subscriptions->List(ctx, filter); });
  result.Total = page.Total;

  // Sets drop the duplicates: 20 subscriptions on 3 plans ask for 3 plan ids. An empty set skips
  // its lookup altogether.
  std::set<std::uint64_t> plan_ids, user_ids;
  for (const auto& s : page.Subscriptions) {
    plan_ids.insert(s->PlanID());
    if (s->UserID() != 0) user_ids.insert(s->UserID());
  }
  std::map<std::uint64_t, domain::PlanPtr> plans;
  if (!plan_ids.empty()) {
    const std::vector<std::uint64_t> ids(plan_ids.begin(), plan_ids.end());
    if (auto failure = errors::Capture([&] {
          // The whole batch is fetched before the first insert, so a failing fetch leaves the map
          // empty. std::move is only a cast here: p is emptied by the assignment itself, after
          // p->ID() has been read.
          for (auto& p : stores_.plans->GetByIDs(ctx, ids)) plans[p->ID()] = std::move(p);
        })) {
      log_->Warn("failed to get plan", "plan_ids", ids.size(), "error", failure);
    }
  }
  std::map<std::uint64_t, ::tavok::domain::user::UserPtr> users;
  if (!user_ids.empty()) {
    const std::vector<std::uint64_t> ids(user_ids.begin(), user_ids.end());
    if (auto failure = errors::Capture([&] {
          for (auto& u : stores_.users->GetByIDs(ctx, ids)) users[u->ID()] = std::move(u);
        })) {
      log_->Warn("failed to get user", "user_ids", ids.size(), "error", failure);
    }
  }

  result.Subscriptions.reserve(page.Subscriptions.size());
  for (const auto& s : page.Subscriptions) {
    // An id missing from its map, because the row is gone, the batch failed or the owner id is 0,
    // gives a null pointer below. The subscription is still listed, so the page keeps its size and
    // order.
    const auto plan = plans.find(s->PlanID());
    const auto user = users.find(s->UserID());
    result.Subscriptions.push_back(dto::ToSubscriptionDTO(*s, plan == plans.end() ? nullptr : plan->second.get(),
                                                          user == users.end() ? nullptr : user->second.get(),
                                                          base_url_));
  }
  log_->Debug("subscriptions listed successfully", "count", result.Subscriptions.size(), "total", result.Total);
  return result;
}

}  // namespace tavok::application::subscription
