#pragma once

// A traffic ledger as a server process builds one, for tests that build
// the traffic stores themselves.
#include <memory>
#include <utility>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::testing {

// Its restores ahead of the flush run on a thread of their own, as the
// server's run on a lane of its store pool.
inline std::shared_ptr<infrastructure::cache::TrafficLedger> NewTrafficLedger(
    std::shared_ptr<infrastructure::cache::RedisClient> client, const shared::logger::LoggerPtr& log,
    std::shared_ptr<application::common::AgentRecordLimit> records) {
  return std::make_shared<infrastructure::cache::TrafficLedger>(
      std::move(client), log, std::move(records), shared::utils::TaskLane::OnOwnPool("traffic-restore", 1, log));
}

}  // namespace tavok::testing
