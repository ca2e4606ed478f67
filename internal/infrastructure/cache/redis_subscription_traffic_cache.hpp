#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/traffic_keys.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::common {
class AgentRecordLimit;
}

namespace tavok::infrastructure::cache {

class RedisClient;
struct Reply;

// The keys of the node traffic staging: traffic_keys.hpp.
// A pair's counters and its subscription's staged sum never leave the
// signed 64-bit range: a write they cannot take is refused whole (nothing
// written, recorded at warn, at most once a minute per node with a count);
// a move whose bucket or whose subscription's sums of the day cannot take
// it is refused, and the pair taken out of the staging and of the staged
// sum with one record at error naming node, subscription and bytes, so
// that no flush tries it again. A sum over everyone's traffic that cannot
// take a move stays at its maximum (RedisHourlyTrafficCache). A key of
// another kind refuses nothing: a pair's hash, its bucket or its writer's
// hash is written anew as ours in the same step (a field that is no
// counter alone set anew), a staged sum, due set, index or active set
// replaced as a lost one would be; each key is recorded
// (kTrafficKeyReplaced).
// Pairs moved per pipeline of a flush.
inline constexpr std::size_t kStagingFlushBatch = 256;

// SubscriptionTrafficCache over the process's Redis client, moving staged
// traffic into the hour buckets of the layout of traffic_keys.hpp.
//
// The flush moves each pair with one server-side script that reads the
// counters and the last-flushed values, raises the hour bucket by the
// difference, adds the bucket to its hour's active set, records the new
// last-flushed values and takes the key off the active set. The move
// happens whole or not at all: a lost reply, a failed flush or two
// processes flushing at once never move the same bytes twice, and another
// subscription's counters never make it fail. Pairs are sent in pipelined
// batches of scripts; each script stays atomic.
class TrafficLedger;
struct TrafficAnswer;

class RedisSubscriptionTrafficCache final : public application::traffic::SubscriptionTrafficCache {
 public:
  // ledger: the process's one, over the same client, shared by its traffic
  // caches; records: limits the records of refused writes and of day sums
  // held at their maximum; batch: scripts per pipeline in a flush; ttl: how
  // long a staged pair lives after a write or a move (tests shorten it to
  // see pairs expire).
  RedisSubscriptionTrafficCache(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger,
                                std::shared_ptr<TrafficLedger> ledger,
                                std::shared_ptr<application::common::AgentRecordLimit> records,
                                std::size_t batch = kStagingFlushBatch, std::chrono::seconds ttl = kStagingTTL);

  void IncrementSubscriptionTraffic(const shared::Context& ctx, std::uint64_t node_id, std::uint64_t subscription_id,
                                    std::int64_t upload, std::int64_t download,
                                    const application::traffic::StagingWriteID& id) override;
  // One pipeline of the guarded increments, each answered with whether it
  // wrote its writer's guard anew.
  std::vector<application::traffic::WriteOutcome> IncrementSubscriptionTrafficBatch(
      const shared::Context& ctx, const std::vector<application::traffic::StagingWrite>& writes) override;
  // EXPIRE of the writer hash (a command a full Redis still runs).
  void KeepWriterGuard(const shared::Context& ctx, const std::string& writer) override;
  application::traffic::GroupStaging StageGroup(const shared::Context& ctx,
                                                const std::vector<application::traffic::StagingWrite>& writes,
                                                const application::traffic::StagingWriteID& id) override;
  application::traffic::TrafficSummary StagedTraffic(const shared::Context& ctx,
                                                     std::uint64_t subscription_id) override;
  void FlushToDatabase(const shared::Context& ctx) override;
  std::optional<Staged> GetSubscriptionTraffic(const shared::Context& ctx, std::uint64_t node_id,
                                               std::uint64_t subscription_id) override;

 private:
  // A write whose pair (or staged sum) could not take its bytes.
  void Refused(std::uint64_t node_id, std::uint64_t subscription_id, std::int64_t upload, std::int64_t download) const;
  // Whether the keys an answer replaced name `writer`'s guard.
  static bool GuardReplaced(const TrafficAnswer& answer, const std::string& writer);

  // The flush's steps: the staged pairs listed, then moved a batch at a
  // time, each pair's answer counted (or its failure recorded).
  struct Pair {
    std::string key;
    StagingKeyParts ids;
  };
  struct FlushTally {
    std::size_t flushed = 0, skipped = 0, errors = 0, refused = 0;
  };
  std::vector<Pair> ActivePairs(const shared::Context& ctx);
  void MoveBatch(const shared::Context& ctx, const std::vector<Pair>& pairs, std::size_t begin, std::size_t end,
                 FlushTally& tally);
  void NotMoved(const Pair& p, const std::exception_ptr& error);

  std::shared_ptr<RedisClient> client_;
  shared::logger::LoggerPtr logger_;
  std::size_t batch_;
  std::string ttl_text_;
  std::shared_ptr<application::common::AgentRecordLimit> records_;
  std::shared_ptr<TrafficLedger> ledger_;
};

}  // namespace tavok::infrastructure::cache
