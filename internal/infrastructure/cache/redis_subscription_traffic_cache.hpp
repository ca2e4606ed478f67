#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::cache {

class RedisClient;
struct Reply;

// The Redis layout of the node traffic staging, shared with every process
// that stages or flushes:
//   staging hash  "sub_traffic:<node id>:<subscription id>" with "upload"
//                 and "download" (raised only by HINCRBY) and
//                 "last_flushed_upload", "last_flushed_download" (what the
//                 last flush moved); lives 24 hours after an increment or a
//                 flush that moved traffic
//   active set    "sub_traffic:active", the staging keys that may hold
//                 traffic not yet moved; no expiry
// Keys of this store's own, read by nobody else:
//   writer hash   "sub_traffic_writer:<writer>", per staging key the last
//                 write sequence applied for that writer; 1 hour
//   index set     "sub_traffic_index:<subscription id>", the staging keys
//                 of one subscription that may hold traffic not yet moved
//                 (the quota checks read them, here or with the
//                 subscription's hour buckets: StagedTotalLua); 24 hours
//                 after a write
inline constexpr std::string_view kStagingKeyPrefix = "sub_traffic:";
inline constexpr std::string_view kStagingActiveSet = "sub_traffic:active";
inline constexpr std::string_view kStagingWriterPrefix = "sub_traffic_writer:";
inline constexpr std::string_view kStagingIndexPrefix = "sub_traffic_index:";
inline constexpr std::chrono::seconds kStagingTTL{86400};
inline constexpr std::chrono::seconds kStagingWriterTTL = std::chrono::hours(1);

std::string StagingKey(std::uint64_t node_id, std::uint64_t subscription_id);
std::string StagingIndexKey(std::uint64_t subscription_id);

// The Lua function staged_total(index) that every script reading one
// subscription's staged traffic shares (prepended to its source): what the
// pairs of the subscription's index hold beyond their last move, over every
// node, as {upload, download} decimal texts; pairs that expired leave the
// index.
const std::string& StagedTotalLua();
// staged_total's two texts as a summary.
application::traffic::TrafficSummary StagedTotalOf(const Reply& upload, const Reply& download);
// One subscription's staged traffic, read on its own; failures are thrown.
application::traffic::TrafficSummary ReadStagedTraffic(RedisClient& client, const shared::Context& ctx,
                                                       std::uint64_t subscription_id);

struct StagingKeyParts {
  std::uint64_t NodeID = 0;
  std::uint64_t SubscriptionID = 0;
};
// Throws errors::Error "invalid key format: <key>".
StagingKeyParts ParseStagingKey(std::string_view key);

// SubscriptionTrafficCache over the process's Redis client, moving staged
// traffic into the hour buckets of RedisHourlyTrafficCache's layout.
//
// The flush moves each pair with one server-side script that reads the
// counters and the last-flushed values, raises the hour bucket by the
// difference, adds the bucket to its hour's active set, records the new
// last-flushed values and takes the key off the active set. The move
// happens whole or not at all: a lost reply, a failed flush or two
// processes flushing at once never move the same bytes twice. Pairs are
// sent in pipelined batches of scripts; each script stays atomic.
class RedisSubscriptionTrafficCache final : public application::traffic::SubscriptionTrafficCache {
 public:
  // batch: scripts per pipeline in a flush.
  RedisSubscriptionTrafficCache(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger,
                                std::size_t batch = 256);

  void IncrementSubscriptionTraffic(const shared::Context& ctx, std::uint64_t node_id, std::uint64_t subscription_id,
                                    std::int64_t upload, std::int64_t download,
                                    const application::traffic::StagingWriteID& id) override;
  // One pipeline of the guarded increments.
  std::vector<std::exception_ptr> IncrementSubscriptionTrafficBatch(
      const shared::Context& ctx, const std::vector<application::traffic::StagingWrite>& writes) override;
  application::traffic::StagingOutcome IncrementSubscriptionTrafficGroup(
      const shared::Context& ctx, const std::vector<application::traffic::StagingWrite>& writes,
      const application::traffic::StagingWriteID& id) override;
  application::traffic::TrafficSummary StagedTraffic(const shared::Context& ctx,
                                                     std::uint64_t subscription_id) override;
  void FlushToDatabase(const shared::Context& ctx) override;
  std::optional<Staged> GetSubscriptionTraffic(const shared::Context& ctx, std::uint64_t node_id,
                                               std::uint64_t subscription_id) override;

 private:
  std::shared_ptr<RedisClient> client_;
  shared::logger::LoggerPtr logger_;
  std::size_t batch_;
};

}  // namespace tavok::infrastructure::cache
