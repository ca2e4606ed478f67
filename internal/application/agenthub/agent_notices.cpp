/*
 * Turns the messages that server processes exchange about agents into JSON text and back. Encoding
 * writes the fields that belong to the message's type and leaves most empty strings out. Decoding
 * reads an absent or null field as an empty string or zero, so both directions agree on what was
 * left out. A field of the wrong JSON type makes decoding throw std::invalid_argument instead of
 * returning a partly filled message.
 */
#include "internal/application/agenthub/agent_notices.hpp"

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/json_text.hpp"

namespace tavok::application::agenthub {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string ReachText(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(std::string("agent message: ") + key + " is not a string");
  return it->get<std::string>();
}

std::uint64_t ReachID(const json& j) {
  auto it = j.find("id");
  if (it == j.end() || it->is_null()) return 0;
  // The parser stores non-negative integers as unsigned, so 7 passes while -1 and 7.0 are refused.
  if (!it->is_number_unsigned()) throw std::invalid_argument("agent message: id is not an unsigned number");
  return it->get<std::uint64_t>();
}

int ReachCount(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  // An unsigned value above the int64 range turns negative in get, so 9223372036854775808 fails
  // the first test; 2147483648 fails the second, which keeps the cast to int lossless.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::int64_t>() > std::numeric_limits<int>::max()) {
    throw std::invalid_argument(std::string("agent message: ") + key + " is not a count");
  }
  return static_cast<int>(it->get<std::int64_t>());
}

}  // namespace

std::string_view SideName(AgentSide side) { return side == AgentSide::Node ? "node" : "agent"; }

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
    if (!m.Notice.Data.empty()) j["data"] = m.Notice.Data;
  } else if (m.Type == kMessageSend || m.Type == kMessageBroadcast) {
    j["side"] = std::string(SideName(m.Side));
    // A broadcast names no single agent; its id decodes as 0.
    if (m.Type == kMessageSend) j["id"] = m.ID;
    j["frame"] = m.Frame;
  } else if (m.Type == kMessageSent) {
    j["result"] = m.Result;
  } else if (m.Type == kMessageCounted) {
    j["notified"] = m.Notified;
    j["total"] = m.Total;
  }
  // The replace handler substitutes invalid UTF-8 with U+FFFD; the default strict handler would
  // throw from dump.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ReachMessage DecodeReachMessage(std::string_view payload) {
  const json j = shared::utils::ParseUntrustedJSON(payload);
  if (j.is_discarded() || !j.is_object()) throw std::invalid_argument("agent message: not a JSON object");
  ReachMessage m;
  m.Type = ReachText(j, "type");
  if (m.Type.empty()) throw std::invalid_argument("agent message: no type");
  m.Origin = ReachText(j, "origin");
  m.To = ReachText(j, "to");
  m.Request = ReachText(j, "request");
  // Without a side the message keeps the default of ReachMessage; an unknown name is an error.
  if (const std::string side = ReachText(j, "side"); !side.empty()) {
    if (side == SideName(AgentSide::Node)) {
      m.Side = AgentSide::Node;
    } else if (side == SideName(AgentSide::Forward)) {
      m.Side = AgentSide::Forward;
    } else {
      throw std::invalid_argument("agent message: unknown side " + side);
    }
  }
  // These are read whatever the type, so a malformed count fails even a notice. An unknown type is
  // accepted here and left to the caller.
  m.ID = ReachID(j);
  m.Frame = ReachText(j, "frame");
  m.Result = ReachText(j, "result");
  m.Notified = ReachCount(j, "notified");
  m.Total = ReachCount(j, "total");
  if (m.Type == kMessageNotice) {
    m.Notice.Kind = ReachText(j, "kind");
    // A notice shares the "id" key with a send, so both ID fields end up equal.
    m.Notice.ID = m.ID;
    m.Notice.RuleSID = ReachText(j, "rule");
    m.Notice.Change = ReachText(j, "change");
    m.Notice.Data = ReachText(j, "data");
  }
  return m;
}

}  // namespace tavok::application::agenthub
