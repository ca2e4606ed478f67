/*
 * Makes and takes apart public ids of the form prefix, underscore, random text. The New...
 * functions all come down to Generate, which turns secure random bytes into characters of the
 * alphabet. Reading goes the other way: ParsePrefixedID splits at the first underscore,
 * ValidatePrefix compares the front part, and ExtractShortID returns the rest.
 */
#include "internal/shared/id/id.hpp"

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::shared::id {
namespace {

// Bytes at or above this (4 × 62) are dropped, so that byte % 62 is uniform.
constexpr unsigned kRejectFrom = 256 / kAlphabet.size() * kAlphabet.size();

}  // namespace

std::string Generate(int length) {
  if (length < 1) length = kDefaultLength;
  const auto want = static_cast<std::size_t>(length);
  std::string out;
  out.reserve(want);
  try {
    // Rejected bytes can leave the text short, so further rounds ask for what is still missing.
    while (out.size() < want) {
      // A few spare bytes cover the ~3% that are rejected.
      const std::string bytes = utils::RandomBytes(want - out.size() + 4);
      for (unsigned char b : bytes) {
        // 256 / 62 is 4, so the limit is 248. Bytes 248 to 255 would map to the first eight
        // characters and make those more frequent than the others.
        if (b >= kRejectFrom) continue;
        out += kAlphabet[b % kAlphabet.size()];
        if (out.size() == want) break;
      }
    }
  } catch (const std::exception&) {
    errors::Wrap("failed to generate random number");
  }
  return out;
}

std::string MustGenerate(int length) { return Generate(length); }

std::string GenerateWithPrefix(std::string_view prefix, int length) {
  std::string out(prefix);
  out += '_';
  out += Generate(length);
  return out;
}

std::string NewSID(std::string_view prefix) { return GenerateWithPrefix(prefix, kDefaultLength); }

std::string NewUserID() { return NewSID(kUserPrefix); }
std::string NewPlanID() { return NewSID(kPlanPrefix); }
std::string NewPlanPricingID() { return NewSID(kPlanPricingPrefix); }
std::string NewSubscriptionID() { return NewSID(kSubscriptionPrefix); }
std::string NewSubscriptionTokenID() { return NewSID(kSubscriptionTokenPrefix); }
std::string NewNodeID() { return NewSID(kNodePrefix); }
std::string NewForwardAgentID() { return NewSID(kForwardAgentPrefix); }
std::string NewForwardRuleID() { return NewSID(kForwardRulePrefix); }
std::string NewResourceGroupID() { return NewSID(kResourceGroupPrefix); }
std::string NewTelegramBindingID() { return NewSID(kTelegramBindingPrefix); }
std::string NewAdminTelegramBindingID() { return NewSID(kAdminTelegramBindingPrefix); }
std::string NewSettingID() { return NewSID(kSettingPrefix); }
std::string NewSubscriptionUsageStatsID() { return NewSID(kSubscriptionUsageStatsPrefix); }

std::string FormatWithPrefix(std::string_view prefix, std::string_view short_id) {
  if (short_id.empty()) return {};
  std::string out(prefix);
  out += '_';
  out += short_id;
  return out;
}

PrefixedID ParsePrefixedID(std::string_view id) {
  const auto sep = id.find('_');
  if (sep == std::string_view::npos) {
    throw errors::Error("invalid prefixed ID format: " + utils::Echo(id));
  }
  // Either part may be empty: "sub_" gives the prefix "sub" and an empty short id.
  return PrefixedID{std::string(id.substr(0, sep)), std::string(id.substr(sep + 1))};
}

void ValidatePrefix(std::string_view id, std::string_view expected_prefix) {
  const PrefixedID parsed = ParsePrefixedID(id);
  // The expected prefix must hold no underscore itself: "tg_bind_x" parses to "tg", which does not
  // equal "tg_bind".
  if (parsed.prefix != expected_prefix) {
    throw errors::Error("invalid prefix: expected " + std::string(expected_prefix) + ", got " +
                        utils::Echo(parsed.prefix));
  }
}

std::string ExtractShortID(std::string_view id, std::string_view expected_prefix) {
  ValidatePrefix(id, expected_prefix);
  // The underscore is there, or ValidatePrefix would have thrown.
  return std::string(id.substr(id.find('_') + 1));
}

std::string ParseSubscriptionID(std::string_view id) { return ExtractShortID(id, kSubscriptionPrefix); }

}  // namespace tavok::shared::id
