#pragma once

#include <memory>

#include "internal/domain/subscription/usage_repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// subscription_usage_stats and its day totals (usage_daily_totals). Runs on
// the shared pool with the caller's context and joins no caller's
// transaction; each write is one transaction of its own that also rebuilds
// the totals of the days its daily rows name, so the totals always equal
// their rows. A day's rows written by ReplaceDay keep the hours they were
// read from (usage_daily_rollups), whose row is each day's lock for its
// writers. Platform, per-resource, per-user and trend reads sum the
// totals (days, not subscriptions x days); per-subscription reads use the
// rows. The DATE columns hold the business date a day or month begins on;
// instant bounds are turned into the dates they enclose. Thread-safe.
//
// The reads that sum every subscription or user of a range (grouped by
// subscription, grouped by user), the owners of subscriptions and the daily
// sums of single subscriptions (GetSubscriptionDailyTotal, up to 100,000)
// are kept in memory and used only while usage_stats_generation (one
// primary-key read per call) is what it was when they were read: every
// write here and every subscription deletion raises it in its own
// transaction.
class SubscriptionUsageStatsRepositoryImpl : public domain::subscription::SubscriptionUsageStatsRepository {
 public:
  SubscriptionUsageStatsRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);

  void Upsert(const shared::Context& ctx, domain::subscription::SubscriptionUsageStats& stats) override;
  void UpsertAll(const shared::Context& ctx, const std::vector<domain::subscription::UsageStatsPtr>& rows) override;
  std::optional<domain::subscription::DayHours> GetDayHours(const shared::Context& ctx, shared::Instant day) override;
  // A deadlock (two writers of the day taking its row at once) runs the
  // transaction again from its reads, at most three times.
  domain::subscription::DayReplacement ReplaceDay(const shared::Context& ctx, shared::Instant day,
                                                  domain::subscription::DayHours hours,
                                                  const std::vector<domain::subscription::UsageStatsPtr>& rows,
                                                  shared::Instant write_by) override;
  std::vector<domain::subscription::UsageStatsPtr> GetBySubscriptionID(
      const shared::Context& ctx, std::uint64_t subscription_id, const domain::subscription::Granularity& granularity,
      shared::Instant from, shared::Instant to) override;
  domain::subscription::UsageSummary GetTotalBySubscriptionIDs(const shared::Context& ctx,
                                                               const std::vector<std::uint64_t>& subscription_ids,
                                                               const std::optional<std::string>& resource_type,
                                                               const domain::subscription::Granularity& granularity,
                                                               shared::Instant from, shared::Instant to) override;
  domain::subscription::UsageSummary GetSubscriptionDailyTotal(const shared::Context& ctx,
                                                               std::uint64_t subscription_id,
                                                               const std::optional<std::string>& resource_type,
                                                               shared::Instant from, shared::Instant to) override;
  domain::subscription::UsageSummary GetPlatformTotalUsageByResourceType(
      const shared::Context& ctx, const std::optional<std::string>& resource_type, shared::Instant from,
      shared::Instant to) override;
  std::vector<domain::subscription::SubscriptionUsageSummary> GetUsageGroupedBySubscription(
      const shared::Context& ctx, const std::optional<std::string>& resource_type, shared::Instant from,
      shared::Instant to) override;
  std::vector<domain::subscription::UserUsageSummary> GetUsageGroupedByUser(
      const shared::Context& ctx, const std::optional<std::string>& resource_type, shared::Instant from,
      shared::Instant to) override;
  std::map<std::uint64_t, std::set<std::uint64_t>> GetSubscriptionsWithUsageByUser(
      const shared::Context& ctx, const std::vector<std::uint64_t>& user_ids,
      const std::optional<std::string>& resource_type, shared::Instant from, shared::Instant to) override;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> GetSubscriptionOwners(
      const shared::Context& ctx, const std::vector<std::uint64_t>& subscription_ids) override;
  std::vector<domain::subscription::ResourceUsageSummary> GetUsageGroupedByResourceID(const shared::Context& ctx,
                                                                                      const std::string& resource_type,
                                                                                      shared::Instant from,
                                                                                      shared::Instant to) override;
  std::vector<domain::subscription::UsageTrendPoint> GetDailyUsageTrend(const shared::Context& ctx,
                                                                        const std::optional<std::string>& resource_type,
                                                                        shared::Instant from,
                                                                        shared::Instant to) override;
  std::vector<domain::subscription::UsageStatsPtr> GetDailyStatsByPeriod(const shared::Context& ctx,
                                                                         shared::Instant from, shared::Instant to,
                                                                         std::uint64_t last_id, int limit) override;

 private:
  struct Memo;
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<Memo> memo_;
};

// subscription_usages (raw records), on the shared pool like the above.
class SubscriptionUsageRepositoryImpl : public domain::subscription::SubscriptionUsageRepository {
 public:
  SubscriptionUsageRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);

  void DeleteOldRecords(const shared::Context& ctx, shared::Instant before) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::infrastructure::repository
