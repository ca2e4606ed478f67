#pragma once

#include <string_view>

// The server-side Lua of the traffic stores, one file per script under
// internal/infrastructure/cache/lua/, each put together with the pieces of
// lua/lib/ it needs and the keys' constants by the build and compiled into
// the program (lua/embed.cmake): each constant is the text of the script as
// built, the file of its name in the build folder.
namespace tavok::infrastructure::cache::lua {

// The hour buckets and their day sums.
extern const std::string_view kEnsureDaysLua;
extern const std::string_view kSubscriptionTrafficLua;
extern const std::string_view kCleanupHourLua;
extern const std::string_view kGetAndCleanupHourLua;
extern const std::string_view kReplaceBucketsLua;
extern const std::string_view kHourSetsLua;

// The node traffic staging and its move.
extern const std::string_view kStageLua;
extern const std::string_view kStageOnceLua;
extern const std::string_view kStageGroupLua;
extern const std::string_view kStagedTotalLua;
extern const std::string_view kFlushPairLua;

// The rule traffic staging.
extern const std::string_view kRuleStageLua;
extern const std::string_view kRuleRecordLua;
extern const std::string_view kRuleSettleLua;

}  // namespace tavok::infrastructure::cache::lua
