#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::setting {

using ::tavok::shared::Instant;

// How a setting's stored text is read: "string", "int", "bool" or "json".
// A value read back from storage may hold any text; IsValid tells.
class ValueType {
 public:
  ValueType() = default;
  explicit ValueType(std::string value) : value_(std::move(value)) {}

  static ValueType String() { return ValueType("string"); }
  static ValueType Int() { return ValueType("int"); }
  static ValueType Bool() { return ValueType("bool"); }
  static ValueType JSON() { return ValueType("json"); }

  const std::string& Text() const { return value_; }
  bool IsValid() const;

  friend bool operator==(const ValueType&, const ValueType&) = default;

 private:
  std::string value_;
};

// Longest category and key the store keeps (characters).
inline constexpr std::size_t kMaxCategoryLength = 100;
inline constexpr std::size_t kMaxKeyLength = 100;

// The category of the Telegram bot's settings.
inline constexpr std::string_view kTelegramCategory = "telegram";

class SystemSetting;

// A new setting with no value, version 1, both instants now. Throws
// errors::Error "category is required", "key is required", "invalid value
// type: <type>" (checked in that order) or "failed to generate SID: ...".
SystemSetting NewSystemSetting(std::string category, std::string key, ValueType value_type, std::string description);

// A setting as storage holds it; every field taken as given.
SystemSetting ReconstructSystemSetting(std::uint64_t id, std::string sid, std::string category, std::string key,
                                       std::string value, ValueType value_type, std::string description,
                                       std::uint64_t updated_by, int version, Instant created_at, Instant updated_at);

// One operator-editable value, kept as text and read through its type. Each
// typed write checks the type, and a failed write leaves the setting as it
// was. Not thread-safe; every operation works on its own copy.
class SystemSetting {
 public:
  std::uint64_t ID() const { return id_; }
  const std::string& SID() const { return sid_; }
  const std::string& Category() const { return category_; }
  const std::string& Key() const { return key_; }
  const std::string& Value() const { return value_; }
  const ::tavok::domain::setting::ValueType& ValueType() const { return value_type_; }
  const std::string& Description() const { return description_; }
  std::uint64_t UpdatedBy() const { return updated_by_; }
  int Version() const { return version_; }
  Instant CreatedAt() const { return created_at_; }
  Instant UpdatedAt() const { return updated_at_; }

  void SetID(std::uint64_t id) { id_ = id; }
  bool HasValue() const { return !value_.empty(); }

  // Typed reads; none looks at the value type. An empty value reads as 0,
  // false, or leaves the JSON target untouched. A text that does not parse
  // throws the parser's errors::Error.
  const std::string& GetStringValue() const { return value_; }
  std::int64_t GetIntValue() const;
  bool GetBoolValue() const;
  void GetJSONValue(nlohmann::json& target) const;

  // Typed writes: only the matching value type is accepted ("value type
  // mismatch: expected <own type>, got <kind>"). A write stores the value's
  // text, records the writer, raises the version and stamps the change.
  void SetStringValue(std::string_view value, std::uint64_t updated_by);
  void SetIntValue(std::int64_t value, std::uint64_t updated_by);
  void SetBoolValue(bool value, std::uint64_t updated_by);
  // Stores the compact JSON encoding; "failed to marshal JSON value: ..."
  // when the value cannot be encoded (text that is not UTF-8).
  void SetJSONValue(const nlohmann::json& value, std::uint64_t updated_by);

 private:
  SystemSetting() = default;
  friend SystemSetting NewSystemSetting(std::string, std::string, ::tavok::domain::setting::ValueType, std::string);
  friend SystemSetting ReconstructSystemSetting(std::uint64_t, std::string, std::string, std::string, std::string,
                                                ::tavok::domain::setting::ValueType, std::string, std::uint64_t, int,
                                                Instant, Instant);

  void Expect(const ::tavok::domain::setting::ValueType& type, std::string_view got) const;
  void Store(std::string text, std::uint64_t updated_by);

  std::uint64_t id_ = 0;
  std::string sid_;
  std::string category_;
  std::string key_;
  std::string value_;
  ::tavok::domain::setting::ValueType value_type_;
  std::string description_;
  std::uint64_t updated_by_ = 0;
  int version_ = 1;
  Instant created_at_{};
  Instant updated_at_{};
};

}  // namespace tavok::domain::setting
