#include "internal/application/forward/agents/agent_messages.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/common/dto/system_status.hpp"
#include "internal/application/forward/agents/agent_use_cases.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::application::forward {

namespace {

using nlohmann::json;
namespace errors = shared::errors;

std::int64_t Counter(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw std::invalid_argument(std::string(key) + " must be an integer");
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::invalid_argument(std::string(key) + " is out of range");
  }
  return it->get<std::int64_t>();
}

std::uint16_t Port(const json& o, const char* key) {
  const std::int64_t v = Counter(o, key);
  if (v < 0 || v > 65535) throw std::invalid_argument(std::string(key) + " is out of range");
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::vector<RuleTrafficItem> ParseRuleTrafficItems(const json& body, bool strict) {
  if (!body.is_object()) throw std::invalid_argument("traffic data must be an object");
  auto rules = body.find("rules");
  if (rules == body.end() || rules->is_null()) {
    if (strict) throw std::invalid_argument("rules is required");
    return {};
  }
  if (!rules->is_array()) throw std::invalid_argument("rules must be a list");
  std::vector<RuleTrafficItem> out;
  for (const auto& o : *rules) {
    if (!o.is_object()) throw std::invalid_argument("a traffic item must be an object");
    RuleTrafficItem item;
    if (auto it = o.find("rule_id"); it != o.end() && !it->is_null()) {
      if (!it->is_string()) throw std::invalid_argument("rule_id must be a string");
      item.RuleID = it->get<std::string>();
    }
    item.Upload = Counter(o, "upload_bytes");
    item.Download = Counter(o, "download_bytes");
    if (strict && (item.RuleID.empty() || item.Upload < 0 || item.Download < 0)) {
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
    static_cast<common::dto::SystemMetrics&>(system) = common::dto::MetricsFromJSON(body);
  } catch (const std::exception& e) {
    throw std::invalid_argument(e.what());
  }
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
      if (!v.is_string()) throw std::invalid_argument("tunnel_status values must be strings");
      s.TunnelStatus[k] = v.get<std::string>();
    }
  }
  return s;
}

// ------------------------------------------------------------------ traffic

TrafficMessageHandler::TrafficMessageHandler(std::shared_ptr<RuleTrafficBufferWriter> buffer,
                                             std::shared_ptr<domain::forward::Repository> rules,
                                             std::shared_ptr<ForwardTrafficRecorder> recorder,
                                             std::shared_ptr<ForwardQuotaCheck> quota, shared::logger::LoggerPtr logger)
    : buffer_(std::move(buffer)),
      rules_(std::move(rules)),
      recorder_(std::move(recorder)),
      quota_(std::move(quota)),
      log_(std::move(logger)) {}

void TrafficMessageHandler::ClearCache() {
  std::lock_guard lock(cache_mu_);
  cache_.clear();
  lru_.clear();
}

std::optional<CachedRuleInfo> TrafficMessageHandler::RuleInfo(const std::string& sid) {
  const shared::Instant now = shared::biztime::NowUTC();
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = cache_.find(sid); it != cache_.end() && now - it->second.first.CachedAt < kCacheTTL) {
      lru_.splice(lru_.begin(), lru_, it->second.second);
      return it->second.first;
    }
  }
  const auto rule = rules_->GetBySID(shared::Context::Background(), sid);
  if (!rule) return std::nullopt;
  CachedRuleInfo info;
  info.ID = rule->ID();
  if (rule->IsSubscriptionBound()) info.SubscriptionID = rule->SubscriptionID();
  info.Multiplier = rule->GetEffectiveMultiplier();
  info.AgentID = rule->AgentID();
  info.ExitAgentID = rule->RuleType().IsEntry() ? rule->ExitAgentID() : 0;
  info.ChainAgentIDs = rule->ChainAgentIDs();
  info.ChainRule = rule->RuleType().IsChain() || rule->RuleType().IsDirectChain();
  info.Enabled = rule->IsEnabled();
  info.CachedAt = now;
  std::lock_guard lock(cache_mu_);
  if (auto it = cache_.find(sid); it != cache_.end()) {
    lru_.erase(it->second.second);
    cache_.erase(it);
  }
  lru_.push_front(sid);
  cache_.emplace(sid, std::make_pair(info, lru_.begin()));
  while (cache_.size() > kCacheSize) {
    cache_.erase(lru_.back());
    lru_.pop_back();
  }
  return info;
}

