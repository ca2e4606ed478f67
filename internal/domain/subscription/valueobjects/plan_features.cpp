/*
 * Keeps a plan's limits as a map from text key to raw JSON value and interprets a value only when
 * it is read. JSON input comes through from_json, which takes any key, while
 * NewPlanFeaturesWithValidation refuses unknown keys and renames legacy ones. The setters go
 * through MutableLimits, which creates the map on demand; reads go through GetLimit or ReadCount,
 * where a missing map and a missing key look the same. The getters throw Error on a value they
 * cannot read; HasTrafficRemaining and IsRuleTypeAllowed pass that on, while IsUnlimitedTraffic
 * turns it into false.
 */
#include "internal/domain/subscription/valueobjects/plan_features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::subscription::valueobjects {
namespace {

using nlohmann::json;
using ::tavok::shared::errors::Error;

constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kUint64Max = std::numeric_limits<std::uint64_t>::max();

// The texts of one typed count getter.
struct CountTexts {
  std::string_view key;
  std::string_view name;  // "device limit", ...
};

std::string NegativeText(std::string_view name) { return std::string(name) + " cannot be negative"; }

std::string WrongTypeText(std::string_view name, const json& value) {
  return "invalid " + std::string(name) + " type: " + DynamicTypeName(value);
}

// Shared body of the four signed count getters. A missing map or key gives 0, but a stored JSON
// null is a value of the wrong kind and throws with the type "<nil>".
std::int64_t ReadCount(const JSONMap* limits, const CountTexts& texts) {
  if (limits == nullptr) return 0;
  const auto it = limits->find(texts.key);
  if (it == limits->end()) return 0;
  const json& value = it->second;
  switch (value.type()) {
    case json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      if (v < 0) throw Error(NegativeText(texts.name));
      return v;
    }
    // The JSON parser stores non-negative integers as unsigned, while the setters here store
    // signed ones, so the same count can arrive in either form. Values above 2^63 - 1 are clamped,
    // as the cast could not represent them.
    case json::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      return v > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(v);
    }
    case json::value_t::number_float: {
      const double v = value.get<double>();
      // Tested before the fraction is dropped, so -0.5 is refused as negative and not read as 0.
      if (v < 0) throw Error(NegativeText(texts.name));
      // Written as a negated "less than" so that NaN, for which each comparison is false, also
      // takes this branch. Casting NaN or a value of 2^63 or more to int64 would be undefined
      // behaviour.
      if (!(v < 9223372036854775808.0)) return kInt64Max;
      // The cast drops the fraction: 2.9 reads as 2.
      return static_cast<std::int64_t>(v);
    }
    default:
      throw Error(WrongTypeText(texts.name, value));
  }
}

constexpr CountTexts kDevice{kDeviceLimitKey, "device limit"};
constexpr CountTexts kSpeed{kSpeedLimitKey, "speed limit"};
constexpr CountTexts kConnection{kConnectionLimitKey, "connection limit"};
constexpr CountTexts kRule{kRuleLimitKey, "rule limit"};

// The setters call this before MutableLimits, so a refused count neither changes the map nor
// creates one.
void CheckCount(std::int64_t count, const CountTexts& texts) {
  if (count < 0) throw Error(NegativeText(texts.name));
}

