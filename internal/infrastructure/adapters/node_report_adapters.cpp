/*
 * Carries what node agents report into its stores and reads it back. Traffic items go either to
 * the committer, which answers with a count, or to the buffer, whose flush can be waited for
 * separately. System metrics become one Redis hash per node with an expiry, written in batches by
 * the updater and read singly or in bulk by the querier. Writer and readers meet only in the key
 * format and the shared codec, so a change to either must suit both sides.
 */
#include "internal/infrastructure/adapters/node_report_adapters.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "internal/application/traffic/subscription_traffic_cache.hpp"
#include "internal/infrastructure/adapters/systemstatus/codec.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "internal/infrastructure/services/subscription_traffic_buffer.hpp"
#include "internal/infrastructure/services/subscription_traffic_committer.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::adapters {

using application::node::NodeSystemStatus;

// Both the writes and the reads build their keys here; node 42 gives node:42:status.
std::string NodeStatusKey(std::uint64_t node_id) { return "node:" + std::to_string(node_id) + ":status"; }

SubscriptionUsageRecorderAdapter::SubscriptionUsageRecorderAdapter(
    std::shared_ptr<services::SubscriptionTrafficCommitter> committer,
    std::shared_ptr<services::SubscriptionTrafficBuffer> buffer, shared::logger::LoggerPtr logger)
    : committer_(std::move(committer)), buffer_(std::move(buffer)), logger_(std::move(logger)) {
  // The members are checked, not the parameters: those were moved from above and are null by now.
  if (!committer_) throw std::invalid_argument("SubscriptionUsageRecorderAdapter: no committer");
  if (!buffer_) throw std::invalid_argument("SubscriptionUsageRecorderAdapter: no buffer");
  if (!logger_) throw std::invalid_argument("SubscriptionUsageRecorderAdapter: no logger");
}

void SubscriptionUsageRecorderAdapter::RecordSubscriptionUsage(const shared::Context& ctx, std::uint64_t node_id,
                                                               std::uint64_t subscription_id, std::int64_t upload,
                                                               std::int64_t download) {
  // A batch of one, so the same filtering applies: a zero subscription id or zero traffic both
  // ways stages nothing and does not throw. The count is dropped, as this call has no result.
  BatchRecordSubscriptionUsage(ctx, node_id, {{subscription_id, upload, download}});
}

std::size_t SubscriptionUsageRecorderAdapter::BatchRecordSubscriptionUsage(
    const shared::Context& ctx, std::uint64_t node_id,
    const std::vector<application::intake::SubscriptionUsageItem>& items) {
  // Only items worth staging are copied here. Of (0, 5, 5), (7, 0, 0) and (8, 10, 0), the first is
  // skipped with a warning, the second silently, and the third is staged, since one non-zero
  // direction is enough.
  std::vector<services::SubscriptionTrafficCommitter::Item> staged;
  staged.reserve(items.size());
  for (const auto& item : items) {
    if (item.SubscriptionID == 0) {
      logger_->Warn("skipping invalid subscription ID in batch", "subscription_id", item.SubscriptionID, "node_id",
                    node_id);
      continue;
    }
    if (item.Upload == 0 && item.Download == 0) continue;
    staged.push_back({item.SubscriptionID, item.Upload, item.Download});
  }
  // With nothing left after filtering the committer is not called, so such a batch succeeds with
  // 0.
  if (staged.empty()) return 0;
  // Answered by the caller's deadline, whatever Redis does.
  const std::size_t count = committer_->Stage(
      node_id, staged,
      ctx.Deadline().value_or(std::chrono::steady_clock::now() + application::traffic::kAcknowledgedWriteBudget));
  // The three counts differ on purpose: what the committer reported, what passed the filter, and
  // what the caller sent.
  logger_->Debug("subscription usage staged", "node_id", node_id, "staged_count", count, "valid_count", staged.size(),
                 "total_count", items.size());
  return count;
}

void SubscriptionUsageRecorderAdapter::BufferSubscriptionUsage(
    std::uint64_t node_id, const std::vector<application::intake::SubscriptionUsageItem>& items) {
  // Gives the caller no staging result. WaitBufferStaged is the way to learn whether the buffer
  // was flushed within a given time.
  for (const auto& item : items) buffer_->AddTraffic(node_id, item.SubscriptionID, item.Upload, item.Download);
}

bool SubscriptionUsageRecorderAdapter::WaitBufferStaged(std::chrono::milliseconds within) {
  return buffer_->WaitFlushed(within);
}

OnlineSubscriptionTrackerAdapter::OnlineSubscriptionTrackerAdapter(shared::logger::LoggerPtr logger)
    : logger_(std::move(logger)) {}

void OnlineSubscriptionTrackerAdapter::UpdateOnlineSubscriptions(
    const shared::Context&, std::uint64_t node_id,
    const std::vector<application::node::OnlineSubscriptionInfo>& subscriptions) {
  logger_->Info("online subscriptions updated", "node_id", node_id, "count", subscriptions.size());
}

NodeSystemStatusUpdaterAdapter::NodeSystemStatusUpdaterAdapter(std::shared_ptr<cache::RedisClient> client,
                                                               shared::logger::LoggerPtr logger)
    : client_(std::move(client)), logger_(std::move(logger)) {}

