/*
 * Takes node agents' websocket connections, reads what they send, and lets an administrator tell
 * agents a new API address. A connection is registered with the hub before its socket loops start.
 * From then on a message is first offered to the inline status path and, if not taken there, to
 * the ordinary reading, which sends status reports to the hub and traffic events to the traffic
 * intake. The socket callbacks hold the handler weakly, so what arrives after its end is dropped.
 * The administrator routes share one body check and reach agents through the optional
 * cross-process port, or else through the local hub.
 */
#include "internal/interfaces/http/handlers/node_hub_handler.hpp"

#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/agents/agent_reach.hpp"
#include "internal/application/common/dto/status_message.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/agent_hub_messages.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/handlers/node_handler.hpp"
#include "internal/interfaces/http/handlers/node_version_handler.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/middleware/node_token.hpp"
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
using application::agenthub::AgentHub;
using application::common::dto::ReadStatusMessage;
using application::common::dto::StatusMessageRead;

// The lane key for one node's connect-time work: id 42 gives "node:42". Work for one node shares a
// key and so keeps its order.
std::string NodeKey(std::uint64_t id) { return "node:" + std::to_string(id); }

// Agents present their node token to the API address they are told, so
// only an https address may be sent.
bool IsHTTPSURL(std::string_view url) {
  return url.size() > 8 && shared::utils::EqualFoldASCII(url.substr(0, 8), "https://");
}

// Returns the text of the first failure, or nullopt when req is ready to use. The scheme is looked
// at after the binding has succeeded, because NewURL is not filled before that. Both callers put
// "invalid request: " in front of the text and answer 400.
std::optional<std::string> BindAPIURLChanged(const Context& c, APIURLChangedRequest& req) {
  if (auto err = BindJSON(c, req)) return err;
  if (!IsHTTPSURL(req.NewURL)) return std::string("new_url must be an https URL");
  return std::nullopt;
}

}  // namespace

// Built on the first call and shared by later ones; the language makes that first initialisation
// safe between threads.
const shared::utils::Schema<APIURLChangedRequest>& APIURLChangedRequest::GetSchema() {
  static const shared::utils::Schema<APIURLChangedRequest> schema =
      shared::utils::Schema<APIURLChangedRequest>("APIURLChangedRequest")
          .Field("new_url", "NewURL", &APIURLChangedRequest::NewURL, "required,url")
          .Field("reason", "Reason", &APIURLChangedRequest::Reason, "");
  return schema;
}

// Members are initialised in the order the class declares them, not the order written here.
// workers_ needs log_, and side_effects_ and unreadable_ read the member ports_, because the
// parameter has been moved from by then. Keep ports_ and log_ declared ahead of them.
NodeHubHandler::NodeHubHandler(std::shared_ptr<AgentHub> hub, Ports ports, shared::logger::LoggerPtr logger,
                               ws::Limits limits, std::size_t worker_threads)
    : hub_(std::move(hub)),
      ports_(std::move(ports)),
      log_(std::move(logger)),
      limits_(limits),
      workers_(std::make_shared<ws::Workers>("node", ws::Workers::ThreadsFor(worker_threads), log_)),
      side_effects_(ports_.SideEffects),
      unreadable_(ports_.Records, "node_id") {
  // A missing required port stops construction here instead of failing on an agent's first
  // message. Syncer and Reach may be null and are tested where they are used.
  if (!ports_.Traffic) throw std::invalid_argument("NodeHubHandler: no traffic intake");
  if (!ports_.Nodes) throw std::invalid_argument("NodeHubHandler: no node lookup");
  if (!side_effects_) throw std::invalid_argument("NodeHubHandler: no lane for its side effects");
}

void NodeHubHandler::Start() { workers_->Start(); }

// The agents' I/O threads are joined here, off them, before the workers go.
NodeHubHandler::~NodeHubHandler() {
  // After Shutdown this is a second Stop on both pools, so Stop has to bear being repeated.
  workers_->Stop();
  side_effects_->Stop();
}

void NodeHubHandler::Shutdown() {
  // The workers stop first: a newly opened connection posts its sync to the side-effect lane, so
  // the lane must outlast the source of new work.
  workers_->Stop();
  side_effects_->Stop();
}

void NodeHubHandler::WaitSideEffects() {
  side_effects_->WaitIdle();
  // Traffic events run on the intake's own lanes, so an idle side-effect lane says nothing about
  // them.
  ports_.Traffic->WaitIdle();
}

