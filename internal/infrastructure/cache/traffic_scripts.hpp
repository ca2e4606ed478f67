#pragma once

#include <string_view>

#include "internal/infrastructure/cache/redis_script.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::common {
class AgentRecordLimit;
}

namespace tavok::infrastructure::cache {

// The server-side scripts of the traffic stores. Each is one file under
// lua/ (what it takes and answers is written at its top), run after the
// stores' constants (key prefixes, lifetimes) and the Lua every traffic
// script shares (lua/traffic.lua). Every script that writes more than one
// key or field states its writes on a plan and commits them only once all
// of them are known to go through: a key of another kind, or a counter of
// a subscription's own that cannot take its increment, writes nothing; a
// sum over everyone's traffic that cannot stays at its maximum.

// The hour buckets and their day sums (RedisHourlyTrafficCache).
const RedisScript& RaiseBucketScript();
const RedisScript& EnsureDaysScript();
const RedisScript& SubscriptionTrafficScript();
const RedisScript& CleanupHourScript();
const RedisScript& GetAndCleanupHourScript();
// The steps of a restore of hour sets (HourSetRestore).
const RedisScript& HourSetsScript();

// The node traffic staging and its move (RedisSubscriptionTrafficCache).
const RedisScript& StageScript();
const RedisScript& StageOnceScript();
const RedisScript& StageGroupScript();
const RedisScript& StagedTotalScript();
const RedisScript& FlushPairScript();

// The rule traffic staging (RedisForwardTrafficCache).
const RedisScript& RuleStageScript();
const RedisScript& RuleRecordScript();
const RedisScript& RuleSettleScript();

// The record of traffic a script refused because a counter of the
// subscription's (or rule's) own could not take it: nothing was written,
// and sending it again would change nothing. Limited per agent, rule or
// subscription (common::AgentRecordLimit).
inline constexpr const char* kTrafficRefused = "traffic refused, its counters would leave their range";

// Records, at most once a minute per day with a count, that `clamped` sums
// over everyone's traffic of the day (its totals, a resource's sums) stayed
// at their maximum; without `records`, each time.
void NoteClampedSums(application::common::AgentRecordLimit* records, const shared::logger::LoggerPtr& log,
                     std::string_view day, long long clamped);

}  // namespace tavok::infrastructure::cache
