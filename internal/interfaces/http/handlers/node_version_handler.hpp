#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::shared {
class Context;
}
namespace tavok::application::agents {
class AgentReach;
}
namespace tavok::infrastructure::services {
class GitHubReleaseService;
}
namespace tavok::application::common {
class BatchAgentUpdateUseCase;
}

namespace tavok::interfaces::http::handlers {

// What the version routes read of a node (the agent's last report).
struct NodeVersionFacts {
  std::uint64_t ID = 0;
  std::string SID;
  std::string AgentVersion;  // empty when unknown
  std::string Platform;
  std::string Arch;
};

class NodeVersionSource {
 public:
  virtual ~NodeVersionSource() = default;
  // The not-found AppError "node not found" for an unknown id.
  virtual NodeVersionFacts GetBySID(const shared::Context& ctx, const std::string& sid) = 0;
  // The first `limit` nodes in the listing order, and how many there are.
  virtual std::pair<std::vector<NodeVersionFacts>, std::int64_t> ListFirst(const shared::Context& ctx, int limit) = 0;
};

// At most 100 node ids: each costs a lookup and an entry in the answer.
struct BatchUpdateRequest {
  std::vector<std::string> NodeIDs;
  bool UpdateAll = false;
  static const shared::utils::Schema<BatchUpdateRequest>& GetSchema();
};

// GET /nodes/:id/version, POST /nodes/:id/update, POST /nodes/batch-update:
// the node agents' versions against the latest release, and the "update"
// command to node agents connected to any server process. A command always carries the executable's checksum; without
// one nothing is sent (the agent would install what it downloaded
// unchecked).
class NodeVersionHandler {
 public:
  NodeVersionHandler(std::shared_ptr<NodeVersionSource> nodes,
                     std::shared_ptr<infrastructure::services::GitHubReleaseService> releases,
                     std::shared_ptr<application::agents::AgentReach> hub, shared::logger::LoggerPtr logger);

  void GetNodeVersion(Context& c);
  void TriggerUpdate(Context& c);
  void BatchTriggerUpdate(Context& c);

 private:
  std::shared_ptr<NodeVersionSource> nodes_;
  std::shared_ptr<infrastructure::services::GitHubReleaseService> releases_;
  std::shared_ptr<application::agents::AgentReach> hub_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<application::common::BatchAgentUpdateUseCase> batch_;
};

}  // namespace tavok::interfaces::http::handlers