void NodeHubHandler::CloseTrafficIntake() { ports_.Traffic->Close(); }

// ------------------------------------------------------------------ websocket

void NodeHubHandler::NodeAgentWS(Context& c) {
  // A missing id means the caller was not identified and gives 401. An id of another type is a
  // mistake within the server and gives 500.
  const std::any* raw = c.Get(middleware::kNodeIDKey);
  if (raw == nullptr) {
    log_->Warn("node_id not found in context for hub ws", "ip", c.ClientIP());
    ErrorResponse(c, 401, "unauthorized");
    return;
  }
  // The pointer form of any_cast yields null on a mismatch instead of throwing. The match is
  // exact: an int stored under this key would not pass.
  const auto* id = std::any_cast<std::uint64_t>(raw);
  if (id == nullptr) {
    log_->Error("invalid node_id type in context", "ip", c.ClientIP());
    ErrorResponse(c, 500, "internal error");
    return;
  }
  // The id and address are copied because the callbacks below run after this request's chain has
  // ended, when c can no longer be used.
  const std::uint64_t node_id = *id;
  const std::string ip = c.ClientIP();

  ws::AcceptHandlers handlers;
  handlers.on_fail = [log = log_, node_id, ip](const std::string& error) {
    log->Error("failed to upgrade to websocket", "error", error, "node_id", node_id, "ip", ip);
  };
  // If the handler is gone by the time the handshake ends, the connection is neither registered
  // nor started.
  handlers.on_open = [weak = weak_from_this(), node_id, ip](std::shared_ptr<ws::WebsocketConn> conn) {
    if (auto self = weak.lock()) self->OnAgentConnected(node_id, ip, std::move(conn));
  };
  c.Upgrade(ws::AcceptWebsocket(limits_, workers_, std::move(handlers)));
}

void NodeHubHandler::OnAgentConnected(std::uint64_t node_id, const std::string& ip,
                                      std::shared_ptr<ws::WebsocketConn> conn) {
  {
    // Registration comes before Start, so the first message read already finds its node in the
    // hub.
    auto record = hub_->RegisterNodeAgent(node_id, conn);
    log_->Info("node agent hub websocket connected", "node_id", node_id, "ip", ip);

    // The address the agent connects from is not its public address (NAT,
    // proxies): the reported address in its status reports is used.

    if (auto syncer = ports_.Syncer) {
      // Posted, because the sync reads the store and must not hold up the connection's thread. The
      // task captures the syncer and logger rather than the handler, and uses a background context
      // because the sync belongs to no request. A failure is logged and the connection stays up.
      side_effects_->Post(NodeKey(node_id), [syncer, log = log_, node_id] {
        if (auto failure = errors::Capture(
                [&] { syncer->SyncSubscriptionsOnNodeConnect(shared::Context::Background(), node_id); })) {
          log->Warn("failed to sync subscriptions on node connect", "node_id", node_id, "error", failure);
        }
      });
    }

    ws::WebsocketConn::Hooks hooks;
    std::weak_ptr<NodeHubHandler> weak = weak_from_this();
    // True means the message is finished with. When the handler is gone this gives false, and
    // on_message then drops the message for the same reason.
    hooks.on_message_inline = [weak, node_id](std::string_view payload) {
      auto self = weak.lock();
      return self && self->HandleStatusInline(node_id, payload);
    };
    hooks.on_message = [weak, node_id](std::string payload) {
      if (auto self = weak.lock()) self->HandleMessage(node_id, payload);
    };
    // Weak: the connection holds its hooks, and the record holds the
    // connection. A record already gone was replaced and closed.
    hooks.on_read_end = [hub = hub_, log = log_, node_id,
                         weak_record = std::weak_ptr<application::agenthub::NodeHubConn>(record),
                         weak_conn = std::weak_ptr<ws::WebsocketConn>(conn)](const ws::ReadEnd& end) {
      if (end.Unexpected()) log->Warn("node agent hub websocket read error", "error", end.error, "node_id", node_id);
      if (end.Normal()) log->Debug("node agent closed its hub websocket", "node_id", node_id);
      // The record goes along with the id because a reconnect may have put another record under
      // the same node. The hub is held strongly here, so unregistering works even after the
      // handler is gone.
      if (auto r = weak_record.lock()) hub->UnregisterNodeAgent(node_id, r);
      if (auto c = weak_conn.lock()) c->CloseNetwork();
    };
    hooks.on_write_error = [log = log_, node_id](const std::string& error) {
      log->Warn("failed to write to node agent hub websocket", "error", error, "node_id", node_id);
    };
    // The queue lives in the hub's record; the writer holds the record.
    std::shared_ptr<application::agenthub::SendQueue<std::string>> queue(record, &record->Send);
    // Start comes last, since reading may begin at once and needs the hooks and the queue in
    // place.
    conn->Start(std::move(queue), std::move(hooks));
  }
}

