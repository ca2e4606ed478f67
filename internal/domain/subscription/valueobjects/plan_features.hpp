#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/domain/subscription/valueobjects/json_values.hpp"

namespace tavok::domain::subscription::valueobjects {

// The standard limit keys and their units.
inline constexpr std::string_view kTrafficLimitKey = "traffic_limit";        // bytes, unsigned; 0 = unlimited
inline constexpr std::string_view kDeviceLimitKey = "device_limit";          // devices
inline constexpr std::string_view kSpeedLimitKey = "speed_limit";            // Mbps
inline constexpr std::string_view kConnectionLimitKey = "connection_limit";  // connections
inline constexpr std::string_view kRuleLimitKey = "rule_limit";              // forwarding rules
inline constexpr std::string_view kRuleTypesKey = "rule_types";              // rule type names; empty = all

// Standard keys, and the legacy keys accepted on input with the standard key
// each is stored under.
const std::vector<std::string>& ValidLimitKeys();
const std::map<std::string, std::string, std::less<>>& LegacyKeyMapping();

// What a plan grants: a map from limit key to a JSON value. Values are kept
// as they came (a count may be an integer or a float), and the typed getters
// read any numeric form. A limit is checked only when a getter reads it, so
// one bad value fails only its own getter.
//
// A features record either has a map (possibly empty) or none; "none" is
// written as JSON null and kept apart from an empty map by the store.
class PlanFeatures {
 public:
  // Features with an empty map.
  PlanFeatures();
  // Features with the given map, or without a map.
  explicit PlanFeatures(std::optional<JSONMap> limits);
  PlanFeatures(const PlanFeatures& other);
  PlanFeatures(PlanFeatures&& other) noexcept;
  PlanFeatures& operator=(const PlanFeatures& other);
  PlanFeatures& operator=(PlanFeatures&& other) noexcept;
  ~PlanFeatures();

  // The map, or null when there is none.
  const JSONMap* Limits() const;

  // Typed getters of the standard keys. A missing map or key reads as 0 (an
  // empty list for the rule types). A negative value throws errors::Error
  // "<name> cannot be negative"; a value of another kind "invalid <name>
  // type: <dynamic type>". Floats lose their fraction; integers beyond the
  // result type are clamped to its largest value.
  std::uint64_t GetTrafficLimit() const;
  std::int64_t GetDeviceLimit() const;
  std::int64_t GetSpeedLimit() const;
  std::int64_t GetConnectionLimit() const;
  std::int64_t GetRuleLimit() const;
  // Throws "invalid rule type: <type>" for the first element that is not a
  // text, "invalid rule types type: <type>" when the value is not a list.
  std::vector<std::string> GetRuleTypes() const;

  // Typed setters; each creates the map when there is none. The counts
  // refuse a negative value with the getter's text.
  void SetTrafficLimit(std::uint64_t bytes);
  void SetDeviceLimit(std::int64_t count);
  void SetSpeedLimit(std::int64_t mbps);
  void SetConnectionLimit(std::int64_t count);
  void SetRuleLimit(std::int64_t count);
  void SetRuleTypes(const std::vector<std::string>& types);

  // Untyped access. GetLimit gives null when the key (or the map) is absent.
  const nlohmann::json* GetLimit(std::string_view key) const;
  // Stores any value under any key, unchecked.
  void SetLimit(std::string_view key, const nlohmann::json& value);
  void RemoveLimit(std::string_view key);
  // Throw "limit not found: <key>" or "limit is not an integer|a
  // string|a boolean: <key>".
  std::int64_t GetIntLimit(std::string_view key) const;
  std::string GetStringLimit(std::string_view key) const;
  bool GetBoolLimit(std::string_view key) const;

  // True when the traffic limit reads as 0; false when it cannot be read.
  bool IsUnlimitedTraffic() const;
  // Whether `used_bytes` is below the traffic limit (always, when the limit
  // is 0). Throws the getter's error.
  bool HasTrafficRemaining(std::uint64_t used_bytes) const;
  // Whether the rule type is listed (any type, when the list is empty).
  // Throws the getter's error.
  bool IsRuleTypeAllowed(std::string_view rule_type) const;
  // Whether `value` stays within the stored limit: numbers compare value ≤
  // limit, booleans and texts must be equal, any other pairing is false, a
  // stored null is false, and an absent key (or map) is true. Zero is not
  // read as unlimited here.
  bool IsWithinLimit(std::string_view key, const nlohmann::json& value) const;

  // A copy with a map of its own (an empty one when there was none).
  PlanFeatures Clone() const;
  // Same entries, each of the same kind and equal value.
  bool Equals(const PlanFeatures& other) const;
  bool IsEmpty() const;
  std::size_t LimitCount() const;

 private:
  JSONMap& MutableLimits();
  std::optional<JSONMap> limits_;
};

// Throws errors::Error "invalid limit key: <key>" for a key that is neither
// standard nor legacy.
void ValidateLimitKeys(const JSONMap& limits);

// Checks the keys and stores each legacy key under its standard key; values
// are copied unchanged. No map gives features with an empty map.
PlanFeatures NewPlanFeaturesWithValidation(const std::optional<JSONMap>& limits);

// {"limits": {...}} or {"limits": null}; reading an absent or null "limits"
// gives an empty map.
void to_json(nlohmann::json& j, const PlanFeatures& features);
void from_json(const nlohmann::json& j, PlanFeatures& features);

}  // namespace tavok::domain::subscription::valueobjects
