#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/subscription/usecases/ports.hpp"
#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/domain/subscription/usage_repository.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/logger/record_limit.hpp"

namespace tavok::application::subscription {

// The traffic of a subscription between two instants, read from the
// two stores split at one business-day boundary, the start of yesterday:
// daily rows for the days before it, hour buckets from it on. The boundary
// is never more than 48 hours ago, so its hours are still whole (buckets
// live 49 hours), and no hour is read from both stores or from neither,
// whether or not today's roll-up has run yet.
//
// A daily row cannot be split: the business day that holds `start` counts
// whole once it has left the bucket window (traffic of that day before
// `start` included), so a period's first partial day is never dropped.
// Within the window the buckets count from the hour that holds `start`.
// The daily rows' sum is the store's kept one
// (GetSubscriptionDailyTotal): a check read again and again costs the
// database one primary-key read while no daily row changes.
//
// A start that a usage reset or a renewal set to now has its base (what
// the use above counted already at that instant, PeriodUsageBase): the
// start's hour, and later its day, hold traffic reported before it, and
// the base takes it off. The reader is also the one that reads and keeps
// the bases (PeriodUsageBases).
class PeriodUsageReader final : public PeriodUsageBases {
 public:
  // `records`: the process's record limit, through which a failed read of
  // the buckets or of the daily rows is written (every check fails while
  // Redis or the database does not answer): the first of a minute at once,
  // the rest counted, one cause each.
  PeriodUsageReader(std::shared_ptr<::tavok::domain::subscription::SubscriptionUsageStatsRepository> stats,
                    std::shared_ptr<traffic::HourlyTrafficCache> hourly,
                    std::shared_ptr<::tavok::domain::subscription::PeriodUsageBaseRepository> bases,
                    shared::logger::LoggerPtr log, std::shared_ptr<shared::logger::RecordLimit> records);

  // `end` zero means up to now; no resource type means every type. With
  // `with_staged`, while the period runs (now before `end`), the node
  // traffic staged for the subscription and not yet moved into its buckets
  // is added, read with the buckets in one step (a
  // move between them neither hides bytes nor counts them twice; the sum
  // stops at the largest 64-bit value). A failed read of one store counts 0
  // for its part, with a warning. When `start` has a base, the part of it
  // the use counts is taken off (never below 0).
  traffic::TrafficSummary Read(const shared::Context& ctx, std::uint64_t subscription_id,
                               const std::optional<std::string>& resource_type, shared::Instant start,
                               shared::Instant end, bool with_staged = false) const;
  // The same use, or nothing when any part of it could not be read (the
  // buckets, the staging, the daily rows or the start's base), for a
  // reader that shows the figure as it stands and must not show a part of
  // it as the whole (the links' usage header). The failure is recorded as
  // Read records it.
  std::optional<traffic::TrafficSummary> ReadWhole(const shared::Context& ctx, std::uint64_t subscription_id,
                                                   const std::optional<std::string>& resource_type,
                                                   shared::Instant start, shared::Instant end,
                                                   bool with_staged = false) const;

  // Per type ("node", "forward_rule", every type), what Read counts at
  // `start` (now) for a period that starts then: the buckets of the start's
  // hour and the staged node traffic, read in one step, and the earlier
  // hours of its day.
  std::vector<::tavok::domain::subscription::PeriodUsageBase> ReadAt(const shared::Context& ctx,
                                                                     std::uint64_t subscription_id,
                                                                     shared::Instant start) override;
  void Keep(const shared::Context& ctx, std::uint64_t subscription_id, shared::Instant start,
            const std::vector<::tavok::domain::subscription::PeriodUsageBase>& bases) override;

 private:
  // A period's use, and whether every part of it was read.
  struct Use {
    traffic::TrafficSummary Sum;
    bool Whole = true;
  };
  Use Measure(const shared::Context& ctx, std::uint64_t subscription_id,
              const std::optional<std::string>& resource_type, shared::Instant start, shared::Instant end,
              bool with_staged) const;
  // The use from the two stores, without the base.
  Use Sum(const shared::Context& ctx, std::uint64_t subscription_id, const std::optional<std::string>& resource_type,
          shared::Instant start, shared::Instant end, bool with_staged, shared::Instant now) const;

  std::shared_ptr<::tavok::domain::subscription::SubscriptionUsageStatsRepository> stats_;
  std::shared_ptr<traffic::HourlyTrafficCache> hourly_;
  std::shared_ptr<::tavok::domain::subscription::PeriodUsageBaseRepository> bases_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<shared::logger::RecordLimit> records_;
};

// The start of the business day before the one that holds `now`: where
// the daily rows end and the hour buckets begin.
shared::Instant UsageSplitPoint(shared::Instant now);

}  // namespace tavok::application::subscription
