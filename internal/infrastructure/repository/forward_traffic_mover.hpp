#pragma once

#include <memory>

#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// ForwardTrafficMover over forward_rules: one transaction of its own per
// move (the row locked, the difference added and the moved values recorded
// together), never the caller's.
class ForwardTrafficMoverImpl final : public application::forward::ForwardTrafficMover {
 public:
  ForwardTrafficMoverImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr logger);

  application::forward::TrafficMove MoveStagedTraffic(const shared::Context& ctx, std::uint64_t rule_id,
                                                      const std::string& generation, std::int64_t upload,
                                                      std::int64_t download, std::int64_t last_upload,
                                                      std::int64_t last_download) override;

 private:
  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::infrastructure::repository
