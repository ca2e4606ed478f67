#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/application/intake/ports.hpp"
#include "internal/application/node/usecases/agent_ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::infrastructure::cache {
class RedisClient;
}
namespace tavok::infrastructure::services {
class SubscriptionTrafficCommitter;
class SubscriptionTrafficBuffer;
}  // namespace tavok::infrastructure::services

namespace tavok::infrastructure::adapters {

// "node:<id>:status": the node's last reported metrics plus "updated_at"
// (server clock, Unix seconds); gone 300 s after the last report.
std::string NodeStatusKey(std::uint64_t node_id);
inline constexpr std::chrono::seconds kNodeStatusTTL{300};

// Stages resolved traffic items: at once through the committer (returns
// once they are in the staging, throws when they are not), or through the
// buffer.
class SubscriptionUsageRecorderAdapter final : public application::intake::SubscriptionUsageRecorder {
 public:
  SubscriptionUsageRecorderAdapter(std::shared_ptr<services::SubscriptionTrafficCommitter> committer,
                                   std::shared_ptr<services::SubscriptionTrafficBuffer> buffer,
                                   shared::logger::LoggerPtr logger);

  void RecordSubscriptionUsage(const shared::Context& ctx, std::uint64_t node_id, std::uint64_t subscription_id,
                               std::int64_t upload, std::int64_t download) override;
  std::size_t BatchRecordSubscriptionUsage(
      const shared::Context& ctx, std::uint64_t node_id,
      const std::vector<application::intake::SubscriptionUsageItem>& items) override;
  void BufferSubscriptionUsage(std::uint64_t node_id,
                               const std::vector<application::intake::SubscriptionUsageItem>& items) override;
  bool WaitBufferStaged(std::chrono::milliseconds within) override;

 private:
  std::shared_ptr<services::SubscriptionTrafficCommitter> committer_;
  std::shared_ptr<services::SubscriptionTrafficBuffer> buffer_;
  shared::logger::LoggerPtr logger_;
};

// Logs an online-subscriber report; nothing is stored.
class OnlineSubscriptionTrackerAdapter final : public application::node::OnlineSubscriptionTracker {
 public:
  explicit OnlineSubscriptionTrackerAdapter(shared::logger::LoggerPtr logger);
  void UpdateOnlineSubscriptions(const shared::Context& ctx, std::uint64_t node_id,
                                 const std::vector<application::node::OnlineSubscriptionInfo>& subscriptions) override;

 private:
  shared::logger::LoggerPtr logger_;
};

// Writes nodes' status hashes: every field of each at once with its
// expiry, all the nodes given in one pipeline.
class NodeSystemStatusUpdaterAdapter final : public application::node::NodeSystemStatusUpdater {
 public:
  NodeSystemStatusUpdaterAdapter(std::shared_ptr<cache::RedisClient> client, shared::logger::LoggerPtr logger);
  void UpdateSystemStatuses(const shared::Context& ctx,
                            std::span<const application::node::NodeStatusWrite> statuses) override;

 private:
  std::shared_ptr<cache::RedisClient> client_;
  shared::logger::LoggerPtr logger_;
};

// Reads node status hashes; many nodes in one exchange.
class NodeSystemStatusQuerierAdapter final : public application::node::NodeSystemStatusQuerier,
                                             public application::node::MultipleNodeSystemStatusQuerier {
 public:
  NodeSystemStatusQuerierAdapter(std::shared_ptr<cache::RedisClient> client, shared::logger::LoggerPtr logger);
  std::optional<application::node::NodeSystemStatus> GetNodeSystemStatus(const shared::Context& ctx,
                                                                         std::uint64_t node_id) override;
  std::map<std::uint64_t, application::node::NodeSystemStatus> GetMultipleNodeSystemStatus(
      const shared::Context& ctx, const std::vector<std::uint64_t>& node_ids) override;

 private:
  std::shared_ptr<cache::RedisClient> client_;
  shared::logger::LoggerPtr logger_;
};

}  // namespace tavok::infrastructure::adapters