// Fills message and type for the caller, who may rely on them only when the result is true. A
// failure is recorded here, so callers just return.
bool NodeHubHandler::ReadMessage(std::uint64_t node_id, std::string_view payload, json& message, std::string& type) {
  message = shared::utils::ParseUntrustedJSON(payload);
  const bool valid = IsNodeHubMessage(message, type);
  if (!valid) {
    // A discarded value is text that did not parse; anything else parsed but has the wrong
    // envelope.
    const char* why = message.is_discarded() ? "invalid JSON" : "not a node hub message";
    unreadable_.Record(node_id, "failed to parse node agent hub message", why);
  }
  return valid;
}

// The result points into message, which must outlive it, or to a shared constant null when "data"
// is absent. Handlers therefore see a missing "data" and an explicit null alike.
const json& NodeHubHandler::DataOf(const json& message) {
  static const json kNull;
  auto data_it = message.find("data");
  return data_it == message.end() ? kNull : *data_it;
}

bool NodeHubHandler::HandleStatusInline(std::uint64_t node_id, std::string_view payload) {
  // A plain byte comparison that rules out other messages before any parsing. A report written as
  // {"type": "status" with a space, or with "data" first, fails it and is still handled by
  // HandleMessage, at the cost of the hand-over.
  if (!payload.starts_with(R"({"type":"status")")) return false;
  application::common::dto::SystemMetrics metrics;
  switch (ReadStatusMessage(payload, metrics)) {
    case StatusMessageRead::Status:
      hub_->HandleNodeMetrics(node_id, std::move(metrics));
      return true;
    case StatusMessageRead::OtherType:
      // A later "type" member wins: such a message takes the ordinary way.
      return false;
    default:
      break;
  }
  // Refused, in the words of the ordinary reading (rare: agents send what
  // they should).
  json message;
  std::string type;
  // True although nothing was handled: the message has been recorded as unreadable, and false
  // would have HandleMessage parse and record it again.
  if (!ReadMessage(node_id, payload, message, type)) return true;
  // The ordinary reading has the last word on the type, so a message it finds to be of another
  // type goes to HandleMessage.
  if (type != "status") return false;
  hub_->HandleNodeStatus(node_id, DataOf(message));
  return true;
}

void NodeHubHandler::HandleMessage(std::uint64_t node_id, std::string_view payload) {
  json message;
  std::string type;
  if (!ReadMessage(node_id, payload, message, type)) return;
  // Refers into message, so message must stay alive and unchanged until the handlers below return.
  const json& data = DataOf(message);

  // Reached by status reports whose opening bytes did not suit the inline path.
  if (type == "status") {
    hub_->HandleNodeStatus(node_id, data);
  } else if (type == "heartbeat") {
    // Accepted and ignored: only status reports keep a node alive.
  } else if (type == "event") {
    HandleEvent(node_id, data);
  } else {
    // An unknown type is recorded and the connection is left open.
    unreadable_.RecordType(node_id, "unhandled node agent hub message type", type);
  }
}

void NodeHubHandler::HandleEvent(std::uint64_t node_id, const json& data) {
  std::string event_type;
  std::string text;
  if (!ReadNodeEvent(data, event_type, text)) {
    unreadable_.Record(node_id, "failed to parse node event data", "not a node event");
    return;
  }
  // Other events are just logged at debug level, with the agent's own text passed through Echo.
  if (event_type != "traffic") {
    log_->Debug("node agent event received", "node_id", node_id, "event_type", shared::utils::Echo(event_type),
                "message", shared::utils::Echo(text));
    return;
  }
  auto extra = data.find("extra");
  // A traffic event without figures is dropped without a record.
  if (extra == data.end() || extra->is_null()) return;
  HandleTrafficEvent(node_id, *extra);
}