void NodeSystemStatusUpdaterAdapter::UpdateSystemStatuses(
    const shared::Context& ctx, std::span<const application::node::NodeStatusWrite> statuses) {
  if (statuses.empty()) return;
  // The server's clock, never the agent's.
  const auto now = std::chrono::floor<std::chrono::seconds>(shared::biztime::NowUTC());
  // Taken once, so every node in the batch gets the same time in whole seconds.
  const auto updated_at = static_cast<std::int64_t>(now.time_since_epoch().count());
  const auto ttl = static_cast<std::int64_t>(kNodeStatusTTL.count());
  // HSET key, the metrics' fields and values, "updated_at" and its value.
  const std::size_t hset_words = 2 + 2 * application::common::dto::MetricFields().size() + 2;
  // Kept by the thread from batch to batch: a batch of statuses runs to a
  // megabyte or more, and fresh memory for each would be paid in page
  // faults.
  thread_local cache::EncodedCommands commands;
  // The buffer outlives the call and still holds this thread's previous batch; without the clear
  // those commands would be sent again.
  commands.Clear();
  // Each node adds two commands, HSET then EXPIRE, so three nodes make six commands in one
  // exchange. Status is dereferenced unchecked and must not be null.
  for (const auto& s : statuses) {
    const std::string key = NodeStatusKey(s.NodeID);
    // The word count is declared before the words follow, so it must equal what is appended. With
    // 10 metric fields it is 2 + 20 + 2 = 24; a field added to the codec but not to MetricFields
    // would break the command.
    commands.Begin("HSET", hset_words);
    commands.Word(key);
    systemstatus::AppendRedisFields(*s.Status, commands);
    commands.Word("updated_at");
    commands.Word(updated_at);
    // HSET leaves an existing expiry alone and gives a new key none, so each report restarts the
    // 300 seconds here. The 3 counts the command name, the key and the seconds.
    commands.Begin("EXPIRE", 3);
    commands.Word(key);
    commands.Word(ttl);
  }
  // The caller records a failure, once, where the report is answered.
  shared::errors::WrapErrors("failed to store node status",
                             [&] { cache::ThrowFirstError(client_->PipelineEncoded(ctx, commands)); });
  // Reached only when the write went through, since a failure has thrown above. A single node logs
  // its figures, a batch only its size.
  if (statuses.size() == 1) {
    const auto& s = statuses.front();
    logger_->Debug("node system status updated in redis", "node_id", s.NodeID, "cpu_percent", s.Status->CPUPercent,
                   "memory_percent", s.Status->MemoryPercent);
  } else {
    logger_->Debug("node system statuses updated in redis", "node_count", statuses.size());
  }
}

NodeSystemStatusQuerierAdapter::NodeSystemStatusQuerierAdapter(std::shared_ptr<cache::RedisClient> client,
                                                               shared::logger::LoggerPtr logger)
    : client_(std::move(client)), logger_(std::move(logger)) {}

std::optional<NodeSystemStatus> NodeSystemStatusQuerierAdapter::GetNodeSystemStatus(const shared::Context& ctx,
                                                                                    std::uint64_t node_id) {
  const cache::Hash h = shared::errors::WrapErrors(
      "failed to get node status",
      [&] {
        return cache::ToHash(client_->Do(ctx, {"HGETALL", NodeStatusKey(node_id)}));
      },
      shared::logger::OnFailure(logger_, "failed to get node status from redis", "node_id", node_id));
  // HGETALL answers a missing key with an empty hash, so a node that never reported and one whose
  // status expired look the same here.
  if (h.empty()) return std::nullopt;
  return systemstatus::ParseSystemStatus(h);
}

std::map<std::uint64_t, NodeSystemStatus> NodeSystemStatusQuerierAdapter::GetMultipleNodeSystemStatus(
    const shared::Context& ctx, const std::vector<std::uint64_t>& node_ids) {
  std::map<std::uint64_t, NodeSystemStatus> out;
  if (node_ids.empty()) return out;
  // One HGETALL per id, in the order of node_ids; the replies are matched by that order below.
  std::vector<cache::Command> commands;
  commands.reserve(node_ids.size());
  for (std::uint64_t id : node_ids) commands.push_back({"HGETALL", NodeStatusKey(id)});
  // Its callers (the node lists, the administrators' snapshots) record a
  // failure as they answer it.
  const std::vector<cache::Reply> replies = shared::errors::WrapErrors("failed to get node statuses", [&] {
    std::vector<cache::Reply> all = client_->Pipeline(ctx, commands);
    // One error reply fails the whole read, so callers never take a partial map for a full one.
    cache::ThrowFirstError(all);
    return all;
  });
  // Reply i belongs to node_ids[i]. A reply that yields no status leaves its node out of the map,
  // so callers must look ids up rather than expect each one. A repeated id just overwrites its own
  // entry.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (auto status = systemstatus::ParseSystemStatusReply(replies[i])) out[node_ids[i]] = std::move(*status);
  }
  return out;
}

}  // namespace tavok::infrastructure::adapters
