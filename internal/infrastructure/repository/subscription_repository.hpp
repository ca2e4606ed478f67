#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/subscription/repository.hpp"
#include "internal/infrastructure/repository/change_announcer.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// Sort fields the subscription list accepts; anything else sorts by
// creation time.
inline constexpr std::string_view kAllowedSubscriptionSortByFields[] = {
    "id", "sid", "user_id", "plan_id", "status", "start_date", "end_date", "created_at", "updated_at"};

// "Usable now" as a SQL condition on the subscriptions table (or the given
// alias): a status that grants service, a start that has come and an end
// not passed. The statement binds the current instant as ":now". Every
// query that hands out access uses it, as Subscription::IsUsableAt does in
// memory.
std::string UsableNowCondition(std::string_view alias = {});

// Subscriptions in the subscriptions table. Every operation joins the
// transaction the context carries (deletion stands or falls with the
// revocation of the tokens). Soft-deleted rows are invisible to every
// statement but the unique indexes; a missing row on a lookup is an empty
// pointer, and Delete of a missing row does nothing. Update writes only
// over the version it read. Thread-safe.
class SubscriptionRepositoryImpl : public domain::subscription::SubscriptionRepository {
 public:
  // changes: where its writes are announced (kind "subscription").
  SubscriptionRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log,
                             std::shared_ptr<application::invalidation::InvalidationPublisher> changes = nullptr);

  void Create(const shared::Context& ctx, domain::subscription::Subscription& subscription) override;
  domain::subscription::SubscriptionPtr GetByID(const shared::Context& ctx, std::uint64_t id) override;
  domain::subscription::SubscriptionPtr GetBySID(const shared::Context& ctx, std::string_view sid) override;
  std::map<std::uint64_t, domain::subscription::SubscriptionPtr> GetByIDs(
      const shared::Context& ctx, const std::vector<std::uint64_t>& ids) override;
  std::vector<domain::subscription::SubscriptionPtr> GetByUserID(const shared::Context& ctx,
                                                                 std::uint64_t user_id) override;
  // The user's subscriptions usable now, newest first.
  std::vector<domain::subscription::SubscriptionPtr> GetActiveByUserID(const shared::Context& ctx,
                                                                       std::uint64_t user_id) override;
  // Reads the node's groups, the plans of those that are active, then the
  // plans' subscriptions usable now: one whose end has passed gives the
  // node's agent no credential, whatever its status says.
  std::vector<domain::subscription::SubscriptionPtr> GetActiveSubscriptionsByNodeID(const shared::Context& ctx,
                                                                                    std::uint64_t node_id) override;
  void Update(const shared::Context& ctx, domain::subscription::Subscription& subscription) override;
  bool Suspend(const shared::Context& ctx, std::uint64_t id, std::string_view reason, shared::Instant at) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  // Usable subscriptions with auto-renewal whose end lies within the next
  // `days` days (both ends included), soonest first.
  std::vector<domain::subscription::SubscriptionPtr> FindExpiringSubscriptions(const shared::Context& ctx,
                                                                               int days) override;
  // "active", "trialing" or "past_due" with the end passed, earliest first.
  std::vector<domain::subscription::SubscriptionPtr> FindExpiredSubscriptions(const shared::Context& ctx) override;
  std::vector<domain::subscription::SubscriptionPtr> FindStartedBetween(const shared::Context& ctx,
                                                                        shared::Instant after,
                                                                        shared::Instant until) override;
  domain::subscription::SubscriptionListResult List(const shared::Context& ctx,
                                                    const domain::subscription::SubscriptionFilter& filter) override;
  std::int64_t CountByPlanID(const shared::Context& ctx, std::uint64_t plan_id) override;
  std::int64_t CountByStatus(const shared::Context& ctx, std::string_view status) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
  ChangeAnnouncer changes_;
};

}  // namespace tavok::infrastructure::repository
