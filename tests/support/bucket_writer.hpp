#pragma once

// Traffic laid down in the hour buckets the way the server lays it down:
// through the stagings' own scripts, never a bucket written on its own.
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_clock.hpp"
#include "internal/infrastructure/cache/redis_forward_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/shared/context/context.hpp"
#include "tests/support/logs.hpp"

namespace tavok::testing {

// Raises the bucket of the current business hour (the business clock's) of
// a subscription and resource, with its day's sums: a node's bytes are
// staged for the node and moved by the staging's flush, which moves every
// pair staged then with them; a forward rule's are staged for the rule,
// charged whole to the subscription (a multiplier of 1), and reach the
// bucket in that step. A write the stagings refuse for its range is
// recorded as they record it; one that fails throws.
class BucketWriter {
 public:
  BucketWriter(std::shared_ptr<infrastructure::cache::RedisClient> client,
               std::shared_ptr<infrastructure::cache::TrafficLedger> ledger, shared::logger::LoggerPtr log)
      : staging_(std::make_shared<infrastructure::cache::RedisSubscriptionTrafficCache>(client, log, ledger,
                                                                                        UnlimitedAgentRecords(log))),
        rules_(std::make_shared<infrastructure::cache::RedisForwardTrafficCache>(
            client, nullptr, nullptr, std::make_shared<infrastructure::cache::RedisClock>(client, log), log,
            std::make_shared<application::common::AgentRecordLimit>(log), ledger)) {}

  void Raise(const shared::Context& ctx, std::uint64_t subscription, std::string_view type, std::uint64_t resource,
             std::int64_t upload, std::int64_t download) {
    if (type == "node") {
      staging_->IncrementSubscriptionTraffic(ctx, resource, subscription, upload, download, {});
      staging_->FlushToDatabase(ctx);
    } else if (type == "forward_rule") {
      const application::forward::RuleTrafficWrite w{resource, upload, download, subscription, upload, download, "", 0};
      const auto outcomes = rules_->IncrementRuleTrafficBatch(ctx, {w});
      if (outcomes.at(0).Failure) std::rethrow_exception(outcomes[0].Failure);
    } else {
      throw std::invalid_argument("no staging raises buckets of type " + std::string(type));
    }
  }

 private:
  std::shared_ptr<infrastructure::cache::RedisSubscriptionTrafficCache> staging_;
  std::shared_ptr<infrastructure::cache::RedisForwardTrafficCache> rules_;
};

}  // namespace tavok::testing