bool TrafficMessageHandler::HandleMessage(std::uint64_t agent_id, const std::string& type, const json& data) {
  if (type != "event") return false;
  if (!data.is_object()) {
    log_->Warn("failed to parse event data", "agent_id", agent_id, "error", "not an object");
    return false;
  }
  auto et = data.find("event_type");
  if (et == data.end() || !et->is_string() || et->get<std::string>() != "traffic") return false;
  auto extra = data.find("extra");
  if (extra == data.end() || extra->is_null()) return true;
  std::vector<RuleTrafficItem> items;
  try {
    items = ParseRuleTrafficItems(*extra, false);
  } catch (const std::exception& e) {
    log_->Warn("failed to parse traffic message", "agent_id", agent_id, "error", e.what());
    return true;
  }
  if (closed_) {
    log_->Warn("traffic event refused: agent intake closed", "agent_id", agent_id, "rules_count", items.size());
    return true;
  }
  log_->Debug("traffic event received", "agent_id", agent_id, "rules_count", items.size());
  for (const auto& item : items) ProcessItem(agent_id, item);
  return true;
}

void TrafficMessageHandler::ProcessItem(std::uint64_t agent_id, const RuleTrafficItem& item) {
  if (item.Upload < 0 || item.Download < 0) {
    log_->Warn("negative traffic rejected", "rule_id", item.RuleID, "agent_id", agent_id);
    return;
  }
  if (item.Upload > kMaxBytesPerItem || item.Download > kMaxBytesPerItem) {
    log_->Warn("excessive traffic rejected", "rule_id", item.RuleID, "agent_id", agent_id, "upload_bytes", item.Upload,
               "download_bytes", item.Download, "max_allowed", kMaxBytesPerItem);
    return;
  }
  if (item.Upload == 0 && item.Download == 0) return;
  std::optional<CachedRuleInfo> info;
  std::exception_ptr failure = errors::Capture([&] { info = RuleInfo(item.RuleID); });
  if (failure || !info) {
    log_->Debug("skip traffic for invalid rule", "rule_id", item.RuleID, "agent_id", agent_id, "error",
                failure ? errors::Message(failure) : "rule not found: " + item.RuleID);
    return;
  }
  const bool takes_part =
      info->AgentID == agent_id || (info->ExitAgentID != 0 && info->ExitAgentID == agent_id) ||
      (info->ChainRule && info->Enabled &&
       std::find(info->ChainAgentIDs.begin(), info->ChainAgentIDs.end(), agent_id) != info->ChainAgentIDs.end());
  if (!takes_part) {
    log_->Warn("traffic report for unauthorized rule", "rule_id", item.RuleID, "agent_id", agent_id);
    return;
  }
  if (buffer_) buffer_->AddTraffic(info->ID, item.Upload, item.Download);
  if (!recorder_ || !info->SubscriptionID) return;
  const auto ctx = shared::Context::Background();
  if (auto f = errors::Capture([&] {
        recorder_->RecordForwardTraffic(ctx, info->ID, info->SubscriptionID,
                                        ChargedBytes(item.Upload, info->Multiplier),
                                        ChargedBytes(item.Download, info->Multiplier));
      })) {
    log_->Warn("failed to record forward traffic to hourly cache", "rule_id", item.RuleID, "internal_id", info->ID,
               "subscription_id", *info->SubscriptionID, "error", f);
  }
  if (quota_) {
    if (auto f = errors::Capture([&] { quota_->CheckAfterForwardTraffic(ctx, *info->SubscriptionID); })) {
      log_->Warn("failed to check forward traffic quota", "subscription_id", *info->SubscriptionID, "error", f);
    }
  }
}

// ------------------------------------------------------------------ status

ForwardStatusHandler::ForwardStatusHandler(std::shared_ptr<ReportAgentStatusUseCase> report,
                                           shared::logger::LoggerPtr logger)
    : report_(std::move(report)), log_(std::move(logger)) {}

void ForwardStatusHandler::HandleStatus(std::uint64_t agent_id, const json& data) {
  AgentStatus status;
  try {
    status = ParseAgentStatus(data);
  } catch (const std::exception& e) {
    log_->Warn("failed to parse forward status data", "agent_id", agent_id, "error", e.what());
    return;
  }
  if (auto failure = errors::Capture([&] { report_->Execute(shared::Context::Background(), agent_id, status); })) {
    log_->Error("failed to report forward agent status", "agent_id", agent_id, "error", failure);
    return;
  }
  log_->Debug("forward agent status updated via websocket", "agent_id", agent_id, "active_rules", status.ActiveRules,
              "agent_version", status.AgentVersion);
}

}  // namespace tavok::application::forward
