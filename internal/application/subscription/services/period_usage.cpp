#include "internal/application/subscription/services/period_usage.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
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
                                     std::shared_ptr<traffic::HourlyTrafficCache> hourly, shared::logger::LoggerPtr log,
                                     std::shared_ptr<shared::logger::RecordLimit> records)
    : stats_(std::move(stats)),
      hourly_(std::move(hourly)),
      log_(shared::logger::Required(std::move(log), "PeriodUsageReader")),
      records_(std::move(records)) {
  if (!records_) throw std::invalid_argument("PeriodUsageReader: no record limit");
}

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
      const std::exception_ptr failure = std::current_exception();
      constexpr const char* kRecentFailed = "failed to get recent traffic from Redis";
      if (records_->Admit(shared::logger::Level::Warn, kRecentFailed, {}, [&](shared::logger::Tally& t) {
            t.Last("subscription_id", id);
            t.Last("error", shared::logger::ToValue(failure));
          })) {
        log_->Warn(kRecentFailed, "subscription_id", id, "resource_type", type, "from",
                   shared::utils::FormatRFC3339(recent.From), "to", shared::utils::FormatRFC3339(recent.To), "staged",
                   with_staged, "error", failure);
      }
    }
  }

  if (start < split) {
    const shared::Instant to = std::min(end, split - std::chrono::nanoseconds(1));
    // From the start of the day that holds `start`: its row counts whole.
    const shared::Instant day = biztime::StartOfDayUTC(start);
    try {
      const auto sum = stats_->GetSubscriptionDailyTotal(ctx, id, resource_type, day, to);
      out.Upload += sum.Upload;
      out.Download += sum.Download;
      out.Total += sum.Total;
    } catch (...) {
      log_->Warn("failed to get historical traffic from stats", "subscription_id", id, "resource_type", type, "from",
                 shared::utils::FormatRFC3339(start), "to", shared::utils::FormatRFC3339(to), "error",
                 std::current_exception());
    }
  }

  const auto add = [](std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  };
  out.Upload = add(out.Upload, staged.Upload);
  out.Download = add(out.Download, staged.Download);
  out.Total = add(out.Total, staged.Total);
  return out;
}

}  // namespace tavok::application::subscription
