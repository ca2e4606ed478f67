#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/agenthub/unreadable_messages.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/interfaces/http/ws/websocket_conn.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::agenthub {
class AgentHub;
}
namespace tavok::application::agents {
class AgentReach;
}
namespace tavok::domain::forward {
class AgentRepository;
}

namespace tavok::interfaces::http::handlers {

// The forward agent websocket (GET /ws/forward-agent) and the two
// administrator routes that tell forward agents a new API address (the
// agents of every server process, through `reach`).
//
// Threads as for the node websocket: the socket loops on the connection's
// strand, each agent's messages handled on the worker pool one at a time
// in arrival order. What an agent sends that cannot be read is recorded
// through `records`, the process's record limit (required), as
// agenthub::UnreadableMessages says. Build it with std::make_shared.
class ForwardAgentHubHandler : public std::enable_shared_from_this<ForwardAgentHubHandler> {
 public:
  ForwardAgentHubHandler(std::shared_ptr<application::agenthub::AgentHub> hub,
                         std::shared_ptr<application::agents::AgentReach> reach,
                         std::shared_ptr<domain::forward::AgentRepository> agents,
                         std::shared_ptr<shared::logger::RecordLimit> records, shared::logger::LoggerPtr logger,
                         ws::Limits limits = {}, std::size_t worker_threads = 0);

  // GET /ws/forward-agent, behind the forward-agent token check.
  void ForwardAgentWS(Context& c);
  // POST /forward-agents/broadcast-url-change
  void BroadcastAPIURLChanged(Context& c);
  // POST /forward-agents/:id/url-change
  void NotifyAPIURLChanged(Context& c);

  // One message from an agent, as its reader hands it over.
  void HandleMessage(std::uint64_t agent_id, std::string_view payload);

  // Joins the agents' I/O threads, off them, before the workers go.
  ~ForwardAgentHubHandler();
  // Starts the websocket workers and their I/O loops; once, before the
  // route is served.
  void Start();

  // At shutdown, once the hub has closed the connections: handles what the
  // agents sent, then joins the worker pool; later messages are dropped.
  void Shutdown();

 private:
  void OnAgentConnected(std::uint64_t agent_id, const std::string& ip, std::shared_ptr<ws::WebsocketConn> conn);
  // A hub message, to the hub's handlers by its type.
  void Dispatch(std::uint64_t agent_id, const std::string& type, const nlohmann::json& message);

  std::shared_ptr<application::agenthub::AgentHub> hub_;
  std::shared_ptr<application::agents::AgentReach> reach_;
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  shared::logger::LoggerPtr log_;
  ws::Limits limits_;
  std::shared_ptr<ws::Workers> workers_;
  application::agenthub::UnreadableMessages unreadable_;
};

}  // namespace tavok::interfaces::http::handlers
