#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/domain/subscription/usage.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::domain::subscription {

using UsageStatsPtr = std::shared_ptr<SubscriptionUsageStats>;

// The hours of a business day that a roll-up read: bit h stands for the
// day's hour h.
using DayHours = std::uint32_t;
inline constexpr DayHours kWholeDayHours = 0x00FFFFFF;

// What became of ReplaceDay's rows, and the hours the day's rows hold
// after it.
struct DayReplacement {
  enum class Outcome {
    Written,    // the rows replaced the day's
    HasFuller,  // the day's rows hold at least as many hours: left as they are
    TooLate,    // the clock had passed the write's limit: nothing written
  };
  Outcome Result = Outcome::Written;
  DayHours Hours = 0;
};

// The only way into the daily and monthly statistics rows. Bounds are
// instants compared with the instant a row stands for (the start of its
// business day or month); a zero instant leaves that side open. Failures
// are thrown as "<what failed>: <cause>"; a row that cannot be rebuilt
// fails the whole read.
class SubscriptionUsageStatsRepository {
 public:
  virtual ~SubscriptionUsageStatsRepository() = default;

  // Inserts the row; a row with the same subscription, resource, granularity
  // and period gets the new counters and update time (replaced, not added).
  // A daily row's day totals are rebuilt in the same transaction.
  virtual void Upsert(const ::tavok::shared::Context& ctx, SubscriptionUsageStats& stats) = 0;
  // Upsert of many rows in one transaction, all or none, rebuilding the
  // day totals of every day a daily row names once. Ids are not reported.
  virtual void UpsertAll(const ::tavok::shared::Context& ctx, const std::vector<UsageStatsPtr>& rows) = 0;
  // The hours the daily rows of the business day that begins at `day` were
  // read from: nothing when it has no daily rows, every hour for rows
  // written before the hours were kept. Waits for a write of the day that
  // is under way, so what it answers stays until the next write begins.
  virtual std::optional<DayHours> GetDayHours(const ::tavok::shared::Context& ctx, ::tavok::shared::Instant day) = 0;
  // Writes `rows`, read from the `hours` of the business day that begins at
  // `day` (every row daily, of that day), in place of the day's daily rows,
  // those not among them deleted, with the day's totals and its hours, in
  // one transaction: only when they hold more hours than the day's rows
  // (compared under the day's lock, so of two writers the one that read
  // more hours stays) and the business clock is before `write_by` then.
  virtual DayReplacement ReplaceDay(const ::tavok::shared::Context& ctx, ::tavok::shared::Instant day, DayHours hours,
                                    const std::vector<UsageStatsPtr>& rows, ::tavok::shared::Instant write_by) = 0;
  // The subscription's rows with from <= period <= to, oldest first.
  virtual std::vector<UsageStatsPtr> GetBySubscriptionID(const ::tavok::shared::Context& ctx,
                                                         std::uint64_t subscription_id, const Granularity& granularity,
                                                         ::tavok::shared::Instant from,
                                                         ::tavok::shared::Instant to) = 0;
  // Sums over the subscriptions' rows with from <= period <= to; a present
  // resource type (even empty) narrows to that type. No ids: zeros, no query.
  virtual UsageSummary GetTotalBySubscriptionIDs(const ::tavok::shared::Context& ctx,
                                                 const std::vector<std::uint64_t>& subscription_ids,
                                                 const std::optional<std::string>& resource_type,
                                                 const Granularity& granularity, ::tavok::shared::Instant from,
                                                 ::tavok::shared::Instant to) = 0;
  // GetTotalBySubscriptionIDs of one subscription's daily rows, kept: the
  // same bounds give the kept sum again while no daily row has been written
  // and no subscription deleted since, in any process (one primary-key read
  // tells). For the checks that read one period again and again. A failure
  // is thrown without a record: the caller writes one.
  virtual UsageSummary GetSubscriptionDailyTotal(const ::tavok::shared::Context& ctx, std::uint64_t subscription_id,
                                                 const std::optional<std::string>& resource_type,
                                                 ::tavok::shared::Instant from, ::tavok::shared::Instant to) = 0;
  // The sums of every daily row with from <= period <= to, of one type when
  // one is given.
  virtual UsageSummary GetPlatformTotalUsageByResourceType(const ::tavok::shared::Context& ctx,
                                                           const std::optional<std::string>& resource_type,
                                                           ::tavok::shared::Instant from,
                                                           ::tavok::shared::Instant to) = 0;
  // The same rows summed per subscription (rows without one are left out),
  // every group, largest total first.
  virtual std::vector<SubscriptionUsageSummary> GetUsageGroupedBySubscription(
      const ::tavok::shared::Context& ctx, const std::optional<std::string>& resource_type,
      ::tavok::shared::Instant from, ::tavok::shared::Instant to) = 0;
  // Per user, the daily rows of the user's subscriptions that are not
  // deleted (rows of unknown subscriptions count for nobody), every user with
  // such a row, largest total first.
  virtual std::vector<UserUsageSummary> GetUsageGroupedByUser(const ::tavok::shared::Context& ctx,
                                                              const std::optional<std::string>& resource_type,
                                                              ::tavok::shared::Instant from,
                                                              ::tavok::shared::Instant to) = 0;
  // The subscriptions of these users that are not deleted and have a daily
  // row in the range, per user.
  virtual std::map<std::uint64_t, std::set<std::uint64_t>> GetSubscriptionsWithUsageByUser(
      const ::tavok::shared::Context& ctx, const std::vector<std::uint64_t>& user_ids,
      const std::optional<std::string>& resource_type, ::tavok::shared::Instant from, ::tavok::shared::Instant to) = 0;
  // (subscription, owner) for each of these subscriptions that is not
  // deleted, in subscription order: how traffic kept per subscription
  // elsewhere is given to users.
  virtual std::vector<std::pair<std::uint64_t, std::uint64_t>> GetSubscriptionOwners(
      const ::tavok::shared::Context& ctx, const std::vector<std::uint64_t>& subscription_ids) = 0;
  // The daily rows of one resource type summed per resource, every group,
  // largest total first.
  virtual std::vector<ResourceUsageSummary> GetUsageGroupedByResourceID(const ::tavok::shared::Context& ctx,
                                                                        const std::string& resource_type,
                                                                        ::tavok::shared::Instant from,
                                                                        ::tavok::shared::Instant to) = 0;
  // The daily rows with from <= period <= to (of one type when one is
  // given) summed per day, in ascending order of day.
  virtual std::vector<UsageTrendPoint> GetDailyUsageTrend(const ::tavok::shared::Context& ctx,
                                                          const std::optional<std::string>& resource_type,
                                                          ::tavok::shared::Instant from,
                                                          ::tavok::shared::Instant to) = 0;
  // Daily rows with from <= period < to and id > last_id, by ascending id,
  // at most `limit`: one page of a keyset walk.
  virtual std::vector<UsageStatsPtr> GetDailyStatsByPeriod(const ::tavok::shared::Context& ctx,
                                                           ::tavok::shared::Instant from, ::tavok::shared::Instant to,
                                                           std::uint64_t last_id, int limit) = 0;
};

