#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/traffic_keys.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::common {
class AgentRecordLimit;
}

namespace tavok::infrastructure::cache {

class TrafficLedger;
class RedisClient;
struct Reply;

// The keys of the hour buckets and their day sums: traffic_keys.hpp.
//
// Counters never leave the signed 64-bit range. A raise that a bucket, or
// its subscription's sums of the day ("subs" fields, hour sums), cannot
// take is refused whole: nothing is written. A sum over everyone's traffic
// ("total", "resources") that cannot take it stays at 9223372036854775807
// with the field "<field>:clamped" = "1" beside it, is never lowered again
// and reads as that maximum until its day is built anew; a build holds
// every sum it makes there, marked alike.

// HourlyTrafficCache over the process's Redis client. Every write is one
// pipeline (one exchange, not a transaction). The only state it keeps is
// the last days' sums as read, each with its day's version: a read of
// whole days reads the versions and only the sums that moved since.
class RedisHourlyTrafficCache final : public application::traffic::HourlyTrafficCache {
 public:
  // One field pair of a day's sums: subscription id (subs) or resource id
  // (resources), 0 where the kind has none.
  struct DaySum {
    std::uint64_t subscription = 0;
    std::string type;
    std::uint64_t resource = 0;
    std::int64_t upload = 0, download = 0;
  };

  // ledger: the process's one, over the same client, shared by its traffic
  // caches (a second one would restore the same days again, beside it).
  // records: limits the records of refused raises and of day sums held
  // at their maximum.
  RedisHourlyTrafficCache(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger,
                          std::shared_ptr<TrafficLedger> ledger,
                          std::shared_ptr<application::common::AgentRecordLimit> records);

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
  // One script, whatever the hours, resources and staged pairs: the days'
  // sums are built where missing, each day of the window is one read of the
  // subscription's hour sums, and the staging one read of its staged sum
  // (built from its pairs where missing or where a pair expired). When the
  // script fails on the server, the buckets are read as
  // GetTotalTrafficBySubscriptionIDs reads them and the staged pairs one by
  // one (a failure there counts nothing, with a warning).
  application::traffic::SubscriptionTraffic GetSubscriptionTraffic(
      const shared::Context& ctx, const application::traffic::SubscriptionTrafficQuery& query) override;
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
  std::vector<application::traffic::SubscriptionTrafficSummary> GetTrafficGroupedBySubscription(
      const shared::Context& ctx, std::string_view resource_type, shared::Instant from, shared::Instant to) override;
  std::map<std::uint64_t, application::traffic::TrafficSummary> GetTrafficGroupedByResourceID(
      const shared::Context& ctx, std::string_view resource_type, shared::Instant from, shared::Instant to) override;

  // Raises the bucket of the current hour, with its day's sums, in one
  // step; a negative value adds nothing and does not hold back the other.
  // No path of the server raises a bucket on its own (the node staging's
  // move and the rule staging raise theirs in the step that takes the
  // bytes): this is how tools and tests lay down traffic as those leave it.
  void IncrementHourlyTraffic(const shared::Context& ctx, std::uint64_t subscription_id, std::string_view resource_type,
                              std::uint64_t resource_id, std::int64_t upload, std::int64_t download);

 private:
  // The hours' sets, one reply each in one exchange (an error reply in
  // place of a set that cannot be read); the days of sets found without
  // their mark are restored first and those sets read again. A failure of
  // the exchange or of a restore is thrown.
  std::vector<Reply> HourSets(const shared::Context& ctx, const std::vector<std::string>& hours);
  // Every bucket key of the hours' active sets (HourSets); any failure is
  // thrown.
  std::vector<std::string> ActiveKeys(const shared::Context& ctx, const std::vector<std::string>& hours);
  // Makes sure the days' sums are whole, and the given subscriptions' own
  // sums of those days (built from their buckets where not); false, with a
  // warning, when they cannot be had, so that the caller reads the hours
  // instead.
  bool EnsureDays(const shared::Context& ctx, const std::vector<std::string>& days,
                  const std::vector<std::uint64_t>& subscriptions = {});
  // One of the days' sum hashes ("total", "subs" or "resources") per day,
  // parsed; a day whose version has not moved since it was last read here
  // is not read again. Any failure is thrown.
  std::vector<std::shared_ptr<const std::vector<DaySum>>> DaySums(const shared::Context& ctx,
                                                                  const std::vector<std::string>& days,
                                                                  std::string_view kind);
  // The sums of the range over every bucket of the kept hours: whole days
  // from their sums, the other hours bucket by bucket; `add` gets each
  // (subscription id or 0, type, resource id or 0, upload, download) of
  // the given kind.
  void SumRange(
      const shared::Context& ctx, shared::Instant from, shared::Instant to, std::string_view kind,
      const std::function<void(std::uint64_t, std::string_view, std::uint64_t, std::int64_t, std::int64_t)>& add);

  std::shared_ptr<RedisClient> client_;
  shared::logger::LoggerPtr logger_;
  std::shared_ptr<application::common::AgentRecordLimit> records_;
  std::shared_ptr<TrafficLedger> ledger_;
  // The last days' parsed sums, per "sub_daily:<day>:<kind>", with the
  // version they were read at.
  struct KeptSums {
    std::string version;
    std::shared_ptr<const std::vector<DaySum>> sums;
  };
  std::mutex kept_mu_;
  std::map<std::string, KeptSums> kept_;
};

}  // namespace tavok::infrastructure::cache