// -1, 0 or 1 as a < b, a == b, a > b, for two JSON numbers of any form.
int CompareNumbers(const json& a, const json& b) {
  const auto as_long_double = [](const json& v) -> long double {
    // The unsigned test has to come first because is_number_integer is also true for unsigned
    // values; read as int64, 2^63 would turn negative.
    if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
    return static_cast<long double>(v.get<double>());
  };
  // Two integers compare exactly; long double keeps every 64-bit integer
  // exact on this platform, so the mixed cases are exact too.
  const long double x = as_long_double(a);
  const long double y = as_long_double(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Kinds that Equals treats as one: every number is a number.
int KindOf(const json& v) {
  if (v.is_number()) return 0;
  // The enumerator for null is 0, so the + 1 keeps null apart from the 0 that stands for numbers.
  return static_cast<int>(v.type()) + 1;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. A new standard key must be added here too, or ValidateLimitKeys refuses it.
const std::vector<std::string>& ValidLimitKeys() {
  static const std::vector<std::string> keys = {std::string(kTrafficLimitKey), std::string(kDeviceLimitKey),
                                                std::string(kSpeedLimitKey),   std::string(kConnectionLimitKey),
                                                std::string(kRuleLimitKey),    std::string(kRuleTypesKey)};
  return keys;
}

// Two legacy keys share each standard key, so input holding both competes for one slot;
// NewPlanFeaturesWithValidation settles which one wins.
const std::map<std::string, std::string, std::less<>>& LegacyKeyMapping() {
  static const std::map<std::string, std::string, std::less<>> mapping = {
      {"forward_rule_limit", "rule_limit"},
      {"forward_traffic_limit", "traffic_limit"},
      {"node_rule_limit", "rule_limit"},
      {"node_traffic_limit", "traffic_limit"},
  };
  return mapping;
}

PlanFeatures::PlanFeatures() : limits_(JSONMap{}) {}
PlanFeatures::PlanFeatures(std::optional<JSONMap> limits) : limits_(std::move(limits)) {}
// The copy, move and destroy members are defaulted here and not in the header because they need
// the complete json type, which the header only forward-declares.
PlanFeatures::PlanFeatures(const PlanFeatures& other) = default;
PlanFeatures::PlanFeatures(PlanFeatures&& other) noexcept = default;
PlanFeatures& PlanFeatures::operator=(const PlanFeatures& other) = default;
PlanFeatures& PlanFeatures::operator=(PlanFeatures&& other) noexcept = default;
PlanFeatures::~PlanFeatures() = default;

// The pointer leads into this object, so it must not outlive it or a reassignment of the features.
const JSONMap* PlanFeatures::Limits() const { return limits_ ? &*limits_ : nullptr; }

// Turns "no map" into an empty map as a side effect, so only code about to store a value should
// call it.
JSONMap& PlanFeatures::MutableLimits() {
  if (!limits_) limits_.emplace();
  return *limits_;
}

// Kept apart from ReadCount because the result is unsigned: byte counts between 2^63 and 2^64 - 1
// are returned in full where ReadCount would clamp them.
std::uint64_t PlanFeatures::GetTrafficLimit() const {
  const json* value = GetLimit(kTrafficLimitKey);
  if (value == nullptr) return 0;
  switch (value->type()) {
    case json::value_t::number_integer: {
      const auto v = value->get<std::int64_t>();
      if (v < 0) throw Error(NegativeText("traffic limit"));
      return static_cast<std::uint64_t>(v);
    }
    case json::value_t::number_unsigned:
      return value->get<std::uint64_t>();
    case json::value_t::number_float: {
      const double v = value->get<double>();
      if (v < 0) throw Error(NegativeText("traffic limit"));
      // As in ReadCount, the negated test catches NaN as well as values of 2^64 and above, which
      // the cast could not represent.
      if (!(v < 18446744073709551616.0)) return kUint64Max;
      return static_cast<std::uint64_t>(v);
    }
    default:
      throw Error(WrongTypeText("traffic limit", *value));
  }
}

std::int64_t PlanFeatures::GetDeviceLimit() const { return ReadCount(Limits(), kDevice); }
std::int64_t PlanFeatures::GetSpeedLimit() const { return ReadCount(Limits(), kSpeed); }
std::int64_t PlanFeatures::GetConnectionLimit() const { return ReadCount(Limits(), kConnection); }
std::int64_t PlanFeatures::GetRuleLimit() const { return ReadCount(Limits(), kRule); }

// All or nothing: one element that is not a string throws, and the types collected before it are
// lost.
std::vector<std::string> PlanFeatures::GetRuleTypes() const {
  const json* value = GetLimit(kRuleTypesKey);
  if (value == nullptr) return {};
  if (!value->is_array()) throw Error("invalid rule types type: " + DynamicTypeName(*value));
  std::vector<std::string> types;
  types.reserve(value->size());
  for (const json& item : *value) {
    if (!item.is_string()) throw Error("invalid rule type: " + DynamicTypeName(item));
    types.push_back(item.get<std::string>());
  }
  return types;
}

void PlanFeatures::SetTrafficLimit(std::uint64_t bytes) { MutableLimits()[std::string(kTrafficLimitKey)] = bytes; }

void PlanFeatures::SetDeviceLimit(std::int64_t count) {
  CheckCount(count, kDevice);
  MutableLimits()[std::string(kDeviceLimitKey)] = count;
}

void PlanFeatures::SetSpeedLimit(std::int64_t mbps) {
  CheckCount(mbps, kSpeed);
  MutableLimits()[std::string(kSpeedLimitKey)] = mbps;
}

void PlanFeatures::SetConnectionLimit(std::int64_t count) {
  CheckCount(count, kConnection);
  MutableLimits()[std::string(kConnectionLimitKey)] = count;
}

void PlanFeatures::SetRuleLimit(std::int64_t count) {
  CheckCount(count, kRule);
  MutableLimits()[std::string(kRuleLimitKey)] = count;
}

// The vector becomes a JSON array of strings. An empty one is stored as an empty array, which
// IsRuleTypeAllowed reads as allowing any type.
void PlanFeatures::SetRuleTypes(const std::vector<std::string>& types) {
  MutableLimits()[std::string(kRuleTypesKey)] = types;
}

// A null pointer means the key is absent, while a stored JSON null gives a pointer to that value;
// IsWithinLimit depends on the difference. The pointer stays usable until the entry is removed or
// the map is replaced.
const json* PlanFeatures::GetLimit(std::string_view key) const {
  if (!limits_) return nullptr;
  const auto it = limits_->find(key);
  return it == limits_->end() ? nullptr : &it->second;
}

void PlanFeatures::SetLimit(std::string_view key, const json& value) { MutableLimits()[std::string(key)] = value; }

void PlanFeatures::RemoveLimit(std::string_view key) {
  // Returns early and avoids MutableLimits so that a removal does not turn "no map" into an empty
  // one, which to_json writes differently.
  if (!limits_) return;
  const auto it = limits_->find(key);
  if (it != limits_->end()) limits_->erase(it);
}

// Unlike the named count getters, this one throws when the key is absent and lets negative values
// through.
std::int64_t PlanFeatures::GetIntLimit(std::string_view key) const {
  const json* value = GetLimit(key);
  if (value == nullptr) throw Error("limit not found: " + ::tavok::shared::utils::Echo(key));
  // Unsigned values also count as integers for the library, so they are excluded here and left to
  // the clamping branch below.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(v);
  }
  if (value->is_number_float()) {
    const double v = value->get<double>();
    if (!(v < 9223372036854775808.0)) return kInt64Max;
    // Negative floats are legal here, so the lower end needs a clamp too: -1e30 reads as the
    // smallest int64. NaN never gets this far, as the test above already returned the largest
    // value for it.
    if (!(v >= -9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
  }
  throw Error("limit is not an integer: " + ::tavok::shared::utils::Echo(key));
}

std::string PlanFeatures::GetStringLimit(std::string_view key) const {
  const json* value = GetLimit(key);
  if (value == nullptr) throw Error("limit not found: " + ::tavok::shared::utils::Echo(key));
  if (!value->is_string()) throw Error("limit is not a string: " + ::tavok::shared::utils::Echo(key));
  return value->get<std::string>();
}

bool PlanFeatures::GetBoolLimit(std::string_view key) const {
  const json* value = GetLimit(key);
  if (value == nullptr) throw Error("limit not found: " + ::tavok::shared::utils::Echo(key));
  if (!value->is_boolean()) throw Error("limit is not a boolean: " + ::tavok::shared::utils::Echo(key));
  return value->get<bool>();
}

// An unreadable or negative limit must not pass for unlimited, so the getter's Error is caught and
// answered with false. A missing key reads as 0 and therefore counts as unlimited.
bool PlanFeatures::IsUnlimitedTraffic() const {
  try {
    return GetTrafficLimit() == 0;
  } catch (const Error&) {
    return false;
  }
}

bool PlanFeatures::HasTrafficRemaining(std::uint64_t used_bytes) const {
  const std::uint64_t limit = GetTrafficLimit();
  // Usage equal to the limit leaves nothing: with a limit of 100, 99 used bytes give true and 100
  // give false.
  return limit == 0 || used_bytes < limit;
}

bool PlanFeatures::IsRuleTypeAllowed(std::string_view rule_type) const {
  const auto types = GetRuleTypes();
  // An absent key and an empty list both arrive as an empty vector, so a plan without rule types
  // allows any of them.
  return types.empty() || std::find(types.begin(), types.end(), rule_type) != types.end();
}

bool PlanFeatures::IsWithinLimit(std::string_view key, const json& value) const {
  const json* limit = GetLimit(key);
  if (limit == nullptr) return true;
  // This null is a stored JSON value, not an absent key, which has already returned true above.
  if (limit->is_null()) return false;
  // Number forms may differ: 5 is within a limit of 5.0, and 1 is not within a limit of 0.
  if (limit->is_number() && value.is_number()) return CompareNumbers(value, *limit) <= 0;
  if (limit->is_boolean() && value.is_boolean()) return limit->get<bool>() == value.get<bool>();
  if (limit->is_string() && value.is_string())
    return limit->get_ref<const std::string&>() == value.get_ref<const std::string&>();
  return false;
}

// Differs from the copy constructor, which keeps "no map" as it is.
PlanFeatures PlanFeatures::Clone() const { return PlanFeatures(limits_ ? *limits_ : JSONMap{}); }

bool PlanFeatures::Equals(const PlanFeatures& other) const {
  // With equal counts, finding each of our keys in the other map proves that the key sets match,
  // so no second pass is needed. "No map" and an empty map both count 0 and compare equal.
  if (LimitCount() != other.LimitCount()) return false;
  if (!limits_) return true;
  for (const auto& [key, value] : *limits_) {
    const json* theirs = other.GetLimit(key);
    if (theirs == nullptr || KindOf(value) != KindOf(*theirs)) return false;
    // Numbers are compared by value, so 5 equals 5.0; other kinds use the library's own
    // comparison.
    if (value.is_number() ? CompareNumbers(value, *theirs) != 0 : value != *theirs) return false;
  }
  return true;
}

bool PlanFeatures::IsEmpty() const { return !limits_ || limits_->empty(); }

std::size_t PlanFeatures::LimitCount() const { return limits_ ? limits_->size() : 0; }

// The map is sorted, so with several unknown keys the error names the first in key order, not in
// input order.
void ValidateLimitKeys(const JSONMap& limits) {
  const auto& standard = ValidLimitKeys();
  const auto& legacy = LegacyKeyMapping();
  for (const auto& [key, value] : limits) {
    (void)value;
    if (std::find(standard.begin(), standard.end(), key) == standard.end() && !legacy.contains(key)) {
      throw Error("invalid limit key: " + ::tavok::shared::utils::Echo(key));
    }
  }
}

PlanFeatures NewPlanFeaturesWithValidation(const std::optional<JSONMap>& limits) {
  if (!limits) return PlanFeatures();
  ValidateLimitKeys(*limits);
  const auto& legacy = LegacyKeyMapping();
  JSONMap normalised;
  // Standard keys first, so that a standard key given beside a legacy one
  // for the same limit keeps its own value.
  for (const auto& [key, value] : *limits) {
    if (!legacy.contains(key)) normalised[key] = value;
  }
  for (const auto& [key, value] : *limits) {
    const auto it = legacy.find(key);
    // try_emplace leaves an existing entry alone. With {"forward_rule_limit": 5,
    // "node_rule_limit": 9} the sorted walk meets the forward key first, so rule_limit becomes 5
    // and the 9 is dropped; a given "rule_limit" beats both.
    if (it != legacy.end()) normalised.try_emplace(it->second, value);
  }
  return PlanFeatures(std::move(normalised));
}

// A missing map is written as null and an empty one as {}, yet from_json reads both back as an
// empty map, so the distinction does not survive a round trip through these two functions.
void to_json(json& j, const PlanFeatures& features) {
  j = json::object();
  const JSONMap* limits = features.Limits();
  if (limits == nullptr) {
    j["limits"] = nullptr;
    return;
  }
  json out = json::object();
  for (const auto& [key, value] : *limits) out[key] = value;
  j["limits"] = std::move(out);
}

// The target is assigned only after the checks have passed, so a throw from them leaves it as it
// was. Keys are taken as they come: legacy ones are not renamed and unknown ones are not refused.
void from_json(const json& j, PlanFeatures& features) {
  if (!j.is_object()) throw Error("features must be a JSON object");
  const auto it = j.find("limits");
  if (it == j.end() || it->is_null()) {
    features = PlanFeatures();
    return;
  }
  if (!it->is_object()) throw Error("limits must be a JSON object");
  JSONMap limits;
  for (const auto& [key, value] : it->items()) limits[key] = value;
  features = PlanFeatures(std::move(limits));
}

}  // namespace tavok::domain::subscription::valueobjects
