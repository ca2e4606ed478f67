#include "internal/application/subscription/services/period_usage.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/application/traffic/traffic_sums.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::subscription {

namespace biztime = shared::biztime;
namespace sub = ::tavok::domain::subscription;

shared::Instant UsageSplitPoint(shared::Instant now) {
  return biztime::StartOfDayUTC(biztime::StartOfDayUTC(now) - std::chrono::nanoseconds(1));
}

PeriodUsageReader::PeriodUsageReader(std::shared_ptr<sub::SubscriptionUsageStatsRepository> stats,
                                     std::shared_ptr<traffic::HourlyTrafficCache> hourly, shared::logger::LoggerPtr log)
    : stats_(std::move(stats)), hourly_(std::move(hourly)), log_(std::move(log)) {}

traffic::TrafficSummary PeriodUsageReader::Read(const shared::Context& ctx, std::uint64_t id,
                                                const std::optional<std::string>& resource_type, shared::Instant start,
                                                shared::Instant end, bool with_staged) const {
  traffic::TrafficSummary out;
  const shared::Instant now = biztime::NowUTC();
  const shared::Instant split = UsageSplitPoint(now);
  if (end == shared::Instant{}) end = now;
  const std::string type = resource_type.value_or("");

  traffic::SubscriptionTrafficQuery recent{id, type};
  recent.From = std::max(start, split);
  recent.To = std::min(end, now);
  recent.Buckets = recent.From < end && recent.From < now;
  recent.Staged = with_staged;
  traffic::TrafficSummary staged;
  if (recent.Buckets || recent.Staged) {
    try {
      const auto got = hourly_->GetSubscriptionTraffic(ctx, recent);
      out = got.Buckets;
      staged = got.Staged;
    } catch (...) {
      log_->Warn("failed to get recent traffic from Redis", "subscription_id", id, "resource_type", type, "from",
                 shared::utils::FormatRFC3339(recent.From), "to", shared::utils::FormatRFC3339(recent.To), "staged",
                 with_staged, "error", std::current_exception());
    }
  }

  if (start < split) {
    const shared::Instant to = std::min(end, split - std::chrono::nanoseconds(1));
    // From the start of the day that holds `start`: its row counts whole.
    const shared::Instant day = biztime::StartOfDayUTC(start);
    try {
      traffic::AddTraffic(out, stats_->GetSubscriptionDailyTotal(ctx, id, resource_type, day, to));
    } catch (...) {
      log_->Warn("failed to get historical traffic from stats", "subscription_id", id, "resource_type", type, "from",
                 shared::utils::FormatRFC3339(start), "to", shared::utils::FormatRFC3339(to), "error",
                 std::current_exception());
    }
  }

  traffic::AddTraffic(out, staged);
  return out;
}

}  // namespace tavok::application::subscription
