#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "internal/infrastructure/cache/redis_script.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::common {
class AgentRecordLimit;
}

namespace tavok::infrastructure::cache {

// The server-side scripts of the traffic stores. Each is one file under
// lua/ (what it takes and answers is written at its top), run after the
// stores' constants it mentions (key prefixes, lifetimes) and the pieces
// of lua/traffic.lua it names. Every script reads and checks everything
// first and makes its writes last, all or none: a key of a pair's own of
// another kind, or a counter of a subscription's own that cannot take its
// increment, refuses that pair and writes nothing of it; a sum over
// everyone's traffic that cannot stays at its maximum; a derived key (a
// day's sums, a staged sum, a set) of another kind is replaced as a lost
// one would be.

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

// Every traffic script by its file's name, for the checks of their Lua.
const std::vector<std::pair<std::string_view, const RedisScript*>>& TrafficScripts();

// The record of traffic a script refused because a counter of the
// subscription's (or rule's) own could not take it: nothing was written,
// and sending it again would change nothing. Limited per agent, rule or
// subscription (common::AgentRecordLimit).
inline constexpr const char* kTrafficRefused = "traffic refused, its counters would leave their range";
// Likewise, because a key of its own (its staging hash, its bucket, its
// writer's guard, a rule's counters) holds another kind of value, or a
// value that is not a counter: the key is another program's or was set by
// hand, and none of its traffic is written while it stays so. The record
// names the key where the script could tell which.
inline constexpr const char* kTrafficRefusedKey = "traffic refused, a key of its own holds another kind of value";

// Records, at most once a minute per day with a count, that `clamped` sums
// over everyone's traffic of the day (its totals, a resource's sums) stayed
// at their maximum; without `records`, each time.
void NoteClampedSums(application::common::AgentRecordLimit* records, const shared::logger::LoggerPtr& log,
                     std::string_view day, long long clamped);

}  // namespace tavok::infrastructure::cache
