/*
 * Keeps the forward agents' websocket connections and lets administrators tell agents that the API
 * address has changed. An accepted socket is registered with the hub, which yields a record with a
 * send queue; the connection writes from that queue, and what it reads goes through HandleMessage
 * to Dispatch and on to the hub. The two notification routes work the other way, through
 * AgentReach. Start must run the workers for sockets to be served, and Shutdown or the destructor
 * stops them. Socket callbacks hold the handler weakly, so it has to be owned by a shared_ptr.
 */
#include "internal/interfaces/http/handlers/forward_agent_hub_handler.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/agents/agent_reach.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/agent_hub_messages.hpp"
#include "internal/interfaces/http/handlers/forward_agent_handler.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/handlers/node_hub_handler.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/middleware/forward_agent_token.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace errors = shared::errors;

// Agents present their token to the address they are told: only https.
std::optional<std::string> BindURLChange(const Context& c, APIURLChangedRequest& req) {
  // The returned text is the reason for refusal, and nullopt means that req is ready to use.
  if (auto err = BindJSON(c, req)) return err;
  if (req.NewURL.size() <= 8 || !shared::utils::EqualFoldASCII(std::string_view(req.NewURL).substr(0, 8), "https://")) {
    return std::string("new_url must be an https URL");
  }
  return std::nullopt;
}

}  // namespace

// The worker pool is built with log_, not with the parameter, which has been moved from by then.
// Members are initialised in the order the class declares them, so log_ must stay declared before
// workers_. The pool is only created here; Start sets it going.
ForwardAgentHubHandler::ForwardAgentHubHandler(std::shared_ptr<application::agenthub::AgentHub> hub,
                                               std::shared_ptr<application::agents::AgentReach> reach,
                                               std::shared_ptr<domain::forward::AgentRepository> agents,
                                               std::shared_ptr<shared::logger::RecordLimit> records,
                                               shared::logger::LoggerPtr logger, ws::Limits limits,
                                               std::size_t worker_threads)
    : hub_(std::move(hub)),
      reach_(std::move(reach)),
      agents_(std::move(agents)),
      log_(std::move(logger)),
      limits_(limits),
      workers_(std::make_shared<ws::Workers>("fwd", ws::Workers::ThreadsFor(worker_threads), log_)),
      unreadable_(std::move(records), "agent_id") {}

// The pool is shared with the code that accepts sockets, so dropping this handler's pointer might
// not end it; hence the explicit Stop. After a Shutdown this is a second call, which Stop has to
// tolerate.
ForwardAgentHubHandler::~ForwardAgentHubHandler() { workers_->Stop(); }

void ForwardAgentHubHandler::Start() { workers_->Start(); }

void ForwardAgentHubHandler::Shutdown() { workers_->Stop(); }

// Relies on the token middleware having put the agent's id in the context. Without an id the
// request is answered 401 and no upgrade takes place.
void ForwardAgentHubHandler::ForwardAgentWS(Context& c) {
  const auto id = middleware::GetForwardAgentID(c);
  if (!id) {
    log_->Warn("forward_agent_id not found in context for hub ws", "ip", c.ClientIP());
    ErrorResponse(c, 401, "unauthorized");
    return;
  }
  // The id and address are copied out because the callbacks below can run after this method has
  // returned, when the request context must no longer be touched.
  const std::uint64_t agent_id = *id;
  const std::string ip = c.ClientIP();
  ws::AcceptHandlers handlers;
  handlers.on_fail = [log = log_, agent_id, ip](const std::string& error) {
    log->Error("failed to upgrade to websocket", "error", error, "agent_id", agent_id, "ip", ip);
  };
  // If the handler is gone by the time the socket opens, the lock fails and the connection is let
  // go without being registered.
  handlers.on_open = [weak = weak_from_this(), agent_id, ip](std::shared_ptr<ws::WebsocketConn> conn) {
    if (auto self = weak.lock()) self->OnAgentConnected(agent_id, ip, std::move(conn));
  };
  c.Upgrade(ws::AcceptWebsocket(limits_, workers_, std::move(handlers)));
}

