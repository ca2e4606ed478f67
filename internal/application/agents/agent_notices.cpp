/*
 * Turns agent channel messages into JSON text and back, and ties a notice's kind to the push it
 * asks for. The encoder leaves out optional members that are empty or foreign to the message's
 * type, and the decoder gives an absent member its default, so the two ends agree on a short
 * message. One constant table gives a kind its lane, whether it may arrive from the channel, and
 * its function. The dispatcher at the end finds the row by name, runs the function on the services
 * it was built with, and turns a failure into a log line.
 */
#include "internal/application/agents/agent_notices.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/application/adminhub/admin_hub.hpp"
#include "internal/application/forward/agents/config_sync.hpp"
#include "internal/application/forward/agents/probe_service.hpp"
#include "internal/application/nodesync/node_config_sync.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::application::agents {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Missing and null both read as empty, which is what lets the encoder drop empty members. Another
// type throws with the key's name, so the refusal says which member was wrong.
std::string ReachText(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(std::string("agent message: ") + key + " is not a string");
  return it->get<std::string>();
}

// Zero stands for an absent id. The parser keeps non-negative integers as unsigned, so 7 passes
// with its full 64 bits, while -7, 7.0 and "7" throw.
std::uint64_t ReachID(const json& j) {
  auto it = j.find("id");
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_unsigned()) throw std::invalid_argument("agent message: id is not an unsigned number");
  return it->get<std::uint64_t>();
}

int ReachCount(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  // The sign test also catches values too large for int64: 18446744073709551615 converts to -1 and
  // is refused. 2147483647 passes and 2147483648 does not, so the cast to int below loses nothing.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::int64_t>() > std::numeric_limits<int>::max()) {
    throw std::invalid_argument(std::string("agent message: ") + key + " is not a count");
  }
  return static_cast<int>(it->get<std::int64_t>());
}

// An agent came or went at another process: its administrators' event.
void PushAdminEvent(const AgentPushServices& s, const shared::Context&, const AgentNotice& n) {
  // Text that fails to parse is no object either, so it ends here quietly. A member that is
  // present but not a string makes value() throw, which OnNotice logs; a missing one reads as
  // empty.
  const auto data = shared::utils::ParseUntrustedJSON(n.Data);
  if (!data.is_object()) return;
  const std::string event = data.value("event", ""), sid = data.value("sid", ""), name = data.value("name", "");
  if (event == "node:online") {
    s.Admin->BroadcastNodeOnline(sid, name);
  } else if (event == "node:offline") {
    s.Admin->BroadcastNodeOffline(sid, name);
  } else if (event == "agent:online") {
    s.Admin->BroadcastForwardAgentOnline(sid, name);
  } else if (event == "agent:offline") {
    s.Admin->BroadcastForwardAgentOffline(sid, name);
  }
}

// Every kind of notice: one row each, and what it asks of the agents held
// here in one function.
const NoticeKind kNoticeKinds[] = {
    {kNoticeNodeConfig, NoticeLane::Node, true,
     [](const AgentPushServices& s, const shared::Context& ctx, const AgentNotice& n) {
       s.Nodes->NotifyConfigChange(ctx, n.ID);
     }},
    {kNoticeNodeFullSync, NoticeLane::Node, false,
     [](const AgentPushServices& s, const shared::Context& ctx, const AgentNotice& n) {
       s.Nodes->FullSyncToNode(ctx, n.ID);
     }},
    {kNoticeRule, NoticeLane::Agent, true,
     [](const AgentPushServices& s, const shared::Context& ctx, const AgentNotice& n) {
       if (n.AsStored) {
         s.Agents->NotifyRuleSwitched(ctx, n.ID, n.RuleSID, n.Change);
       } else {
         s.Agents->NotifyRuleChange(ctx, n.ID, n.RuleSID, n.Change);
       }
     }},
    {kNoticeBlocked, NoticeLane::Agent, true,
     [](const AgentPushServices& s, const shared::Context& ctx, const AgentNotice& n) {
       s.Agents->NotifyAgentBlockedProtocolsChange(ctx, n.ID);
     }},
    {kNoticeAgentFullSync, NoticeLane::Agent, false,
     [](const AgentPushServices& s, const shared::Context& ctx, const AgentNotice& n) {
       s.Agents->FullSyncToAgent(ctx, n.ID);
     }},
    {kNoticeNodeAddress, NoticeLane::AnyAgent, true,
     [](const AgentPushServices& s, const shared::Context& ctx, const AgentNotice& n) {
       // The id is a node's, yet the push goes to forward agents. The lane therefore cannot test
       // whether this id is online among them, and settles for whether some forward agent is held
       // here.
       s.Agents->NotifyNodeAddressChange(ctx, n.ID);
     }},
    {kNoticeAgentAddress, NoticeLane::AnyAgent, true,
     [](const AgentPushServices& s, const shared::Context& ctx, const AgentNotice& n) {
       s.Agents->NotifyAgentAddressChange(ctx, n.ID);
     }},
    {kNoticeAgentPorts, NoticeLane::AnyAgent, true,
     [](const AgentPushServices& s, const shared::Context& ctx, const AgentNotice& n) {
       s.Agents->NotifyExitPortChange(ctx, n.ID);
     }},
    {kNoticeProbeResult, NoticeLane::AtOnce, true,
     [](const AgentPushServices& s, const shared::Context&, const AgentNotice& n) {
       s.Probes->TakeResult(n.ID, n.Data);
     }},
    {kNoticeAdminEvent, NoticeLane::AtOnce, true, PushAdminEvent},
    {kNoticeDisconnect, NoticeLane::Disconnect, true, nullptr},
    {kNoticeNodeTakeover, NoticeLane::Takeover, true, nullptr},
    {kNoticeAgentTakeover, NoticeLane::Takeover, true, nullptr},
};

}  // namespace

