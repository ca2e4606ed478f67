#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/utils/instant.hpp"

// Every Redis key of the traffic stores: its shape, prefix, lifetime and
// marks, in one place that the caches, the restore of hour sets and the
// scripts all take them from. The scripts' Lua gets the same values
// (TrafficLuaConstants) when the build puts each script together, so a key
// is spelt once. Nothing here talks to Redis.
namespace tavok::infrastructure::cache {

// The Redis layout of the hour buckets, shared with every process and tool
// that reads them:
//   bucket      "sub_hourly:<hour id>:<subscription id>:<type>:<resource id>"
//               hash with "upload" and "download", raised only by HINCRBY
//   active set  "sub_hourly:active:<hour id>", the bucket keys of that hour,
//               and "whole" once it is known to list every one of them
// Both live 49 hours after their last write. The hour id is the business
// hour as ten digits, YYYYMMDDHH.
//
// A raise adds its bucket to the hour's set but never the mark "whole": a
// set that was lost (evicted, deleted) comes back listing only the buckets
// raised since, and would hide the others from every sum built from it.
// The server gives a set its mark after listing the hour's buckets by SCAN
// (TrafficLedger), the first time a day is built and whenever a set is
// found without it; the set may hold a restore's token
// ("restoring:<random>") meanwhile. Neither is a bucket key. A set the
// restore makes (an hour without buckets yet) lives until 49 hours after
// its hour ends.
//
// Beside them, the sums of each business day's buckets (day id YYYYMMDD,
// the first eight digits of its hours' ids), so that a read of whole days
// reads a few hashes instead of every bucket:
//   "sub_daily:<day>:total"      hash "<type>:upload", "<type>:download",
//                                and "whole" = "1"
//   "sub_daily:<day>:subs"       hash "<subscription id>:<type>:upload" /
//                                ":download", and "whole" = "1"
//   "sub_daily:<day>:resources"  hash "<type>:<resource id>:upload" /
//                                ":download", and "whole" = "1"
//   "sub_daily:<day>:sub:<subscription id>"
//                                set of "<type>:<resource id>", the resources
//                                the subscription had a bucket of that day,
//                                and "whole"
//   "sub_daily:<day>:use:<subscription id>"
//                                hash "<HH>:<type>:upload" / ":download", the
//                                subscription's buckets of each hour of the
//                                day summed over its resources (HH the hour's
//                                last two digits): one read gives a
//                                subscription's day, whatever its resources;
//                                and "whole" = "1"
//   "sub_daily:<day>:version"    hash "built" (the server's clock when the
//                                sums were built, "<seconds>.<microseconds>"),
//                                "changes" (raised by every change of the
//                                sums), "hours" ("1": the sums include the
//                                subscriptions' hour sums) and "sub:<id>" =
//                                "1" for each subscription with sums that
//                                day: while the first two stay, so do the
//                                sums
// Every script that raises or deletes buckets changes its day's sums in the
// same step. "whole", "hours" and "sub:<id>" are written with the sums they
// mark, so a sum that is gone (evicted, deleted) is told from one that
// never was. The sums of a day are built from its buckets, every one of
// them anew (the subscriptions' hour sums and resource sets included,
// whichever survived), whenever one of them is not whole: by the first
// raise of the day or a raise that finds them gone, or by a read; only
// from hour sets that carry their mark (the day's sets without it are
// restored first). Counted as the reads count buckets: a field that is
// not a decimal number, or is negative, adds 0. They live 49 hours after the day's last raise, so never less than the
// day's buckets. None of these keys is a bucket key or a member of an hour's set.
inline constexpr std::string_view kHourlyKeyPrefix = "sub_hourly:";
inline constexpr std::string_view kHourlyActiveSetPrefix = "sub_hourly:active:";
inline constexpr std::string_view kHourSetMark = "whole";
inline constexpr std::string_view kHourSetTokenPrefix = "restoring:";
inline constexpr std::string_view kDailySumsPrefix = "sub_daily:";
// The marks of a day's sums, and its version's fields, as stored (above):
// "whole" in each sums hash, hour sums and resource set; in the version,
// "hours", "sub:<subscription id>" per subscription, "built" and "changes".
inline constexpr std::string_view kDaySumsMark = "whole";
inline constexpr std::string_view kDayHoursMark = "hours";
inline constexpr std::string_view kDaySubMarkPrefix = "sub:";
inline constexpr std::string_view kDayBuiltField = "built";
inline constexpr std::string_view kDayChangesField = "changes";
inline constexpr std::chrono::seconds kHourlyTrafficTTL = std::chrono::hours(49);
// Beside a day's sum over everyone's traffic ("total", "resources") held at
// 9223372036854775807 because it could not take a raise, the field
// "<field>:clamped" = "1": such a sum is never lowered again and reads as
// that maximum until its day is built anew (lua/lib/clamp.lua).
inline constexpr std::string_view kClampedMarkSuffix = ":clamped";

std::string HourID(shared::Instant t);
std::string HourlyBucketKey(std::string_view hour_id, std::uint64_t subscription_id, std::string_view resource_type,
                            std::uint64_t resource_id);
std::string HourlyActiveSetKey(std::string_view hour_id);
// Whether a member of an hour's set is its mark or a restore's token.
bool IsHourSetNote(std::string_view member);

// The parts of a bucket key. Throws errors::Error "invalid key prefix: <key>",
// "invalid key format: <key>", "invalid subscription ID in key <key>: ..." or
// "invalid resource ID in key <key>: ...".
struct HourlyTrafficKey {
  std::string HourID;
  std::uint64_t SubscriptionID = 0;
  std::string ResourceType;
  std::uint64_t ResourceID = 0;
};
HourlyTrafficKey ParseHourlyTrafficKey(std::string_view key);

// The Redis layout of the node traffic staging, shared with every process
// that stages or flushes:
//   staging hash  "sub_traffic:<node id>:<subscription id>" with "upload"
//                 and "download" (raised by HINCRBY; from 10^15 on, set to
//                 the sum taken digit by digit) and
//                 "last_flushed_upload", "last_flushed_download" (what the
//                 last flush moved); lives 24 hours after an increment or a
//                 flush that moved traffic
//   active set    "sub_traffic:active", the staging keys that may hold
//                 traffic not yet moved, and "whole" once it is known to
//                 list every one of them; no expiry
// Keys of this store's own, read by nobody else:
//   writer hash   "sub_traffic_writer:<writer>", per staging key the last
//                 write sequence applied for that writer; 1 hour
//   index set     "sub_traffic_index:<subscription id>", the staging keys
//                 of one subscription that may hold traffic not yet moved
//                 (read one by one: lua/staged_total.lua), and "whole" once
//                 it is known to list every one of them; 24 hours after a
//                 write
//   staged sum    "sub_traffic_staged:<subscription id>", hash "upload" and
//                 "download": what the subscription's pairs hold beyond
//                 their last move, raised by the scripts that stage and
//                 lowered by the move (lua/lib/staged_sum.lua); built
//                 from the index where missing
//   due set       "sub_traffic_due:<subscription id>", sorted set of the
//                 staging keys the staged sum counts, scored by when each
//                 hash expires (the server's clock, seconds): a pair that
//                 expires unmoved takes its bytes with it, so a sum that may
//                 count one is built again; and "whole" (scored +inf),
//                 written with the sum: a sum whose due set is gone is
//                 dropped by the next write and built again by the next read
//   Both live 24 hours from the read that built them; once gone, the next
//   read builds them again.
// A stage adds its pair to the active set but never the mark "whole", so
// an active set that was lost (evicted, deleted, replaced for holding
// another kind) comes back without it and would hide the pairs it listed
// from every flush. The flush that finds the set without its mark restores
// it before it moves anything (TrafficLedger::StagedMembers), and the
// server does so ahead of the flush, at start and once a read finds it so
// (TrafficLedger::RestoreActiveSoon): it lists the staging hashes by SCAN
// and adds those holding bytes not yet moved, then the mark; meanwhile the
// set may hold a restore's token. The mark and the
// token are those of the hour sets (kHourSetMark, kHourSetTokenPrefix), and
// neither is a staging key: the flush passes over them.
//
// A stage adds its pair to the index but never the mark "whole", so an
// index that was lost (evicted, deleted, replaced for holding another
// kind) comes back without it; a move takes its pair out and leaves the
// mark, so a marked index outlives its last pair. The server gives an
// index its mark after listing the subscription's pairs from the active
// set (TrafficLedger::RestoreIndexes), whenever a staged sum is to be
// built from an index without it, and only from an active set that
// carries its own mark throughout (one that lacks it lists no index
// whole: the index is read as it stands, neither marked nor kept, until
// the server has restored the active set); meanwhile the index may hold a
// restore's token. The mark and the token are those of the hour sets
// (kHourSetMark, kHourSetTokenPrefix), so that one restore script
// (lua/hour_sets.lua) serves both; neither is a staging key. An index the
// restore makes (no pair yet) lives 24 hours. While the active set holds
// at most kStagingActiveListedMax members, the read that builds the staged
// sum lists it itself instead (lua/lib/staged_total.lua) and writes the
// subscription's pairs and the mark into the index in the same step (24
// hours), so a subscriber idle for a day costs no second exchange; only
// above it does the read ask the server for the restore.
inline constexpr std::string_view kStagingKeyPrefix = "sub_traffic:";
inline constexpr std::string_view kStagingActiveSet = "sub_traffic:active";
inline constexpr std::string_view kStagingActiveMark = kHourSetMark;
// What a restore of the active set lists: every staging hash, whose key is
// the prefix and digits (the bare prefix would also find the set itself,
// the writers' hashes, the indexes and sums).
inline constexpr std::string_view kStagingKeyPattern = "sub_traffic:[0-9]*";
inline constexpr std::string_view kStagingWriterPrefix = "sub_traffic_writer:";
inline constexpr std::string_view kStagingIndexPrefix = "sub_traffic_index:";
inline constexpr std::string_view kStagedSumPrefix = "sub_traffic_staged:";
inline constexpr std::string_view kStagedDuePrefix = "sub_traffic_due:";
inline constexpr std::string_view kStagingIndexMark = kHourSetMark;
inline constexpr std::string_view kStagingIndexTokenPrefix = kHourSetTokenPrefix;
inline constexpr std::chrono::seconds kStagingTTL{86400};
// The most members of the staging active set a script lists (SMEMBERS) to
// mark an index in the same step; above it the server restores the index
// by SSCAN. A script holds Redis for its whole run, and the listing costs
// Redis about half a microsecond a member (bench/staged_index_listing.py):
// at 1,000, some 0.5 ms in one call, as long as one SCAN step of a restore
// and less than the whole restore takes over its seven exchanges; at
// 10,000, some 5 ms at once.
inline constexpr std::size_t kStagingActiveListedMax = 1000;
inline constexpr std::chrono::seconds kStagingWriterTTL = std::chrono::hours(1);

std::string StagingKey(std::uint64_t node_id, std::uint64_t subscription_id);
std::string StagingIndexKey(std::uint64_t subscription_id);
// The subscription whose index `key` is; nothing for any other text.
std::optional<std::uint64_t> StagingIndexSubscription(std::string_view key);
std::string StagedSumKey(std::uint64_t subscription_id);
std::string StagedDueKey(std::uint64_t subscription_id);

struct StagingKeyParts {
  std::uint64_t NodeID = 0;
  std::uint64_t SubscriptionID = 0;
};
// Throws errors::Error "invalid key format: <key>".
StagingKeyParts ParseStagingKey(std::string_view key);

// The Redis layout of the rule traffic staging, shared with every process:
//   "forward:traffic:<rule id>"      hash: "upload", "download" (raised only
//                                    by HINCRBY), "last_flushed_upload",
//                                    "last_flushed_download" (what the last
//                                    move took in), "gen" (random, set when
//                                    the hash is created); 24 hours after the
//                                    last write
//   "forward:traffic:active_rules"   set of rule ids that may hold traffic
//                                    not yet moved, and "whole" once it is
//                                    known to list every one of them (as
//                                    the node staging's active set, above);
//                                    no expiry
//   "forward:traffic:writer:<id>"    per rule (the acknowledged writes'
//                                    writer, and a buffer's writes of a rule
//                                    of no subscription) or per rule and
//                                    subscription charged ("<rule>:<sub>",
//                                    a buffer's writes of a rule of a
//                                    subscription), the last write sequence
//                                    applied; 1 hour after the writer's last
//                                    applied write or kept guard
//   "forward:traffic:flush_lease"    held by the process that flushes
inline constexpr std::string_view kRuleTrafficPrefix = "forward:traffic:";
inline constexpr std::string_view kRuleTrafficActiveSet = "forward:traffic:active_rules";
inline constexpr std::string_view kRuleTrafficActiveMark = kHourSetMark;
// Every rule's counters, and nothing else of the rule staging (its set,
// writers' hashes and lease are named by letters).
inline constexpr std::string_view kRuleTrafficKeyPattern = "forward:traffic:[0-9]*";
inline constexpr std::string_view kRuleTrafficWriterPrefix = "forward:traffic:writer:";
inline constexpr std::string_view kRuleTrafficFlushLease = "forward:traffic:flush_lease";
inline constexpr std::chrono::seconds kRuleTrafficTTL{86400};
inline constexpr std::chrono::seconds kRuleTrafficWriterTTL = std::chrono::hours(1);

std::string RuleTrafficKey(std::uint64_t rule_id);
// The rule whose counters `key` is, as this program writes it; nothing for
// any other key.
std::optional<std::uint64_t> RuleTrafficKeyRule(std::string_view key);

// The sums hash or set `kind` of a day ("total", "version", "sub:<id>"...).
std::string DaySumsKey(std::string_view day, std::string_view kind);

// A Lua pattern that matches `text` itself.
inline std::string LuaLiteral(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view("^$()%.[]*+-?").find(c) != std::string_view::npos) out.push_back('%');
    out.push_back(c);
  }
  return out;
}

