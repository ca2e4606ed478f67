#pragma once

#include <memory>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::domain::forward {
class AgentRepository;
}
namespace tavok::application::forward {
class AgentReleaseLookup;
class AgentConnections;
}  // namespace tavok::application::forward
namespace tavok::application::common {
class BatchAgentUpdateUseCase;
}

namespace tavok::interfaces::http::handlers {

// The versions forward agents run against the latest release, and the
// update commands sent to online agents. An update names the release's
// checksum for the agent's platform and architecture; where there is none,
// no command goes out: the agent would run a download it cannot verify.
class ForwardAgentVersionHandler {
 public:
  // releases or connections empty: no release is known and no agent is
  // online.
  ForwardAgentVersionHandler(std::shared_ptr<domain::forward::AgentRepository> agents,
                             std::shared_ptr<application::forward::AgentReleaseLookup> releases,
                             std::shared_ptr<application::forward::AgentConnections> connections,
                             shared::logger::LoggerPtr log);

  void GetAgentVersion(Context& c) const;     // GET /forward-agents/:id/version
  void TriggerUpdate(Context& c) const;       // POST /forward-agents/:id/update
  void BatchTriggerUpdate(Context& c) const;  // POST /forward-agents/batch-update

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<application::forward::AgentReleaseLookup> releases_;
  std::shared_ptr<application::forward::AgentConnections> connections_;
  shared::logger::LoggerPtr log_;
  std::shared_ptr<application::common::BatchAgentUpdateUseCase> batch_;
};

}  // namespace tavok::interfaces::http::handlers