// The order matters: registering comes first because it creates the record whose queue the
// connection sends from, and Start comes last so that no message is read before the hooks are in
// place.
void ForwardAgentHubHandler::OnAgentConnected(std::uint64_t agent_id, const std::string& ip,
                                              std::shared_ptr<ws::WebsocketConn> conn) {
  auto record = hub_->RegisterAgent(agent_id, conn);
  log_->Info("forward agent hub websocket connected", "agent_id", agent_id, "ip", ip);
  ws::WebsocketConn::Hooks hooks;
  std::weak_ptr<ForwardAgentHubHandler> weak = weak_from_this();
  hooks.on_message = [weak, agent_id](std::string payload) {
    if (auto self = weak.lock()) self->HandleMessage(agent_id, payload);
  };
  // Holds the hub and the logger strongly, so that an agent is still unregistered after the
  // handler is gone. The connection is held weakly because it owns these hooks, and a strong
  // pointer would make it keep itself alive. Passing the record along with the id gives the hub
  // the means to tell this connection from a newer one of the same agent.
  hooks.on_read_end = [hub = hub_, log = log_, agent_id,
                       weak_record = std::weak_ptr<application::agenthub::AgentHubConn>(record),
                       weak_conn = std::weak_ptr<ws::WebsocketConn>(conn)](const ws::ReadEnd& end) {
    if (end.Unexpected()) log->Warn("forward agent hub websocket read error", "error", end.error, "agent_id", agent_id);
    if (end.Normal()) log->Debug("forward agent closed its hub websocket", "agent_id", agent_id);
    if (auto r = weak_record.lock()) hub->UnregisterAgent(agent_id, r);
    if (auto c = weak_conn.lock()) c->CloseNetwork();
  };
  hooks.on_write_error = [log = log_, agent_id](const std::string& error) {
    log->Warn("failed to write to forward agent hub websocket", "error", error, "agent_id", agent_id);
  };
  // An aliasing shared_ptr: it points at the Send member but shares ownership of the whole record,
  // so the queue cannot disappear while the connection still holds it.
  std::shared_ptr<application::agenthub::SendQueue<std::string>> queue(record, &record->Send);
  conn->Start(std::move(queue), std::move(hooks));
}

// Parsing marks bad text as discarded instead of throwing, which is how the two reasons are told
// apart: broken JSON, or valid JSON without the shape of a hub message. In both cases the message
// is dropped and this method leaves the connection open.
void ForwardAgentHubHandler::HandleMessage(std::uint64_t agent_id, std::string_view payload) {
  const json message = shared::utils::ParseUntrustedJSON(payload);
  std::string type;
  if (!IsForwardHubMessage(message, type)) {
    unreadable_.Record(agent_id, "failed to parse forward agent hub message",
                       message.is_discarded() ? "invalid JSON" : "not a hub message");
    return;
  }
  // Covers messages whose envelope was fine but whose data could not be read. Only
  // UnreadableMessage is caught; another exception would pass to the caller.
  try {
    Dispatch(agent_id, type, message);
  } catch (const application::agenthub::UnreadableMessage& unreadable) {
    unreadable_.Record(agent_id, unreadable);
  }
}

