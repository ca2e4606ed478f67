#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/application/traffic/hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_script.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::common {
class AgentRecordLimit;
}

namespace tavok::infrastructure::cache {

// The server-side scripts of the traffic stores. Each is one file under
// lua/ (what it takes and answers is written at its top), sent as the
// build put it together (lua/README.md): after the keys' constants it
// mentions (traffic_keys.hpp) and the pieces of lua/lib/ it needs. Every
// script reads and checks everything first and makes its writes last, all
// or none: a counter of a subscription's own that cannot take its
// increment refuses that pair and writes nothing of it; a sum over
// everyone's traffic that cannot stays at its maximum; a key of another
// kind is replaced (a pair's own written as a new one, a derived one as a
// lost one would be), never a reason to refuse traffic.

// The hour buckets and their day sums (RedisHourlyTrafficCache).
const RedisScript& EnsureDaysScript();
const RedisScript& SubscriptionTrafficScript();
const RedisScript& CleanupHourScript();
const RedisScript& GetAndCleanupHourScript();
const RedisScript& ReplaceBucketsScript();
// The steps of a restore of hour sets, or of staging indexes (TrafficLedger).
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

// The staged totals' two texts (as staged_total.lua and
// subscription_traffic.lua answer them) as a summary.
application::traffic::TrafficSummary StagedTotalOf(const Reply& upload, const Reply& download);
// One subscription's staged traffic, read on its own (StagedTotalScript);
// failures are thrown.
application::traffic::TrafficSummary ReadStagedTraffic(RedisClient& client, const shared::Context& ctx,
                                                       std::uint64_t subscription_id);

// Every traffic script by its file's name, for the checks of their Lua.
const std::vector<std::pair<std::string_view, const RedisScript*>>& TrafficScripts();

// The record of traffic a script refused because a counter of the
// subscription's (or rule's) own could not take it: nothing was written,
// and sending it again would change nothing. Limited per agent, rule or
// subscription (common::AgentRecordLimit).
inline constexpr const char* kTrafficRefused = "traffic refused, its counters would leave their range";

// The record of a traffic key a script found holding another kind of value
// (or a field that was no counter, or no sequence) and wrote anew as ours:
// one per key, at most once a minute with a count. It held nothing this
// program wrote, so nothing of ours was lost with it, but for a writer's
// guard: a write of that writer's in doubt may since have been applied
// twice (its writer logs those bytes as "traffic possibly staged").
inline constexpr const char* kTrafficKeyReplaced = "traffic key held another kind of value and was written anew";

// One record per key, kTrafficKeyReplaced, through `records`.
void NoteReplacedKeys(application::common::AgentRecordLimit& records, const shared::logger::LoggerPtr& log,
                      const std::vector<std::string>& keys);

// Records, at most once a minute per day with a count, that `clamped` sums
// over everyone's traffic of the day (its totals, a resource's sums) stayed
// at their maximum.
void NoteClampedSums(application::common::AgentRecordLimit& records, const shared::logger::LoggerPtr& log,
                     std::string_view day, long long clamped);

}  // namespace tavok::infrastructure::cache
