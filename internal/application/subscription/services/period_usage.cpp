#include "internal/application/subscription/services/period_usage.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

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

traffic::TrafficSummary PeriodUsageReader::Read(const shared::Context& ctx, const std::vector<std::uint64_t>& ids,
                                                const std::optional<std::string>& resource_type, shared::Instant start,
                                                shared::Instant end) const {
  traffic::TrafficSummary out;
  if (ids.empty()) return out;
  const shared::Instant now = biztime::NowUTC();
  const shared::Instant split = UsageSplitPoint(now);
  if (end == shared::Instant{}) end = now;
  const std::string type = resource_type.value_or("");

  const shared::Instant from = std::max(start, split);
  if (from < end && from < now) {
    const shared::Instant to = std::min(end, now);
    try {
      for (const auto& [id, sum] : hourly_->GetTotalTrafficBySubscriptionIDs(ctx, ids, type, from, to)) {
        out.Upload += sum.Upload;
        out.Download += sum.Download;
        out.Total += sum.Total;
      }
    } catch (...) {
      log_->Warn("failed to get recent traffic from Redis", "subscription_ids", ids.size(), "resource_type", type,
                 "from", shared::utils::FormatRFC3339(from), "to", shared::utils::FormatRFC3339(to), "error",
                 std::current_exception());
    }
  }

  if (start < split) {
    const shared::Instant to = std::min(end, split - std::chrono::nanoseconds(1));
    // From the start of the day that holds `start`: its row counts whole.
    const shared::Instant day = biztime::StartOfDayUTC(start);
    try {
      const auto sum = stats_->GetTotalBySubscriptionIDs(ctx, ids, resource_type, sub::Granularity::Daily(), day, to);
      out.Upload += sum.Upload;
      out.Download += sum.Download;
      out.Total += sum.Total;
    } catch (...) {
      log_->Warn("failed to get historical traffic from stats", "subscription_ids", ids.size(), "resource_type", type,
                 "from", shared::utils::FormatRFC3339(start), "to", shared::utils::FormatRFC3339(to), "error",
                 std::current_exception());
    }
  }
  return out;
}

}  // namespace tavok::application::subscription
