#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/domain/subscription/usage_repository.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::domain::subscription {
class SubscriptionRepository;
class PlanRepository;
}  // namespace tavok::domain::subscription
namespace tavok::domain::user {
class Repository;
}
namespace tavok::domain::node {
class NodeRepository;
}
namespace tavok::domain::forward {
class Repository;
}

namespace tavok::application::subscription {

// An administrator's question: business days From..To (both whole days, To
// included), optionally one resource type, and a page of a list.
struct TrafficStatsQuery {
  shared::Instant From{};  // start of the first business day
  shared::Instant To{};    // start of the last business day
  std::optional<std::string> ResourceType;
  int Page = 1;
  int PageSize = 20;
};

struct TrafficOverview {
  std::uint64_t TotalUpload = 0;
  std::uint64_t TotalDownload = 0;
  std::uint64_t TotalTraffic = 0;
  std::int64_t ActiveSubscriptions = 0;
  std::int64_t ActiveUsers = 0;
  std::int64_t TotalNodes = 0;
  std::int64_t TotalForwardRules = 0;
};

struct UserTrafficStatsItem {
  std::string UserSID;
  std::string Email;
  std::string Name;
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
  int SubscriptionsCount = 0;
};

struct SubscriptionTrafficStatsItem {
  std::string SubscriptionSID;
  std::string UserSID;  // empty when the owner is gone
  std::string UserEmail;
  std::string PlanName;
  std::string Status;
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
};

struct NodeTrafficStatsItem {
  std::string NodeSID;
  std::string Name;
  std::string Status;
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
};

template <typename Item>
struct TrafficStatsPage {
  std::vector<Item> Items;
  std::int64_t Total = 0;  // entries with traffic in the range, over all pages
  int Page = 1;
  int PageSize = 20;
};

struct TrafficRankingItem {
  int Rank = 0;  // 1 for the largest; a row that is gone leaves its rank unused
  std::string ID;
  std::string Name;  // the e-mail address for users, the public id for subscriptions
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
};

struct TrafficTrendPoint {
  std::string Period;  // business zone: "YYYY-MM-DD HH:00", "YYYY-MM-DD" or "YYYY-MM"
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
};

// The administrator's traffic statistics over a range of business days,
// read by the same split as the quota: hour buckets from the start of
// yesterday, daily rows before it, so no hour is counted twice or missed.
// Every group of the daily rows is read (the figures are exact, not the
// largest N): platform, node, user and trend figures from the stores' day
// totals, per-subscription ones from the rows, summed and grouped in SQL;
// names are looked up for the page (or the ranked) only. Bucket failures
// leave the daily part alone (with a warning, through `records`: once a
// minute, as Redis away fails every read alike); daily-row and
// look-up failures answer 500.
class TrafficStatsUseCases {
 public:
  TrafficStatsUseCases(std::shared_ptr<::tavok::domain::subscription::SubscriptionUsageStatsRepository> stats,
                       std::shared_ptr<traffic::HourlyTrafficCache> hourly,
                       std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions,
                       std::shared_ptr<::tavok::domain::subscription::PlanRepository> plans,
                       std::shared_ptr<::tavok::domain::user::Repository> users,
                       std::shared_ptr<::tavok::domain::node::NodeRepository> nodes,
                       std::shared_ptr<::tavok::domain::forward::Repository> rules, shared::logger::LoggerPtr log,
                       std::shared_ptr<shared::logger::RecordLimit> records);

  TrafficOverview GetOverview(const shared::Context& ctx, const TrafficStatsQuery& q) const;
  TrafficStatsPage<UserTrafficStatsItem> GetUserStats(const shared::Context& ctx, const TrafficStatsQuery& q) const;
  TrafficStatsPage<SubscriptionTrafficStatsItem> GetSubscriptionStats(const shared::Context& ctx,
                                                                      const TrafficStatsQuery& q) const;
  // Node traffic only; the resource type of the query is not read.
  TrafficStatsPage<NodeTrafficStatsItem> GetNodeStats(const shared::Context& ctx, const TrafficStatsQuery& q) const;

  // The `limit` (0: 10, at most 100) users or subscriptions with the most
  // traffic, ranked over every subscription's exact traffic.
  std::vector<TrafficRankingItem> GetUserRanking(const shared::Context& ctx, const TrafficStatsQuery& q,
                                                 int limit) const;
  std::vector<TrafficRankingItem> GetSubscriptionRanking(const shared::Context& ctx, const TrafficStatsQuery& q,
                                                         int limit) const;
  // Traffic per hour (the last 48 hours only), day or month, oldest first;
  // periods without traffic are left out. Days and months take the quota's
  // split, so today and the running month are shown too.
  std::vector<TrafficTrendPoint> GetTrend(const shared::Context& ctx, const TrafficStatsQuery& q,
                                          const std::string& granularity) const;

 private:
  // Per subscription over the range, both stores merged, largest first; a
  // failed daily read answers 500 with `failure`.
  std::vector<::tavok::domain::subscription::SubscriptionUsageSummary> PerSubscription(const shared::Context& ctx,
                                                                                       const TrafficStatsQuery& q,
                                                                                       const char* failure_log,
                                                                                       const char* failure) const;
  // Per user over the range (live subscriptions only), both stores merged,
  // largest first; with the subscriptions that had bucket traffic and their
  // owners, and where the daily rows ended.
  struct PerUserTraffic {
    std::vector<::tavok::domain::subscription::UserUsageSummary> Users;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> RecentOwned;  // (owner, subscription)
    bool History = false;
    shared::Instant HistoryTo{};
  };
  PerUserTraffic PerUser(const shared::Context& ctx, const TrafficStatsQuery& q, const char* failure_log,
                         const char* failure) const;
  // The buckets' traffic per subscription in [from, to]; none while Redis
  // fails (recorded once a minute), so the daily rows still answer.
  std::vector<traffic::SubscriptionTrafficSummary> RecentPerSubscription(const shared::Context& ctx,
                                                                         const TrafficStatsQuery& q,
                                                                         shared::Instant from,
                                                                         shared::Instant to) const;
  // The traffic of each business hour with any in [from, to], in order.
  std::vector<std::pair<shared::Instant, ::tavok::domain::subscription::UsageTrendPoint>> Hours(
      const shared::Context& ctx, const std::optional<std::string>& type, shared::Instant from,
      shared::Instant to) const;

  std::shared_ptr<::tavok::domain::subscription::SubscriptionUsageStatsRepository> stats_;
  std::shared_ptr<traffic::HourlyTrafficCache> hourly_;
  std::shared_ptr<::tavok::domain::subscription::SubscriptionRepository> subscriptions_;
  std::shared_ptr<::tavok::domain::subscription::PlanRepository> plans_;
  std::shared_ptr<::tavok::domain::user::Repository> users_;
  std::shared_ptr<::tavok::domain::node::NodeRepository> nodes_;
  std::shared_ptr<::tavok::domain::forward::Repository> rules_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
};

}  // namespace tavok::application::subscription
