#pragma once

#include <string>
#include <string_view>

namespace tavok::shared::id {

// Characters of a short id.
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr int kDefaultLength = 12;

// Type prefixes of public ids.
inline constexpr std::string_view kUserPrefix = "usr";
inline constexpr std::string_view kPlanPrefix = "plan";
inline constexpr std::string_view kPlanPricingPrefix = "price";
inline constexpr std::string_view kSubscriptionPrefix = "sub";
inline constexpr std::string_view kSubscriptionTokenPrefix = "stoken";
inline constexpr std::string_view kNodePrefix = "node";
inline constexpr std::string_view kForwardAgentPrefix = "fa";
inline constexpr std::string_view kForwardRulePrefix = "fr";
inline constexpr std::string_view kResourceGroupPrefix = "rg";
inline constexpr std::string_view kTelegramBindingPrefix = "tg_bind";
inline constexpr std::string_view kAdminTelegramBindingPrefix = "atg_bind";
inline constexpr std::string_view kSettingPrefix = "setting";
inline constexpr std::string_view kSubscriptionUsageStatsPrefix = "usagestat";

// A short id of `length` characters of kAlphabet (12 when length < 1), each
// drawn uniformly from the secure random source. Throws errors::Error
// "failed to generate random number: ..." when the source fails.
std::string Generate(int length);

// Generate, for callers that treat a failure as fatal (the exception carries
// the error).
std::string MustGenerate(int length);

// "<prefix>_<short id of length>".
std::string GenerateWithPrefix(std::string_view prefix, int length);

// A new public id: GenerateWithPrefix(prefix, 12).
std::string NewSID(std::string_view prefix);

std::string NewUserID();
std::string NewPlanID();
std::string NewPlanPricingID();
std::string NewSubscriptionID();
std::string NewSubscriptionTokenID();
std::string NewNodeID();
std::string NewForwardAgentID();
std::string NewForwardRuleID();
std::string NewResourceGroupID();
std::string NewTelegramBindingID();
std::string NewAdminTelegramBindingID();
std::string NewSettingID();
std::string NewSubscriptionUsageStatsID();

// "<prefix>_<short id>", or empty when the short id is empty.
std::string FormatWithPrefix(std::string_view prefix, std::string_view short_id);

struct PrefixedID {
  std::string prefix;
  std::string short_id;
};

// Splits at the first "_" (so "tg_bind_x" reads as prefix "tg"). Throws
// errors::Error "invalid prefixed ID format: <id>" when there is none.
PrefixedID ParsePrefixedID(std::string_view id);

// Throws the parse error, or errors::Error "invalid prefix: expected <want>,
// got <found>".
void ValidatePrefix(std::string_view id, std::string_view expected_prefix);

// ValidatePrefix, then the part after the first "_".
std::string ExtractShortID(std::string_view id, std::string_view expected_prefix);

// ExtractShortID with "sub".
std::string ParseSubscriptionID(std::string_view id);

}  // namespace tavok::shared::id
