/*
 * Adds up the upload and download bytes of a span of business-zone hours. Sum walks the span hour
 * by hour, takes the buckets of each hour from Hour, drops those its filters exclude and adds the
 * rest with AddBytes. Hour answers from hours_ and turns to the cache only for an hour not yet in
 * that map, so calls of Sum on one object share what was read.
 */
#include "internal/application/telegram/services/hourly_traffic_window.hpp"

#include <chrono>
#include <utility>

#include <limits>
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::telegram {

std::uint64_t AddBytes(std::uint64_t a, std::uint64_t b) {
  // Comparing with max - b cannot wrap, whereas testing a + b would come too late.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

HourlyTrafficWindow::HourlyTrafficWindow(std::shared_ptr<traffic::HourlyTrafficCache> cache,
                                         shared::logger::LoggerPtr log)
    : cache_(std::move(cache)), log_(std::move(log)) {}

const std::vector<traffic::HourlyTrafficData>& HourlyTrafficWindow::Hour(const shared::Context& ctx,
                                                                         shared::Instant hour) {
  auto it = hours_.find(hour);
  if (it != hours_.end()) return it->second;
  std::vector<traffic::HourlyTrafficData> buckets;
  if (auto failure = shared::errors::Capture([&] { buckets = cache_->GetAllHourlyTraffic(ctx, hour); })) {
    log_->Warn("failed to get hourly traffic from cache", "hour",
               shared::biztime::FormatInBizTimezone(hour, "%Y-%m-%d %H:%M"), "error", failure);
  }
  // After a failed read the empty list is stored too, so that hour is neither read nor logged
  // again. Later inserts into a std::map leave the returned reference valid.
  return hours_.emplace(hour, std::move(buckets)).first->second;
}

std::uint64_t HourlyTrafficWindow::Sum(const shared::Context& ctx, shared::Instant from, shared::Instant to,
                                       const std::set<std::uint64_t>* subscription_ids,
                                       const std::string& resource_type) {
  if (!cache_ || to < from) return 0;
  std::uint64_t total = 0;
  // From 10:40 to 12:05 the hours 10, 11 and 12 are read, each in full.
  const shared::Instant last = shared::biztime::TruncateToHourInBiz(to);
  for (shared::Instant hour = shared::biztime::TruncateToHourInBiz(from); hour <= last;
       hour = shared::biztime::TruncateToHourInBiz(hour + std::chrono::hours(1))) {
    for (const auto& b : Hour(ctx, hour)) {
      if (subscription_ids != nullptr && subscription_ids->count(b.SubscriptionID) == 0) continue;
      if (!resource_type.empty() && b.ResourceType != resource_type) continue;
      // A negative count cast to unsigned would turn into a huge total, so only positive ones are
      // added.
      if (b.Upload > 0) total = AddBytes(total, static_cast<std::uint64_t>(b.Upload));
      if (b.Download > 0) total = AddBytes(total, static_cast<std::uint64_t>(b.Download));
    }
  }
  return total;
}

}  // namespace tavok::application::telegram
