#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/subscription/dto/subscription_dto.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/domain/user/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::subscription {

// What the read side of subscriptions needs: the subscriptions, their plans
// and their owners.
struct SubscriptionReadStores {
  std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions;
  std::shared_ptr<::tavok::domain::subscription::PlanRepository> plans;
  std::shared_ptr<::tavok::domain::user::Repository> users;
};

// The answer record of one subscription with its plan (absent when the plan
// is gone) and its owner (absent when gone or unreadable: logged). A plan
// lookup that fails fails the call, unless `plan_optional` (then it is
// logged and the answer has no plan).
dto::SubscriptionDTO DescribeSubscription(const ::tavok::shared::Context& ctx, const SubscriptionReadStores& stores,
                                          const ::tavok::domain::subscription::Subscription& subscription,
                                          std::string_view base_url, const ::tavok::shared::logger::LoggerPtr& log,
                                          bool plan_optional = false);

class GetSubscriptionUseCase {
 public:
  GetSubscriptionUseCase(SubscriptionReadStores stores, ::tavok::shared::logger::LoggerPtr logger,
                         std::string base_url);
  // Not found: "subscription not found" (404).
  dto::SubscriptionDTO Execute(const ::tavok::shared::Context& ctx, std::uint64_t subscription_id) const;
  dto::SubscriptionDTO ExecuteBySID(const ::tavok::shared::Context& ctx, std::string_view sid) const;

 private:
  SubscriptionReadStores stores_;
  ::tavok::shared::logger::LoggerPtr log_;
  std::string base_url_;
};

struct ListUserSubscriptionsQuery {
  std::optional<std::uint64_t> UserID;  // absent: every user's
  std::optional<std::string> Status;
  std::int64_t Page = 0;      // below 1 reads as 1
  std::int64_t PageSize = 0;  // below 1 reads as 20, above 100 as 100
};

struct ListUserSubscriptionsResult {
  std::vector<dto::SubscriptionDTO> Subscriptions;
  std::int64_t Total = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
};

// A page of subscriptions, newest first, each with its plan and owner. The
// plans and owners of a page are read in one batch each, whatever the page
// size; one that cannot be read is logged and its subscriptions are
// answered without it.
class ListUserSubscriptionsUseCase {
 public:
  ListUserSubscriptionsUseCase(SubscriptionReadStores stores, ::tavok::shared::logger::LoggerPtr logger,
                               std::string base_url);
  ListUserSubscriptionsResult Execute(const ::tavok::shared::Context& ctx,
                                      const ListUserSubscriptionsQuery& query) const;

 private:
  SubscriptionReadStores stores_;
  ::tavok::shared::logger::LoggerPtr log_;
  std::string base_url_;
};

}  // namespace tavok::application::subscription