void ForwardAgentHubHandler::Dispatch(std::uint64_t agent_id, const std::string& type, const json& message) {
  // Static because data below is a reference that may be bound to it; a message without "data" is
  // then handled as if it carried null.
  static const json kNull;
  auto data_it = message.find("data");
  const json& data = data_it == message.end() ? kNull : *data_it;
  if (type == "status") {
    hub_->HandleAgentStatus(agent_id, data);
  } else if (type == "heartbeat") {
    // Ignored: only pongs keep the connection.
  } else if (type == "event") {
    // The hub is offered the event first, and it is logged here only when the hub does not take
    // it. An untaken event whose data is not an object, such as "x", is dropped without a log
    // line.
    if (hub_->RouteAgentMessage(agent_id, "event", data)) return;
    if (!data.is_object()) return;
    std::string event_type;
    std::string text;
    ReadForwardEvent(data, event_type, text);
    log_->Info("forward agent event received", "agent_id", agent_id, "event_type", shared::utils::Echo(event_type),
               "message", shared::utils::Echo(text));
  } else if (!hub_->RouteAgentMessage(agent_id, type, data)) {
    // Reached only for a type that has no branch above and that the hub declined to route.
    unreadable_.RecordType(agent_id, "unhandled forward agent hub message type", type);
  }
}

void ForwardAgentHubHandler::BroadcastAPIURLChanged(Context& c) {
  APIURLChangedRequest req;
  if (auto err = BindURLChange(c, req)) {
    log_->Warn("invalid request body for broadcast API URL change", "error", *err, "ip", c.ClientIP());
    ErrorResponse(c, 400, "invalid request: " + *err);
    return;
  }
  // Being reached by nobody is not an error: with three agents online of which two were notified,
  // the answer is a success carrying 2 and 3, and the client has to compare them.
  const auto [notified, total] = reach_->BroadcastAPIURLChanged(req.NewURL, req.Reason);
  log_->Info("API URL change broadcast to forward agents completed", "url_host",
             application::agenthub::URLHostForLog(req.NewURL), "reason", req.Reason, "agents_notified", notified,
             "agents_online", total, "operator_id", OperatorID(c), "ip", c.ClientIP());
  ordered_json data = ordered_json::object();
  data["agents_notified"] = notified;
  data["agents_online"] = total;
  SuccessResponse(c, data, "API URL change broadcast to forward agents completed");
}

void ForwardAgentHubHandler::NotifyAPIURLChanged(Context& c) {
  Respond(c, [&] {
    // The id is checked before the body, so a malformed id is reported even when the body is bad
    // too.
    const std::string sid = ParseAgentShortID(c);
    APIURLChangedRequest req;
    if (auto err = BindURLChange(c, req)) {
      log_->Warn("invalid request body for notify API URL change", "error", *err, "agent_sid", shared::utils::Echo(sid),
                 "ip", c.ClientIP());
      ErrorResponse(c, 400, "invalid request: " + *err);
      return;
    }
    const std::optional<domain::forward::ForwardAgent> agent =
        errors::Observed([&] { return agents_->GetBySID(c.Ctx(), sid); },
                         shared::logger::OnFailure(log_, "failed to get agent", "agent_sid", sid));
    // An empty result means the lookup worked and found no such agent; a failed lookup throws
    // instead and is logged above, so the two are not confused.
    if (!agent) throw errors::NewNotFoundError("forward agent not found");
    ordered_json data = ordered_json::object();
    // The reply repeats the public id the client sent, while the notification below uses the
    // agent's internal id.
    data["agent_id"] = sid;
    // Capture turns a thrown failure into a value, because an agent that is offline is an ordinary
    // outcome here: the client gets a success response with notified set to false, not an error
    // status.
    if (auto failure =
            errors::Capture([&] { reach_->NotifyAgentAPIURLChanged(agent->ID(), req.NewURL, req.Reason); })) {
      log_->Warn("failed to notify agent of API URL change", "error", failure, "agent_sid", sid);
      data["notified"] = false;
      SuccessResponse(c, data, "agent not connected or send failed");
      return;
    }
    log_->Info("API URL change notification sent to forward agent", "agent_sid", sid, "operator_id", OperatorID(c));
    data["notified"] = true;
    SuccessResponse(c, data, "API URL change notification sent");
  });
}

}  // namespace tavok::interfaces::http::handlers
