/*
 * Acts on the traffic and status messages of forward agents. A traffic event is parsed into items,
 * and each item is checked, matched to its rule through a small cache and accepted only from an
 * agent that takes part in that rule; its bytes then go to the buffer and, for a rule bound to a
 * subscription, to the recorder and the quota check. The cache is a map and a recency list that
 * must change together under one mutex. A status message is parsed and passed to the report use
 * case, and failures there end in the log.
 */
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

}  // namespace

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

// The map entries hold iterators into the list, so both are emptied under the same lock. The next
// report for any rule then reads the repository again.
void TrafficMessageHandler::ClearCache() {
  std::lock_guard lock(cache_mu_);
  cache_.clear();
  lru_.clear();
}

// Returns a copy of the rule's data, from the cache while it is fresh and otherwise from the
// repository. The lock is not held during the repository read, so a slow read does not block other
// lookups. An unknown rule is not cached, and each report that names it asks the repository again.
std::optional<CachedRuleInfo> TrafficMessageHandler::RuleInfo(const std::string& sid) {
  const shared::Instant now = shared::biztime::NowUTC();
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = cache_.find(sid); it != cache_.end() && now - it->second.first.CachedAt < kCacheTTL) {
      // Moves the entry to the front without invalidating the iterator stored in the map. CachedAt
      // stays as it was, so even a rule in constant use is read anew once its time is up.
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
  // 0 stands for no exit agent, and ProcessItem tests for it before comparing ids.
  info.ExitAgentID = rule->RuleType().IsEntry() ? rule->ExitAgentID() : 0;
  info.ChainAgentIDs = rule->ChainAgentIDs();
  info.ChainRule = rule->RuleType().IsChain() || rule->RuleType().IsDirectChain();
  info.Enabled = rule->IsEnabled();
  info.CachedAt = now;
  std::lock_guard lock(cache_mu_);
  // The entry may have expired, or another thread may have stored it during the read. It must go
  // first, because emplace does not overwrite an existing key and the list would then hold the
  // same id twice.
  if (auto it = cache_.find(sid); it != cache_.end()) {
    lru_.erase(it->second.second);
    cache_.erase(it);
  }
  lru_.push_front(sid);
  cache_.emplace(sid, std::make_pair(info, lru_.begin()));
  while (cache_.size() > kCacheSize) {
    // The back of the list is the entry unused for longest. Its id is needed to erase the map
    // entry, so the list node is removed second.
    cache_.erase(lru_.back());
    lru_.pop_back();
  }
  return info;
}

// The result tells whether the message was a traffic event, not whether it was counted: an event
// that cannot be parsed or comes after closing still gives true. Event data that is not an object
// gives false.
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
    // One malformed item throws away the whole event, whereas an item with a negative or excessive
    // count is refused alone in ProcessItem.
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

// The tests that need only the item come first, so a refused or empty item costs no rule lookup.
void TrafficMessageHandler::ProcessItem(std::uint64_t agent_id, const RuleTrafficItem& item) {
  if (item.Upload < 0 || item.Download < 0) {
    log_->Warn("negative traffic rejected", "rule_id", item.RuleID, "agent_id", agent_id);
    return;
  }
  // The limit holds for each direction on its own, not for the sum; a value exactly at the limit
  // is accepted.
  if (item.Upload > kMaxBytesPerItem || item.Download > kMaxBytesPerItem) {
    log_->Warn("excessive traffic rejected", "rule_id", item.RuleID, "agent_id", agent_id, "upload_bytes", item.Upload,
               "download_bytes", item.Download, "max_allowed", kMaxBytesPerItem);
    return;
  }
  if (item.Upload == 0 && item.Download == 0) return;
  std::optional<CachedRuleInfo> info;
  // The lookup may throw when it reads the repository; captured here, the failure costs only this
  // item and the rest of the event goes on.
  std::exception_ptr failure = errors::Capture([&] { info = RuleInfo(item.RuleID); });
  if (failure || !info) {
    log_->Debug("skip traffic for invalid rule", "rule_id", item.RuleID, "agent_id", agent_id, "error",
                failure ? errors::Message(failure) : "rule not found: " + item.RuleID);
    return;
  }
  // For a chain rule with agent 5 and chain agents 7 and 9, a report from 9 counts only while the
  // rule is enabled, but one from 5 counts even when it is disabled. The same holds for the exit
  // agent as for 5.
  const bool takes_part =
      info->AgentID == agent_id || (info->ExitAgentID != 0 && info->ExitAgentID == agent_id) ||
      (info->ChainRule && info->Enabled &&
       std::find(info->ChainAgentIDs.begin(), info->ChainAgentIDs.end(), agent_id) != info->ChainAgentIDs.end());
  if (!takes_part) {
    log_->Warn("traffic report for unauthorized rule", "rule_id", item.RuleID, "agent_id", agent_id);
    return;
  }
  // The buffer gets the bytes as reported; the rule's multiplier is applied only to what the
  // recorder gets.
  if (buffer_) buffer_->AddTraffic(info->ID, item.Upload, item.Download);
  // Without a recorder the quota check is skipped as well, as it is for a rule with no
  // subscription.
  if (!recorder_ || !info->SubscriptionID) return;
  const auto ctx = shared::Context::Background();
  // A failure here is logged and neither takes back the bytes already buffered nor prevents the
  // quota check.
  if (auto f = errors::Capture([&] {
        recorder_->RecordForwardTraffic(ctx, info->ID, info->SubscriptionID,
                                        ChargedBytes(item.Upload, info->Multiplier),
                                        ChargedBytes(item.Download, info->Multiplier));
      })) {
    log_->Warn("failed to record forward traffic to hourly cache", "rule_id", item.RuleID, "internal_id", info->ID,
               "subscription_id", *info->SubscriptionID, "error", f);
  }
  // Runs after the recording so that the check comes once this item's bytes have been handed over.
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

// A report with one bad key is dropped whole: the use case is not called, and the agent gets no
// answer from here.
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