// The bases kept with the period starts that usage resets and renewals set
// (subscription_usage_bases).
class PeriodUsageBaseRepository {
 public:
  virtual ~PeriodUsageBaseRepository() = default;

  // Keeps the bases of the subscription's period starting at `start`, in
  // the transaction the context carries, in place of those of its earlier
  // starts. It locks the subscription's own rows only: saves for different
  // subscriptions at once never wait on each other.
  virtual void Save(const ::tavok::shared::Context& ctx, std::uint64_t subscription_id, ::tavok::shared::Instant start,
                    const std::vector<PeriodUsageBase>& bases) = 0;
  // The bases kept with exactly this start of the subscription's period;
  // none for a start no reset or renewal set.
  virtual std::vector<PeriodUsageBase> Find(const ::tavok::shared::Context& ctx, std::uint64_t subscription_id,
                                            ::tavok::shared::Instant start) = 0;
  // The bases another read found with the subscription's row, in the same
  // statement (so committed with the start it holds): a later Find of that
  // start may answer them without a read of its own.
  virtual void FoundWithStart(std::uint64_t subscription_id, ::tavok::shared::Instant start,
                              const std::vector<PeriodUsageBase>& bases) = 0;
};

// Raw usage records.
class SubscriptionUsageRepository {
 public:
  virtual ~SubscriptionUsageRepository() = default;

  // Deletes every record with period < before.
  virtual void DeleteOldRecords(const ::tavok::shared::Context& ctx, ::tavok::shared::Instant before) = 0;
};

}  // namespace tavok::domain::subscription
