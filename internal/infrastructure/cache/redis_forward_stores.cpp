/*
 * Keeps the latest reports of forward agents as Redis hashes and turns them back into application
 * types. A write builds one HSET from the report and sends it in a pipeline that also renews the
 * expiry. A read fetches the whole hash and hands it to DecodeStatus or DecodeRuleStatus; an empty
 * hash means there is no report, or that it has expired. The batch reads send one HGETALL per
 * agent and match replies to ids by position, so an agent with nothing to show is absent from the
 * returned map.
 */
#include "internal/infrastructure/cache/redis_forward_stores.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/infrastructure/adapters/systemstatus/codec.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/json_text.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::infrastructure::cache {

namespace {

using application::forward::AgentStatus;
using application::forward::RuleSyncStatusItem;
using application::forward::RuleSyncStatusQueryResult;
using nlohmann::json;
using nlohmann::ordered_json;
namespace errors = shared::errors;

const std::string kAgentStatusTTLText = std::to_string(kForwardAgentStatusTTL.count());

std::string NowText() { return std::to_string(shared::biztime::NowUnix()); }

// Rebuilds System as JSON from the system fields that UpdateStatus spread over the hash. The
// agent's version, platform and architecture come from those same fields, since UpdateStatus
// writes no separate ones for them.
AgentStatus DecodeStatus(const Hash& h) {
  const auto system = adapters::systemstatus::ParseSystemStatus(h);
  AgentStatus s;
  s.System = shared::utils::DumpJSON(application::common::dto::ToJSON(system));
  s.AgentVersion = system.AgentVersion;
  s.Platform = system.Platform;
  s.Arch = system.Arch;
  s.ActiveRules = CounterField(h, "active_rules");
  s.ActiveConnections = CounterField(h, "active_connections");
  const auto port = [&](std::string_view f) {
    const std::int64_t v = CounterField(h, f);
    // Checked before the cast, which would wrap: 70000 would become port 4464. Out of range it
    // reads as 0, as a negative value does.
    return v > 0 && v <= 65535 ? static_cast<std::uint16_t>(v) : std::uint16_t{0};
  };
  s.WsListenPort = port("ws_listen_port");
  s.TlsListenPort = port("tls_listen_port");
  if (auto it = h.find("tunnel_status"); it != h.end() && !it->second.empty()) {
    // With exceptions turned off, malformed text gives a discarded value that is not an object, so
    // the status is still returned, with no tunnel entries.
    const json tunnels = json::parse(it->second, nullptr, false);
    if (tunnels.is_object()) {
      for (const auto& [k, v] : tunnels.items()) {
        if (v.is_string()) s.TunnelStatus[k] = v.get<std::string>();
      }
    }
  }
  return s;
}

// Every field but updated_at is taken as one rule's JSON, and a field that does not parse to an
// object is logged and skipped while the others are kept. A report of no rules still decodes to a
// result, with updated_at and an empty Rules.
RuleSyncStatusQueryResult DecodeRuleStatus(const Hash& h, std::uint64_t agent_id,
                                           const shared::logger::LoggerPtr& log) {
  RuleSyncStatusQueryResult out;
  for (const auto& [field, value] : h) {
    if (field == "updated_at") {
      out.UpdatedAt = ParseInt64(value).value_or(0);
      continue;
    }
    const json j = json::parse(value, nullptr, false);
    if (!j.is_object()) {
      log->Warn("failed to unmarshal rule sync status", "error", "not a JSON object", "agent_id", agent_id,
                "field_name", field);
      continue;
    }
    RuleSyncStatusItem item;
    // The defaults here stand in for keys that the stored item lacks; the rule's id is read from
    // the JSON, not from the field name.
    item.RuleID = j.value("rule_id", "");
    item.SyncStatus = j.value("sync_status", "");
    item.RunStatus = j.value("run_status", "");
    item.ListenPort = j.value("listen_port", std::uint16_t{0});
    item.Connections = j.value("connections", std::int64_t{0});
    item.ErrorMessage = j.value("error_message", "");
    item.SyncedAt = j.value("synced_at", std::int64_t{0});
    out.Rules.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::string ForwardAgentStatusKey(std::uint64_t agent_id) {
  return "forward_agent:" + std::to_string(agent_id) + ":status";
}
std::string RuleSyncStatusKey(std::uint64_t agent_id) {
  return "forward_agent:" + std::to_string(agent_id) + ":rule_status";
}

// ------------------------------------------------------------------ status

RedisForwardAgentStatusStore::RedisForwardAgentStatusStore(std::shared_ptr<RedisClient> client,
                                                           shared::logger::LoggerPtr logger)
    : client_(std::move(client)), log_(std::move(logger)) {}

void RedisForwardAgentStatusStore::UpdateStatus(const shared::Context& ctx, std::uint64_t agent_id,
                                                const AgentStatus& status) {
  const std::string key = ForwardAgentStatusKey(agent_id);
  application::common::dto::SystemMetrics metrics;
  if (!status.System.empty()) {
    // Parsed before anything is sent: malformed text throws here, and the hash in Redis keeps the
    // previous report.
    metrics = application::common::dto::MetricsFromJSON(json::parse(status.System));
  }
  Command hset{"HSET", key};
  adapters::systemstatus::AppendRedisFields(metrics, hset);
  const auto put = [&](const char* k, std::string v) {
    hset.emplace_back(k);
    hset.push_back(std::move(v));
  };
  put("active_rules", std::to_string(status.ActiveRules));
  put("active_connections", std::to_string(status.ActiveConnections));
  put("ws_listen_port", std::to_string(status.WsListenPort));
  put("tls_listen_port", std::to_string(status.TlsListenPort));
  put("updated_at", NowText());
  std::vector<Command> commands{std::move(hset)};
  if (!status.TunnelStatus.empty()) {
    ordered_json tunnels = ordered_json::object();
    std::size_t taken = 0;
    for (const auto& [k, v] : status.TunnelStatus) {
      // An overlong key is dropped rather than cut, as two long keys with the same first 32 bytes
      // would fall into one entry. It is passed over before the count is checked, so 101 entries
      // with one overlong key store 100 and log no truncation.
      if (k.size() > kMaxTunnelKeyBytes) continue;
      if (taken == kMaxTunnelEntries) {
        log_->Warn("tunnel status entries truncated", "agent_id", agent_id, "max", kMaxTunnelEntries);
        break;
      }
      tunnels[k] = std::string(shared::utils::unicode::CutUTF8(v, kMaxTunnelValueBytes));
      ++taken;
    }
    commands.push_back({"HSET", key, "tunnel_status", shared::utils::DumpJSON(tunnels)});
  }
  // Has to follow the HSET, since EXPIRE does nothing to a key that does not exist yet. HSET by
  // itself leaves the expiry of an existing hash unchanged, so each report must renew it.
  commands.push_back({"EXPIRE", key, kAgentStatusTTLText});
  // Recorded by the caller, where the report is answered.
  errors::WrapErrors("failed to store forward agent status",
                     [&] { ThrowFirstError(client_->Pipeline(ctx, commands)); });
  log_->Debug("forward agent status updated in redis", "agent_id", agent_id, "active_rules", status.ActiveRules,
              "agent_version", status.AgentVersion);
}

std::optional<AgentStatus> RedisForwardAgentStatusStore::GetStatus(const shared::Context& ctx, std::uint64_t agent_id) {
  // Every caller records its failure as it answers it.
  const Hash h = errors::WrapErrors("failed to get forward agent status", [&] {
    return ToHash(client_->Do(ctx, {"HGETALL", ForwardAgentStatusKey(agent_id)}));
  });
  // HGETALL answers a missing key with an empty reply, not an error, so an unknown agent and an
  // expired report look the same here.
  if (h.empty()) return std::nullopt;
  return DecodeStatus(h);
}

std::map<std::uint64_t, AgentStatus> RedisForwardAgentStatusStore::GetMultipleStatus(
    const shared::Context& ctx, const std::vector<std::uint64_t>& agent_ids) {
  std::map<std::uint64_t, AgentStatus> out;
  if (agent_ids.empty()) return out;
  std::vector<Command> commands;
  for (auto id : agent_ids) commands.push_back({"HGETALL", ForwardAgentStatusKey(id)});
  // Its callers (the agent list, the administrators' snapshots) record a
  // failure as they answer it.
  const std::vector<Reply> replies =
      errors::WrapErrors("failed to get forward agent statuses", [&] { return client_->Pipeline(ctx, commands); });
  for (std::size_t i = 0; i < replies.size() && i < agent_ids.size(); ++i) {
    // An error reply for one agent leaves that agent out and the rest stand; a failure of the
    // pipeline itself throws out of the WrapErrors above.
    if (replies[i].IsError()) continue;
    const Hash h = ToHash(replies[i]);
    if (!h.empty()) out[agent_ids[i]] = DecodeStatus(h);
  }
  return out;
}

// ------------------------------------------------------------------ rule reports

RedisRuleSyncStatusStore::RedisRuleSyncStatusStore(std::shared_ptr<RedisClient> client,
                                                   shared::logger::LoggerPtr logger)
    : client_(std::move(client)), log_(std::move(logger)) {}

void RedisRuleSyncStatusStore::UpdateRuleStatus(const shared::Context& ctx, std::uint64_t agent_id,
                                                const std::vector<RuleSyncStatusItem>& items) {
  const std::string key = RuleSyncStatusKey(agent_id);
  // Keyed by rule id, so when a report names a rule twice the later item wins, while the logged
  // rule_count still counts both.
  std::map<std::string, std::string> fields;
  for (const auto& it : items) {
    ordered_json j = ordered_json::object();
    j["rule_id"] = it.RuleID;
    j["sync_status"] = it.SyncStatus;
    j["run_status"] = it.RunStatus;
    j["listen_port"] = it.ListenPort;
    j["connections"] = it.Connections;
    j["error_message"] = it.ErrorMessage;
    j["synced_at"] = it.SyncedAt;
    fields[it.RuleID] = shared::utils::DumpJSON(j);
  }
  Command hset{"HSET", key};
  for (auto& [k, v] : fields) {
    hset.push_back(k);
    hset.push_back(std::move(v));
  }
  // Written even when there are no items: HSET needs at least one field and value, and this one
  // lets an empty report be told from no report.
  hset.emplace_back("updated_at");
  hset.push_back(NowText());
  errors::WrapErrors(
      "failed to store rule sync status",
      [&] {
        // The DEL comes first so that rules left out of this report lose their fields; HSET alone
        // would keep showing them until the hash expired.
        ThrowFirstError(client_->Pipeline(ctx, {{"DEL", key}, hset, {"EXPIRE", key, kAgentStatusTTLText}}));
      },
      shared::logger::OnFailure(log_, "failed to store rule sync status in redis", "agent_id", agent_id, "rule_count",
                                items.size()));
  log_->Debug("rule sync status updated in redis", "agent_id", agent_id, "rule_count", items.size());
}

std::map<std::uint64_t, RuleSyncStatusQueryResult> RedisRuleSyncStatusStore::GetMultipleRuleStatus(
    const shared::Context& ctx, const std::vector<std::uint64_t>& agent_ids) {
  std::map<std::uint64_t, RuleSyncStatusQueryResult> out;
  if (agent_ids.empty()) return out;
  std::vector<Command> commands;
  for (auto id : agent_ids) commands.push_back({"HGETALL", RuleSyncStatusKey(id)});
  // This failure is logged here through OnFailure, unlike those of the status reads above, which
  // leave it to their callers.
  const std::vector<Reply> replies = errors::WrapErrors(
      "failed to get rule sync statuses", [&] { return client_->Pipeline(ctx, commands); },
      shared::logger::OnFailure(log_, "failed to get multiple rule sync statuses from redis", "agent_count",
                                agent_ids.size()));
  for (std::size_t i = 0; i < replies.size() && i < agent_ids.size(); ++i) {
    if (replies[i].IsError()) continue;
    const Hash h = ToHash(replies[i]);
    if (!h.empty()) out[agent_ids[i]] = DecodeRuleStatus(h, agent_ids[i], log_);
  }
  return out;
}

}  // namespace tavok::infrastructure::cache
