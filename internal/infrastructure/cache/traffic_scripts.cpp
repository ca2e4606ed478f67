/*
 * Keeps one RedisScript for each Lua source and the helpers that turn script answers into
 * summaries or log records. Each accessor builds its script on first use and hands out that same
 * object from then on, so every caller and the table of scripts share it. A staged total travels
 * as two texts from the script through StagedTotalOf into a summary. The two recording functions
 * ask the record limit first and log only what it admits.
 */
#include "internal/infrastructure/cache/traffic_scripts.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/traffic/traffic_sums.hpp"
#include "internal/infrastructure/cache/lua_sources.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"

namespace tavok::infrastructure::cache {

namespace {

RedisScript Script(std::string_view source) { return RedisScript(std::string(source)); }

}  // namespace

// The script is a function-local static, here and in the accessors below: it is built once even
// when several threads make the first call together, and it does not depend on the order in which
// other files' globals are set up. The reference stays good until the program exits.
const RedisScript& EnsureDaysScript() {
  static const RedisScript script = Script(lua::kEnsureDaysLua);
  return script;
}

const RedisScript& SubscriptionTrafficScript() {
  static const RedisScript script = Script(lua::kSubscriptionTrafficLua);
  return script;
}

const RedisScript& CleanupHourScript() {
  static const RedisScript script = Script(lua::kCleanupHourLua);
  return script;
}

const RedisScript& GetAndCleanupHourScript() {
  static const RedisScript script = Script(lua::kGetAndCleanupHourLua);
  return script;
}

const RedisScript& ReplaceBucketsScript() {
  static const RedisScript script = Script(lua::kReplaceBucketsLua);
  return script;
}

const RedisScript& HourSetsScript() {
  static const RedisScript script = Script(lua::kHourSetsLua);
  return script;
}

const RedisScript& StageScript() {
  static const RedisScript script = Script(lua::kStageLua);
  return script;
}

const RedisScript& StageOnceScript() {
  static const RedisScript script = Script(lua::kStageOnceLua);
  return script;
}

const RedisScript& StageGroupScript() {
  static const RedisScript script = Script(lua::kStageGroupLua);
  return script;
}

const RedisScript& StagedTotalScript() {
  static const RedisScript script = Script(lua::kStagedTotalLua);
  return script;
}

const RedisScript& FlushPairScript() {
  static const RedisScript script = Script(lua::kFlushPairLua);
  return script;
}

const RedisScript& RuleStageScript() {
  static const RedisScript script = Script(lua::kRuleStageLua);
  return script;
}

const RedisScript& RuleRecordScript() {
  static const RedisScript script = Script(lua::kRuleRecordLua);
  return script;
}

const RedisScript& RuleSettleScript() {
  static const RedisScript script = Script(lua::kRuleSettleLua);
  return script;
}

// Building the table calls every accessor, so the first call here constructs whichever scripts
// were not yet built. The pointers lead to the accessors' own statics and so never dangle. A
// script added above must be entered here by hand, or the callers that walk this table miss it.
const std::vector<std::pair<std::string_view, const RedisScript*>>& TrafficScripts() {
  static const std::vector<std::pair<std::string_view, const RedisScript*>> all{
      {"ensure_days", &EnsureDaysScript()},
      {"subscription_traffic", &SubscriptionTrafficScript()},
      {"cleanup_hour", &CleanupHourScript()},
      {"get_and_cleanup_hour", &GetAndCleanupHourScript()},
      {"replace_buckets", &ReplaceBucketsScript()},
      {"hour_sets", &HourSetsScript()},
      {"stage", &StageScript()},
      {"stage_once", &StageOnceScript()},
      {"stage_group", &StageGroupScript()},
      {"staged_total", &StagedTotalScript()},
      {"flush_pair", &FlushPairScript()},
      {"rule_stage", &RuleStageScript()},
      {"rule_record", &RuleRecordScript()},
      {"rule_settle", &RuleSettleScript()},
  };
  return all;
}

// A text that does not parse as an unsigned number counts as 0 on its own, so "120" and "" give
// 120 up and 0 down instead of failing the read.
application::traffic::TrafficSummary StagedTotalOf(const Reply& upload, const Reply& download) {
  application::traffic::TrafficSummary staged;
  application::traffic::AddTraffic(staged, ParseUint64(upload.AsString()).value_or(0),
                                   ParseUint64(download.AsString()).value_or(0));
  return staged;
}

application::traffic::TrafficSummary ReadStagedTraffic(RedisClient& client, const shared::Context& ctx,
                                                       std::uint64_t subscription_id) {
  const Reply r = StagedTotalScript().Run(client, ctx, {StagingIndexKey(subscription_id)}, {});
  const auto& parts = r.AsArray();
  // An answer with fewer than two parts reads as no staged traffic, which also keeps the indexing
  // below in bounds.
  if (parts.size() < 2) return {};
  return StagedTotalOf(parts[0], parts[1]);
}

void NoteReplacedKeys(application::common::AgentRecordLimit& records, const shared::logger::LoggerPtr& log,
                      const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    // The key is part of what the limit is asked about, so different keys are presented to it as
    // different records.
    if (records.Admit(shared::logger::Level::Warn, kTrafficKeyReplaced, shared::logger::MakeFields("key", key))) {
      log->Warn(kTrafficKeyReplaced, "key", key);
    }
  }
}

void NoteClampedSums(application::common::AgentRecordLimit& records, const shared::logger::LoggerPtr& log,
                     std::string_view day, long long clamped) {
  // Callers may pass an answer's count straight on: zero, the usual case, leaves no record.
  if (clamped <= 0) return;
  constexpr const char* kHeld = "daily traffic sums held at their maximum";
  // The day is logged as a number, "20250131" as 20250131; an id that does not parse is recorded
  // as day 0.
  const std::uint64_t at = ParseUint64(day).value_or(0);
  // The limit is asked with the day alone. The count changes from answer to answer, so it goes
  // only into the logged line and does not make each call look like a new record.
  if (records.Admit(shared::logger::Level::Warn, kHeld, shared::logger::MakeFields("day", at))) {
    log->Warn(kHeld, "day", at, "clamped", clamped);
  }
}

}  // namespace tavok::infrastructure::cache