// Type decides which members are written; origin goes out even when empty. A notice's id and a
// send's id share the member "id", taken from Notice.ID or from ID, so the maker of a notice has
// to fill the one inside Notice.
std::string EncodeReachMessage(const ReachMessage& m) {
  ordered_json j = ordered_json::object();
  j["type"] = m.Type;
  j["origin"] = m.Origin;
  if (!m.To.empty()) j["to"] = m.To;
  if (!m.Request.empty()) j["request"] = m.Request;
  if (m.Type == kMessageNotice) {
    j["kind"] = m.Notice.Kind;
    j["id"] = m.Notice.ID;
    if (!m.Notice.RuleSID.empty()) j["rule"] = m.Notice.RuleSID;
    if (!m.Notice.Change.empty()) j["change"] = m.Notice.Change;
    if (m.Notice.AsStored) j["as_stored"] = true;
    if (!m.Notice.Data.empty()) j["data"] = m.Notice.Data;
  } else if (m.Type == kMessageSend || m.Type == kMessageBroadcast) {
    j["side"] = std::string(SideName(m.Side));
    if (m.Type == kMessageSend) j["id"] = m.ID;
    j["frame"] = m.Frame;
  } else if (m.Type == kMessageSent) {
    j["result"] = m.Result;
  } else if (m.Type == kMessageCounted) {
    j["notified"] = m.Notified;
    j["total"] = m.Total;
  }
  // Replacement keeps one bad UTF-8 byte, in a frame or in a notice's data, from making dump throw
  // and losing the whole message; the byte arrives as U+FFFD instead.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ReachMessage DecodeReachMessage(std::string_view payload) {
  const json j = shared::utils::ParseUntrustedJSON(payload);
  if (j.is_discarded() || !j.is_object()) throw std::invalid_argument("agent message: not a JSON object");
  ReachMessage m;
  m.Type = ReachText(j, "type");
  // Type is the one member that must be there. Its value is not checked, so a type this reader
  // does not know still decodes and is left to the caller.
  if (m.Type.empty()) throw std::invalid_argument("agent message: no type");
  m.Origin = ReachText(j, "origin");
  m.To = ReachText(j, "to");
  m.Request = ReachText(j, "request");
  if (const std::string side = ReachText(j, "side"); !side.empty()) {
    if (side == SideName(AgentSide::Node)) {
      m.Side = AgentSide::Node;
    } else if (side == SideName(AgentSide::Forward)) {
      m.Side = AgentSide::Forward;
    } else {
      throw std::invalid_argument("agent message: unknown side " + side);
    }
  }
  // Read whatever the type is, so a wrongly typed member refuses the message even where its type
  // has no use for it: a "sent" with "id": "7" throws.
  m.ID = ReachID(j);
  m.Frame = ReachText(j, "frame");
  m.Result = ReachText(j, "result");
  m.Notified = ReachCount(j, "notified");
  m.Total = ReachCount(j, "total");
  if (m.Type == kMessageNotice) {
    m.Notice.Kind = ReachText(j, "kind");
    m.Notice.ID = m.ID;
    m.Notice.RuleSID = ReachText(j, "rule");
    m.Notice.Change = ReachText(j, "change");
    m.Notice.Data = ReachText(j, "data");
    if (auto it = j.find("as_stored"); it != j.end() && !it->is_null()) {
      if (!it->is_boolean()) throw std::invalid_argument("agent message: as_stored is not a boolean");
      m.Notice.AsStored = it->get<bool>();
    }
  }
  return m;
}

const NoticeKind* FindNoticeKind(std::string_view name) {
  const auto* row = std::find_if(std::begin(kNoticeKinds), std::end(kNoticeKinds),
                                 [&](const NoticeKind& k) { return k.Name == name; });
  return row == std::end(kNoticeKinds) ? nullptr : row;
}

LocalAgentPushes::LocalAgentPushes(AgentPushServices services, shared::logger::LoggerPtr log)
    : services_(std::move(services)), log_(std::move(log)) {
  // The table's functions use these pointers without a check, so a missing one has to fail at
  // construction rather than at the first notice.
  if (!services_.Nodes || !services_.Agents || !services_.Probes || !services_.Admin) {
    throw std::invalid_argument("LocalAgentPushes: a push service is missing");
  }
}

void LocalAgentPushes::OnNotice(const shared::Context& ctx, const AgentNotice& n) {
  const NoticeKind* kind = FindNoticeKind(n.Kind);
  // Kinds without a function, the disconnect and the takeovers, are the hub's to carry out;
  // arriving here with one does nothing.
  if (!kind || !kind->Push) return;
  auto failure = shared::errors::Capture([&] { kind->Push(services_, ctx, n); });
  if (!failure) return;
  if (n.Kind == kNoticeNodeConfig) {
    log_->Warn("failed to notify node agent of config change", "node_id", n.ID, "error", failure);
  } else if (n.Kind == kNoticeAgentFullSync) {
    log_->Warn("failed to sync config to agent", "agent_id", n.ID, "error", failure);
  } else {
    log_->Warn("failed to push to agent", "kind", n.Kind, "id", n.ID, "rule_id", n.RuleSID, "error", failure);
  }
}

}  // namespace tavok::application::agents
