#include "internal/infrastructure/cache/traffic_scripts.hpp"

#include <string>
#include <string_view>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/infrastructure/cache/lua_sources.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"

namespace tavok::infrastructure::cache {

namespace {

std::string Text(std::string_view name, std::string_view value) {
  return "local " + std::string(name) + " = '" + std::string(value) + "'\n";
}

// The stores' constants as the scripts know them, then the shared Lua.
const std::string& Preamble() {
  static const std::string preamble =
      Text("DAY_TTL", std::to_string(kHourlyTrafficTTL.count())) + Text("DAY_PREFIX", kDailySumsPrefix) +
      Text("HOUR_SET_PREFIX", kHourlyActiveSetPrefix) + Text("HOUR_MARK", kHourSetMark) +
      Text("HOUR_TOKEN_PREFIX", kHourSetTokenPrefix) +
      Text("BUCKET_PATTERN", "^" + std::string(kHourlyKeyPrefix) + "[^:]*:(%d+):([^:]*):(%d+)$") +
      Text("BUCKET_HOUR", "^" + std::string(kHourlyKeyPrefix) + "%d%d%d%d%d%d%d%d(%d%d):") +
      Text("STAGED_TTL", std::to_string(kStagingTTL.count())) + Text("STAGED_SUM_PREFIX", kStagedSumPrefix) +
      Text("STAGED_DUE_PREFIX", kStagedDuePrefix) +
      Text("STAGING_KEY", "^" + std::string(kStagingKeyPrefix) + "%d+:(%d+)$") + std::string(lua::kTrafficLua);
  return preamble;
}

RedisScript Script(std::string_view own) { return RedisScript(Preamble() + std::string(own)); }

}  // namespace

const RedisScript& RaiseBucketScript() {
  static const RedisScript script = Script(lua::kRaiseBucketLua);
  return script;
}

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

void NoteClampedSums(application::common::AgentRecordLimit* records, const shared::logger::LoggerPtr& log,
                     std::string_view day, long long clamped) {
  if (clamped <= 0) return;
  application::common::WarnLimited(records, log, "daily traffic sums held at their maximum", "day",
                                   ParseUint64(day).value_or(0), "clamped", clamped);
}

}  // namespace tavok::infrastructure::cache
