/*
 * Spells the Redis keys of the traffic stores and takes them apart again, as pure functions on
 * text with no state. Builders append decimal ids to the prefixes from the header; the readers
 * check the prefix first, then pass the id parts through IdOf. ParseHourlyTrafficKey and
 * ParseStagingKey throw on text of another shape, while StagingIndexSubscription and
 * RuleTrafficKeyRule answer it with nullopt. A change to a builder's order or separators has to be
 * made in its reader too.
 */
#include "internal/infrastructure/cache/traffic_keys.hpp"

#include <optional>
#include <vector>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strconv.hpp"

namespace tavok::infrastructure::cache {

namespace {

using shared::errors::Error;

// Decimal digits only, as the keys are written.
std::optional<std::uint64_t> IdOf(std::string_view text) { return shared::utils::TryParseUint(text, 64); }

}  // namespace

// The kind may hold a colon itself: "20240305" and "sub:12" give "sub_daily:20240305:sub:12".
std::string DaySumsKey(std::string_view day, std::string_view kind) {
  std::string key(kDailySumsPrefix);
  key.append(day).append(":").append(kind);
  return key;
}

// Half past seven on 5 March 2024 in the business timezone gives "2024030507", whose first eight
// digits are the day id.
std::string HourID(shared::Instant t) { return shared::biztime::FormatInBizTimezone(t, "%Y%m%d%H"); }

// Hour "2024030507", subscription 12, type "node" and resource 3 give
// "sub_hourly:2024030507:12:node:3". The type must hold no colon, or ParseHourlyTrafficKey counts
// five parts and throws.
std::string HourlyBucketKey(std::string_view hour_id, std::uint64_t subscription_id, std::string_view resource_type,
                            std::uint64_t resource_id) {
  std::string key(kHourlyKeyPrefix);
  key.append(hour_id).append(":").append(std::to_string(subscription_id)).append(":");
  key.append(resource_type).append(":").append(std::to_string(resource_id));
  return key;
}

std::string HourlyActiveSetKey(std::string_view hour_id) {
  std::string key(kHourlyActiveSetPrefix);
  key.append(hour_id);
  return key;
}

// Members of an hour's set need this test before ParseHourlyTrafficKey, which throws on a mark or
// token for want of the prefix. A member shorter than the token prefix is simply unequal, as
// substr stops at its end.
bool IsHourSetNote(std::string_view member) {
  return member == kHourSetMark || member.substr(0, kHourSetTokenPrefix.size()) == kHourSetTokenPrefix;
}

HourlyTrafficKey ParseHourlyTrafficKey(std::string_view key) {
  if (key.substr(0, kHourlyKeyPrefix.size()) != kHourlyKeyPrefix) {
    throw Error("invalid key prefix: " + std::string(key));
  }
  std::vector<std::string_view> parts;
  std::string_view rest = key.substr(kHourlyKeyPrefix.size());
  // Without a further colon substr takes all that is left, so the last part is pushed before the
  // loop ends. Empty parts are kept and counted.
  for (;;) {
    const auto colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // An active set's key shares the prefix and is refused here: "sub_hourly:active:2024030507"
  // leaves two parts.
  if (parts.size() != 4) throw Error("invalid key format: " + std::string(key));
  HourlyTrafficKey out;
  // The hour id and the type are taken as they stand; only the two ids must be numbers.
  out.HourID = std::string(parts[0]);
  const auto sub = IdOf(parts[1]);
  if (!sub) {
    throw Error("invalid subscription ID in key " + std::string(key) + ": invalid syntax \"" + std::string(parts[1]) +
                "\"");
  }
  out.SubscriptionID = *sub;
  out.ResourceType = std::string(parts[2]);
  const auto res = IdOf(parts[3]);
  if (!res) {
    throw Error("invalid resource ID in key " + std::string(key) + ": invalid syntax \"" + std::string(parts[3]) +
                "\"");
  }
  out.ResourceID = *res;
  return out;
}

std::string StagingKey(std::uint64_t node_id, std::uint64_t subscription_id) {
  std::string key(kStagingKeyPrefix);
  key.append(std::to_string(node_id)).append(":").append(std::to_string(subscription_id));
  return key;
}

std::string StagingIndexKey(std::uint64_t subscription_id) {
  return std::string(kStagingIndexPrefix) + std::to_string(subscription_id);
}

std::optional<std::uint64_t> StagingIndexSubscription(std::string_view key) {
  if (key.substr(0, kStagingIndexPrefix.size()) != kStagingIndexPrefix) return std::nullopt;
  return IdOf(key.substr(kStagingIndexPrefix.size()));
}

std::string StagedSumKey(std::uint64_t subscription_id) {
  return std::string(kStagedSumPrefix) + std::to_string(subscription_id);
}

std::string StagedDueKey(std::uint64_t subscription_id) {
  return std::string(kStagedDuePrefix) + std::to_string(subscription_id);
}

StagingKeyParts ParseStagingKey(std::string_view key) {
  const auto invalid = [&] { return Error("invalid key format: " + std::string(key)); };
  // The index, sum, due and writer keys fail here, having an underscore where this prefix has its
  // colon.
  if (key.substr(0, kStagingKeyPrefix.size()) != kStagingKeyPrefix) throw invalid();
  const std::string_view rest = key.substr(kStagingKeyPrefix.size());
  const auto colon = rest.find(':');
  // The key of the active set, "sub_traffic:active", ends here, as does any key with a single id.
  if (colon == std::string_view::npos) throw invalid();
  const auto node = IdOf(rest.substr(0, colon));
  // All after the first colon must be the subscription id, so in "sub_traffic:3:12:9" the text
  // "12:9" is no number and the key is refused.
  const auto sub = IdOf(rest.substr(colon + 1));
  if (!node || !sub) throw invalid();
  return StagingKeyParts{*node, *sub};
}

std::string RuleTrafficKey(std::uint64_t rule_id) { return std::string(kRuleTrafficPrefix) + std::to_string(rule_id); }

std::optional<std::uint64_t> RuleTrafficKeyRule(std::string_view key) {
  if (key.substr(0, kRuleTrafficPrefix.size()) != kRuleTrafficPrefix) return std::nullopt;
  // The active set, the lease and the writers' hashes share the prefix but go on in letters, so
  // IdOf gives nothing for them.
  const auto rule = IdOf(key.substr(kRuleTrafficPrefix.size()));
  // As written: "forward:traffic:05" is no rule's.
  if (!rule || RuleTrafficKey(*rule) != key) return std::nullopt;
  return rule;
}

}  // namespace tavok::infrastructure::cache
