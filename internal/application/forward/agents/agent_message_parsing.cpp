/*
 * Turns the JSON that forward agents send into typed values, checking kinds and ranges before any
 * value is used. The readers come in two styles: those for traffic, status and rule sync reports
 * throw std::invalid_argument on bad input, while those for config acknowledgements and probe
 * results return nothing. In both styles one bad member rejects the whole message, so a caller
 * never gets a half-read result. A known top-level member that is absent or null mostly counts as
 * its empty or zero value, unless a flag or the reader itself requires it. No state is kept
 * between calls.
 */
#include "internal/application/forward/agents/agent_message_parsing.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::application::forward {

namespace {

using nlohmann::json;

// Reads a whole number, with 0 for a missing or null key. A number with a fraction, such as 1.5,
// is refused rather than rounded. Negative values pass, so a caller that cannot take them must
// check for itself.
std::int64_t Counter(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw std::invalid_argument(std::string(key) + " must be an integer");
  // The library keeps large positive numbers as unsigned 64-bit values. Without this test
  // 9223372036854775808, one above the int64 maximum, would turn negative in the conversion below.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::invalid_argument(std::string(key) + " is out of range");
  }
  return it->get<std::int64_t>();
}

std::uint16_t Port(const json& o, const char* key) {
  const std::int64_t v = Counter(o, key);
  // The range is tested before the cast, which would otherwise wrap 65536 round to 0, the same
  // value that a missing port gives.
  if (v < 0 || v > 65535) throw std::invalid_argument(std::string(key) + " is out of range");
  return static_cast<std::uint16_t>(v);
}

// One member of a probe result: false when it is there, not null, and not
// of the member's kind (a whole number within int64 for the counts).
template <typename T>
bool ProbeMember(const json& o, const char* key, T& out) {
  // Leaves `out` untouched when the member is absent or null, so the caller's initial value
  // stands. The type of `out` picks the test at compile time, and every type other than bool,
  // string and double is read as an integer.
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, double>) {
    // Accepts whole numbers as well as fractions, so a packet loss sent as 0 is read just like
    // 0.5.
    if (!it->is_number()) return false;
  } else {
    // The same limits as in Counter, but answered with false, since ParseProbeResult reports bad
    // input by returning nothing.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() &&
         it->template get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      return false;
    }
  }
  out = it->template get<T>();
  return true;
}

}  // namespace

std::vector<common::dto::ReportedTraffic> ParseRuleTrafficItems(const json& body, bool strict) {
  if (!body.is_object()) throw std::invalid_argument("traffic data must be an object");
  auto rules = body.find("rules");
  // `strict` decides only whether the list may be missing; a "rules" of the wrong kind throws in
  // both modes.
  if (rules == body.end() || rules->is_null()) {
    if (strict) throw std::invalid_argument("rules is required");
    return {};
  }
  if (!rules->is_array()) throw std::invalid_argument("rules must be a list");
  std::vector<common::dto::ReportedTraffic> out;
  for (const auto& o : *rules) {
    // A throw here also discards the items already read, so a report is taken whole or not at all.
    if (!o.is_object()) throw std::invalid_argument("a traffic item must be an object");
    common::dto::ReportedTraffic item;
    if (auto it = o.find("rule_id"); it != o.end() && !it->is_null()) {
      if (!it->is_string()) throw std::invalid_argument("rule_id must be a string");
      item.ID = it->get<std::string>();
    }
    item.Upload = Counter(o, "upload_bytes");
    item.Download = Counter(o, "download_bytes");
    // Without `strict`, an item with an empty id or a negative count is passed on, and the caller
    // has to deal with it. The traffic message handler reads this way and refuses negative counts
    // item by item.
    if (strict && (item.ID.empty() || item.Upload < 0 || item.Download < 0)) {
      throw std::invalid_argument("rule_id is required and byte counts must be at least 0");
    }
    out.push_back(std::move(item));
  }
  return out;
}

