#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::cache {

class RedisClient;

// The Redis layout of the hour buckets, shared with every process and tool
// that reads them:
//   bucket      "sub_hourly:<hour id>:<subscription id>:<type>:<resource id>"
//               hash with "upload" and "download", raised only by HINCRBY
//   active set  "sub_hourly:active:<hour id>", the bucket keys of that hour
// Both live 49 hours after their last write. The hour id is the business
// hour as ten digits, YYYYMMDDHH.
inline constexpr std::string_view kHourlyKeyPrefix = "sub_hourly:";
inline constexpr std::string_view kHourlyActiveSetPrefix = "sub_hourly:active:";
inline constexpr std::chrono::seconds kHourlyTrafficTTL = std::chrono::hours(49);

std::string HourID(shared::Instant t);
std::string HourlyBucketKey(std::string_view hour_id, std::uint64_t subscription_id, std::string_view resource_type,
                            std::uint64_t resource_id);
std::string HourlyActiveSetKey(std::string_view hour_id);

// The parts of a bucket key. Throws errors::Error "invalid key prefix: <key>",
// "invalid key format: <key>", "invalid subscription ID in key <key>: ..." or
// "invalid resource ID in key <key>: ...".
struct HourlyTrafficKey {
  std::string HourID;
  std::uint64_t SubscriptionID = 0;
  std::string ResourceType;
  std::uint64_t ResourceID = 0;
};
HourlyTrafficKey ParseHourlyTrafficKey(std::string_view key);

// HourlyTrafficCache over the process's Redis client. Keeps no state; every
// write is one pipeline (one exchange, not a transaction).
class RedisHourlyTrafficCache final : public application::traffic::HourlyTrafficCache {
 public:
  RedisHourlyTrafficCache(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger);

  void CleanupHour(const shared::Context& ctx, shared::Instant hour) override;
  std::vector<application::traffic::HourlyTrafficData> GetAllHourlyTraffic(const shared::Context& ctx,
                                                                           shared::Instant hour) override;
  std::vector<application::traffic::HourlyTrafficData> GetAndCleanupHour(const shared::Context& ctx,
                                                                         shared::Instant hour) override;
  Counters GetHourlyTraffic(const shared::Context& ctx, shared::Instant hour, std::uint64_t subscription_id,
                            std::string_view resource_type, std::uint64_t resource_id) override;
  std::vector<application::traffic::HourlyTrafficPoint> GetHourlyTrafficRange(
      const shared::Context& ctx, std::uint64_t subscription_id, std::string_view resource_type,
      std::uint64_t resource_id, shared::Instant from, shared::Instant to) override;
  std::map<std::uint64_t, application::traffic::TrafficSummary> GetTotalTrafficBySubscriptionIDs(
      const shared::Context& ctx, const std::vector<std::uint64_t>& subscription_ids, std::string_view resource_type,
      shared::Instant from, shared::Instant to) override;
  std::set<std::pair<std::string, std::uint64_t>> GetSubscriptionResources(const shared::Context& ctx,
                                                                          std::uint64_t subscription_id,
                                                                          shared::Instant from,
                                                                          shared::Instant to) override;
  std::vector<application::traffic::HourlyTrafficData> GetAllHourlyTrafficBatch(const shared::Context& ctx,
                                                                                shared::Instant from,
                                                                                shared::Instant to) override;
  application::traffic::TrafficSummary GetPlatformTotalTraffic(const shared::Context& ctx,
                                                               std::string_view resource_type, shared::Instant from,
                                                               shared::Instant to) override;
  std::map<std::uint64_t, application::traffic::TrafficSummary> GetTrafficGroupedBySubscription(
      const shared::Context& ctx, std::string_view resource_type, shared::Instant from, shared::Instant to) override;
  std::map<std::uint64_t, application::traffic::TrafficSummary> GetTrafficGroupedByResourceID(
      const shared::Context& ctx, std::string_view resource_type, shared::Instant from, shared::Instant to) override;
  void IncrementHourlyTraffic(const shared::Context& ctx, std::uint64_t subscription_id, std::string_view resource_type,
                              std::uint64_t resource_id, std::int64_t upload, std::int64_t download) override;

 private:
  // Every key of the hours' active sets, in one exchange; any failure is
  // thrown.
  std::vector<std::string> ActiveKeys(const shared::Context& ctx, const std::vector<std::string>& hours);

  std::shared_ptr<RedisClient> client_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::infrastructure::cache
