#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::telegram {

// a + b, held at the largest value instead of wrapping.
std::uint64_t AddBytes(std::uint64_t a, std::uint64_t b);

// Reads the hour buckets of traffic accounting for one run of a job: each
// business-zone hour is fetched once and kept, so that many bindings or
// plans summed over the same hours cost one read per hour. A failed hour
// is logged and counts 0. Not thread-safe; one per run.
class HourlyTrafficWindow {
 public:
  HourlyTrafficWindow(std::shared_ptr<traffic::HourlyTrafficCache> cache, shared::logger::LoggerPtr log);

  // Upload plus download of the hours from the hour of `from` to the hour
  // of `to`, both included. With subscription ids, only theirs count; an
  // empty resource type counts every type.
  std::uint64_t Sum(const shared::Context& ctx, shared::Instant from, shared::Instant to,
                    const std::set<std::uint64_t>* subscription_ids, const std::string& resource_type);

 private:
  const std::vector<traffic::HourlyTrafficData>& Hour(const shared::Context& ctx, shared::Instant hour);

  std::shared_ptr<traffic::HourlyTrafficCache> cache_;
  shared::logger::LoggerPtr log_;
  std::map<shared::Instant, std::vector<traffic::HourlyTrafficData>> hours_;
};

}  // namespace tavok::application::telegram