void NodeHubHandler::HandleTrafficEvent(std::uint64_t node_id, const json& extra) {
  std::vector<application::common::dto::ReportedTraffic> reports;
  try {
    // If parsing throws, the assignment does not happen and the event is dropped whole, with no
    // part of it reaching the intake.
    reports = ParseTrafficReports(extra);
  } catch (const std::exception& e) {
    unreadable_.Record(node_id, "failed to parse traffic reports", e.what());
    return;
  }
  if (reports.empty()) return;
  // The count is logged before the reports are moved into the intake.
  log_->Debug("traffic event received", "node_id", node_id, "reports_count", reports.size());
  ports_.Traffic->Accept(node_id, std::move(reports));
}

// ------------------------------------------------------------------ administrator routes

void NodeHubHandler::BroadcastAPIURLChanged(Context& c) {
  APIURLChangedRequest req;
  if (auto err = BindAPIURLChanged(c, req)) {
    log_->Warn("invalid request body for broadcast API URL change to nodes", "error", *err, "ip", c.ClientIP());
    ErrorResponse(c, 400, "invalid request: " + *err);
    return;
  }
  // The first figure is the agents told, the second those online: with 5 online and 3 reached, the
  // answer has nodes_notified 3 and nodes_online 5.
  const auto [notified, total] = ports_.Reach ? ports_.Reach->BroadcastNodeAPIURLChanged(req.NewURL, req.Reason)
                                              : hub_->BroadcastNodeAPIURLChanged(req.NewURL, req.Reason);
  // The log gets the URL's host rather than the full address.
  log_->Info("API URL change broadcast to nodes completed", "url_host",
             application::agenthub::URLHostForLog(req.NewURL), "reason", req.Reason, "nodes_notified", notified,
             "nodes_online", total, "operator_id", OperatorID(c), "ip", c.ClientIP());
  // ordered_json keeps members in the order they are added, so the answer's layout follows these
  // lines.
  ordered_json data = ordered_json::object();
  data["nodes_notified"] = notified;
  data["nodes_online"] = total;
  SuccessResponse(c, data, "API URL change broadcast to nodes completed");
}

void NodeHubHandler::NotifyAPIURLChanged(Context& c) {
  // ParseNodeSID and the node lookup report failure by throwing, so the whole body runs inside
  // Respond.
  Respond(c, [&] {
    const std::string sid = ParseNodeSID(c);
    APIURLChangedRequest req;
    if (auto err = BindAPIURLChanged(c, req)) {
      log_->Warn("invalid request body for notify API URL change", "error", *err, "node_sid", shared::utils::Echo(sid),
                 "ip", c.ClientIP());
      ErrorResponse(c, 400, "invalid request: " + *err);
      return;
    }
    // A node that does not exist ends the request here with an error, unlike one that exists but
    // cannot be reached, which is answered below.
    const std::uint64_t node_id =
        errors::Observed([&] { return ports_.Nodes->GetNodeIDBySID(c.Ctx(), sid); },
                         errors::UnlessRefused(shared::logger::OnFailure(
                             log_, "failed to get node", "node_sid", shared::utils::Echo(sid), "ip", c.ClientIP())));
    const std::string host = application::agenthub::URLHostForLog(req.NewURL);
    ordered_json data = ordered_json::object();
    // The answer carries the public id under "node_id"; the internal number goes to the log alone.
    data["node_id"] = sid;
    // Capture turns a throw into a value, so an agent that is offline gives a success answer with
    // notified false instead of an error.
    if (auto failure = errors::Capture([&] {
          if (ports_.Reach) {
            ports_.Reach->NotifyNodeAPIURLChanged(node_id, req.NewURL, req.Reason);
          } else {
            hub_->NotifyNodeAPIURLChanged(node_id, req.NewURL, req.Reason);
          }
        })) {
      log_->Warn("failed to notify node of API URL change", "error", failure, "node_id", node_id, "node_sid", sid,
                 "url_host", host, "ip", c.ClientIP());
      data["notified"] = false;
      SuccessResponse(c, data, "node not connected or send failed");
      return;
    }
    log_->Info("API URL change notification sent to node", "node_id", node_id, "node_sid", sid, "url_host", host,
               "reason", req.Reason, "operator_id", OperatorID(c), "ip", c.ClientIP());
    data["notified"] = true;
    SuccessResponse(c, data, "API URL change notification sent");
  });
}

}  // namespace tavok::interfaces::http::handlers
