#include "internal/infrastructure/cache/traffic_scripts.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/infrastructure/cache/lua_sources.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hash.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/cache/redis_subscription_traffic_cache.hpp"

namespace tavok::infrastructure::cache {

namespace {

// The stores' constants as the scripts know them, each put before a script
// that mentions it.
const std::vector<std::pair<std::string, std::string>>& Constants() {
  static const std::vector<std::pair<std::string, std::string>> constants{
      {"DAY_TTL", std::to_string(kHourlyTrafficTTL.count())},
      {"DAY_PREFIX", std::string(kDailySumsPrefix)},
      {"HOUR_SET_PREFIX", std::string(kHourlyActiveSetPrefix)},
      {"HOUR_MARK", std::string(kHourSetMark)},
      {"HOUR_TOKEN_PREFIX", std::string(kHourSetTokenPrefix)},
      {"BUCKET_PATTERN", "^" + std::string(kHourlyKeyPrefix) + "[^:]*:(%d+):([^:]*):(%d+)$"},
      {"BUCKET_HOUR", "^" + std::string(kHourlyKeyPrefix) + "%d%d%d%d%d%d%d%d(%d%d):"},
      {"STAGED_TTL", std::to_string(kStagingTTL.count())},
      {"STAGED_SUM_PREFIX", std::string(kStagedSumPrefix)},
      {"STAGED_DUE_PREFIX", std::string(kStagedDuePrefix)},
      {"STAGING_KEY", "^" + std::string(kStagingKeyPrefix) + "%d+:(%d+)$"},
  };
  return constants;
}

// The words after `tag` on a line that begins with it ("--: piece day
// needs counter plan" gives {"day", "needs", "counter", "plan"}).
std::vector<std::string> Words(std::string_view line, std::string_view tag) {
  std::vector<std::string> out;
  if (line.substr(0, tag.size()) != tag) return out;
  std::istringstream in{std::string(line.substr(tag.size()))};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct Piece {
  std::string name;
  std::vector<std::string> needs;
  std::string text;
};

// traffic.lua's pieces, in the file's order: each begins with a line
// "--: piece <name> [needs <piece>...]".
const std::vector<Piece>& Pieces() {
  static const std::vector<Piece> pieces = [] {
    std::vector<Piece> out;
    std::istringstream in{std::string(lua::kTrafficLua)};
    for (std::string line; std::getline(in, line);) {
      if (const auto words = Words(line, "--: piece"); !words.empty()) {
        Piece piece{words[0], {}, ""};
        if (words.size() > 1) {
          if (words[1] != "needs") throw std::logic_error("traffic.lua: a piece line reads: " + line);
          piece.needs.assign(words.begin() + 2, words.end());
        }
        out.push_back(std::move(piece));
      } else if (!out.empty()) {
        out.back().text.append(line).append("\n");
      }
    }
    return out;
  }();
  return pieces;
}

// The text without its comments ("--" to the end of a line), where the
// constants a script uses are looked for.
std::string Code(std::string_view text) {
  std::string out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.append(line.substr(0, line.find("--"))).append("\n");
  return out;
}

bool Mentions(std::string_view text, std::string_view name) {
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const bool starts = at == 0 || !word(text[at - 1]);
    const bool ends = at + name.size() == text.size() || !word(text[at + name.size()]);
    if (starts && ends) return true;
  }
  return false;
}

// A script as Redis gets it: the constants its code mentions, the pieces its
// first line names ("--: needs <piece>...") with those they need, in
// traffic.lua's order, and its own lines.
std::string Assemble(std::string_view own) {
  std::set<std::string> wanted;
  std::vector<std::string> todo = Words(own.substr(0, own.find('\n')), "--: needs");
  const auto& pieces = Pieces();
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    if (!wanted.insert(name).second) continue;
    const auto it = std::find_if(pieces.begin(), pieces.end(), [&](const Piece& p) { return p.name == name; });
    if (it == pieces.end()) throw std::logic_error("traffic.lua has no piece " + name);
    todo.insert(todo.end(), it->needs.begin(), it->needs.end());
  }
  std::string body;
  for (const auto& piece : pieces) {
    if (wanted.count(piece.name)) body.append(piece.text);
  }
  body.append(own);
  std::string out;
  const std::string code = Code(body);
  for (const auto& [name, value] : Constants()) {
    if (Mentions(code, name)) out.append("local ").append(name).append(" = '").append(value).append("'\n");
  }
  return out + body;
}

RedisScript Script(std::string_view own) { return RedisScript(Assemble(own)); }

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

const std::vector<std::pair<std::string_view, const RedisScript*>>& TrafficScripts() {
  static const std::vector<std::pair<std::string_view, const RedisScript*>> all{
      {"raise_bucket", &RaiseBucketScript()},
      {"ensure_days", &EnsureDaysScript()},
      {"subscription_traffic", &SubscriptionTrafficScript()},
      {"cleanup_hour", &CleanupHourScript()},
      {"get_and_cleanup_hour", &GetAndCleanupHourScript()},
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

void NoteReplacedKeys(application::common::AgentRecordLimit* records, const shared::logger::LoggerPtr& log,
                      const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (records &&
        !records->Admit(shared::logger::Level::Warn, kTrafficKeyReplaced, shared::logger::MakeFields("key", key))) {
      continue;
    }
    log->Warn(kTrafficKeyReplaced, "key", key);
  }
}

void NoteClampedSums(application::common::AgentRecordLimit* records, const shared::logger::LoggerPtr& log,
                     std::string_view day, long long clamped) {
  if (clamped <= 0) return;
  application::common::WarnLimited(records, log, "daily traffic sums held at their maximum", "day",
                                   ParseUint64(day).value_or(0), "clamped", clamped);
}

}  // namespace tavok::infrastructure::cache