// The values above as the scripts name them, each written into a script's
// code as a Lua string where it is named (lua/assemble.cpp): the lifetimes in
// seconds, the prefixes and marks, and the patterns that take a key apart.
inline std::vector<std::pair<std::string, std::string>> TrafficLuaConstants() {
  const std::string bucket = "^" + LuaLiteral(kHourlyKeyPrefix);
  return {
      {"DAY_TTL", std::to_string(kHourlyTrafficTTL.count())},
      {"DAY_PREFIX", std::string(kDailySumsPrefix)},
      {"HOUR_SET_PREFIX", std::string(kHourlyActiveSetPrefix)},
      {"HOUR_MARK", std::string(kHourSetMark)},
      {"HOUR_TOKEN_PREFIX", std::string(kHourSetTokenPrefix)},
      {"DAY_MARK", std::string(kDaySumsMark)},
      {"DAY_HOURS_MARK", std::string(kDayHoursMark)},
      {"DAY_SUB_MARK", std::string(kDaySubMarkPrefix)},
      {"DAY_SUB_FIELD", "^" + LuaLiteral(kDaySubMarkPrefix) + "(%d+)$"},
      {"DAY_BUILT", std::string(kDayBuiltField)},
      {"DAY_CHANGES", std::string(kDayChangesField)},
      {"CLAMPED_SUFFIX", std::string(kClampedMarkSuffix)},
      {"BUCKET_PATTERN", bucket + "[^:]*:(%d+):([^:]*):(%d+)$"},
      {"BUCKET_HOUR", bucket + "%d%d%d%d%d%d%d%d(%d%d):"},
      {"STAGED_TTL", std::to_string(kStagingTTL.count())},
      {"STAGED_SUM_PREFIX", std::string(kStagedSumPrefix)},
      {"STAGED_DUE_PREFIX", std::string(kStagedDuePrefix)},
      {"STAGING_KEY", "^" + LuaLiteral(kStagingKeyPrefix) + "%d+:(%d+)$"},
      {"STAGING_ACTIVE", std::string(kStagingActiveSet)},
      {"ACTIVE_MARK", std::string(kStagingActiveMark)},
      {"ACTIVE_LISTED_MAX", std::to_string(kStagingActiveListedMax)},
      {"INDEX_PREFIX", std::string(kStagingIndexPrefix)},
      {"INDEX_MARK", std::string(kStagingIndexMark)},
      {"INDEX_TOKEN_PREFIX", std::string(kStagingIndexTokenPrefix)},
  };
}

}  // namespace tavok::infrastructure::cache