AgentStatus ParseAgentStatus(const json& body) {
  if (!body.is_object()) throw std::invalid_argument("status must be an object");
  AgentStatus s;
  common::dto::SystemStatus system;
  try {
    // Assigns only the SystemMetrics base part of `system`; the members that SystemStatus adds
    // keep their initial values.
    static_cast<common::dto::SystemMetrics&>(system) = common::dto::MetricsFromJSON(body);
  } catch (const std::exception& e) {
    // Rethrown as the one exception type this reader promises, whatever the metrics reader threw.
    throw std::invalid_argument(e.what());
  }
  // Has to come before the dump and the copies below, so that the stored JSON and the separate
  // fields both show `system` as this call leaves it.
  s.Dropped = common::dto::DropUnfitTexts(system);
  s.System = shared::utils::DumpJSON(common::dto::ToJSON(system));
  s.AgentVersion = system.AgentVersion;
  s.Platform = system.Platform;
  s.Arch = system.Arch;
  s.ActiveRules = Counter(body, "active_rules");
  s.ActiveConnections = Counter(body, "active_connections");
  s.WsListenPort = Port(body, "ws_listen_port");
  s.TlsListenPort = Port(body, "tls_listen_port");
  if (auto it = body.find("tunnel_status"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("tunnel_status must be an object");
    for (const auto& [k, v] : it->items()) {
      // A null inside the map is an error, unlike a null "tunnel_status", which reads as an empty
      // map.
      if (!v.is_string()) throw std::invalid_argument("tunnel_status values must be strings");
      s.TunnelStatus[k] = v.get<std::string>();
    }
  }
  return s;
}

// `require_rules` concerns only the list itself: an item without "rule_id" is still returned, with
// an empty RuleID.
std::vector<RuleSyncStatusItem> ParseRuleSyncStatusItems(const json& body, bool require_rules) {
  if (!body.is_object()) throw std::invalid_argument("body is not an object");
  auto rules = body.find("rules");
  if (rules == body.end() || rules->is_null()) {
    if (require_rules) throw std::invalid_argument("rules is required");
    return {};
  }
  if (!rules->is_array()) throw std::invalid_argument("rules is not a list");
  const auto text = [](const json& o, const char* k) -> std::string {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return "";
    if (!it->is_string()) throw std::invalid_argument(std::string(k) + " is not a string");
    return it->get<std::string>();
  };
  // `hi` must not be negative, because it is cast to unsigned for the first comparison. For a
  // listen port, 70000 fails that comparison and -1 fails the test against `lo`.
  const auto integer = [](const json& o, const char* k, std::int64_t lo, std::int64_t hi) -> std::int64_t {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) throw std::invalid_argument(std::string(k) + " is not an integer");
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) {
      throw std::invalid_argument(std::string(k) + " is out of range");
    }
    const std::int64_t v = it->get<std::int64_t>();
    if (v < lo || v > hi) throw std::invalid_argument(std::string(k) + " is out of range");
    return v;
  };
  std::vector<RuleSyncStatusItem> out;
  for (const auto& o : *rules) {
    if (!o.is_object()) throw std::invalid_argument("rule item is not an object");
    RuleSyncStatusItem item;
    item.RuleID = text(o, "rule_id");
    item.SyncStatus = text(o, "sync_status");
    item.RunStatus = text(o, "run_status");
    item.ListenPort = static_cast<std::uint16_t>(integer(o, "listen_port", 0, 65535));
    // With the full int64 range as bounds, only an unsigned value above the int64 maximum can be
    // out of range.
    item.Connections = integer(o, "connections", INT64_MIN, INT64_MAX);
    item.ErrorMessage = text(o, "error_message");
    item.SyncedAt = integer(o, "synced_at", INT64_MIN, INT64_MAX);
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<ConfigAck> ParseConfigAck(const json& data) {
  ConfigAck ack;
  // An acknowledgement with all defaults, so Success is false; a caller can tell it apart from the
  // empty optional that marks unreadable data.
  if (data.is_null()) return ack;
  const auto v = data.is_object() ? data.find("version") : data.end();
  const auto s = data.is_object() ? data.find("success") : data.end();
  const auto e = data.is_object() ? data.find("error") : data.end();
  // All three members are checked before any is read, so the conversions below cannot throw. A
  // version may be stored as signed when the JSON value was built from a signed integer, hence the
  // second test; -1 fails both.
  const bool ok = data.is_object() &&
                  (v == data.end() || v->is_null() || v->is_number_unsigned() ||
                   (v->is_number_integer() && v->get<std::int64_t>() >= 0)) &&
                  (s == data.end() || s->is_null() || s->is_boolean()) &&
                  (e == data.end() || e->is_null() || e->is_string());
  if (!ok) return std::nullopt;
  if (v != data.end() && !v->is_null()) ack.Version = v->get<std::uint64_t>();
  if (s != data.end() && !s->is_null()) ack.Success = s->get<bool>();
  if (e != data.end() && !e->is_null()) ack.Error = e->get<std::string>();
  return ack;
}

std::optional<ProbeTaskResult> ParseProbeResult(const json& data) {
  // The order of the tests matters: indexing a const JSON object by a missing key is undefined, so
  // presence is checked first.
  if (!data.is_object() || !data.contains("task_id") || !data["task_id"].is_string()) return std::nullopt;
  ProbeTaskResult r;
  r.TaskID = data["task_id"].get<std::string>();
  // A member absent or null keeps its zero value; one of another kind makes
  // the whole result unreadable (it would otherwise throw out of the hub's
  // reader, where nobody logs it).
  const bool read = ProbeMember(data, "success", r.Success) && ProbeMember(data, "latency_ms", r.LatencyMs) &&
                    ProbeMember(data, "error", r.Error) && ProbeMember(data, "min_latency_ms", r.MinLatencyMs) &&
                    ProbeMember(data, "max_latency_ms", r.MaxLatencyMs) &&
                    ProbeMember(data, "avg_latency_ms", r.AvgLatencyMs) &&
                    ProbeMember(data, "packet_loss", r.PacketLoss);
  // The chain stops at the first bad member, with `r` perhaps partly filled; it is dropped here
  // and never handed out.
  if (!read) return std::nullopt;
  return r;
}

}  // namespace tavok::application::forward
