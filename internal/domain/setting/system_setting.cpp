/*
 * Builds settings and moves typed values in and out of the single text that each one stores. A
 * typed write goes through Expect, which compares types, then turns its value into text and hands
 * it to Store, where value, writer, version and update time change together. Reads parse the
 * stored text again on each call and keep no parsed copy.
 */
#include "internal/domain/setting/system_setting.hpp"

#include <nlohmann/json.hpp>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/strconv.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::domain::setting {

namespace {

using ::tavok::shared::errors::Error;
// Inside SystemSetting, ValueType names the getter.
using VT = ValueType;

// The store keeps instants to the microsecond; stamping at that precision
// makes a written setting equal what a later read returns.
Instant StampNow() { return ::tavok::shared::utils::TruncateToMicroseconds(::tavok::shared::biztime::NowUTC()); }

}  // namespace

bool ValueType::IsValid() const {
  return value_ == "string" || value_ == "int" || value_ == "bool" || value_ == "json";
}

SystemSetting NewSystemSetting(std::string category, std::string key, ValueType value_type, std::string description) {
  if (category.empty()) throw Error("category is required");
  if (key.empty()) throw Error("key is required");
  if (!value_type.IsValid()) throw Error("invalid value type: " + value_type.Text());
  SystemSetting s;
  try {
    s.sid_ = ::tavok::shared::id::NewSettingID();
  } catch (...) {
    ::tavok::shared::errors::Wrap("failed to generate SID");
  }
  s.category_ = std::move(category);
  s.key_ = std::move(key);
  s.value_type_ = std::move(value_type);
  s.description_ = std::move(description);
  // One clock reading serves both instants, so they are equal on a new setting. The version stays
  // at its default of 1, and the first typed write makes it 2.
  s.created_at_ = s.updated_at_ = StampNow();
  return s;
}

SystemSetting ReconstructSystemSetting(std::uint64_t id, std::string sid, std::string category, std::string key,
                                       std::string value, ValueType value_type, std::string description,
                                       std::uint64_t updated_by, int version, Instant created_at, Instant updated_at) {
  // Nothing is checked, so a row with an unknown type still loads. With type "float", for example,
  // the typed writes below all refuse it, because Expect finds no match.
  SystemSetting s;
  s.id_ = id;
  s.sid_ = std::move(sid);
  s.category_ = std::move(category);
  s.key_ = std::move(key);
  s.value_ = std::move(value);
  s.value_type_ = std::move(value_type);
  s.description_ = std::move(description);
  s.updated_by_ = updated_by;
  s.version_ = version;
  s.created_at_ = created_at;
  s.updated_at_ = updated_at;
  return s;
}

std::int64_t SystemSetting::GetIntValue() const {
  if (value_.empty()) return 0;
  return ::tavok::shared::utils::ParseInt(value_);
}

bool SystemSetting::GetBoolValue() const {
  if (value_.empty()) return false;
  return ::tavok::shared::utils::ParseBool(value_);
}

void SystemSetting::GetJSONValue(nlohmann::json& target) const {
  if (value_.empty()) return;
  try {
    // The text is parsed in full before the assignment, so a parse failure leaves the target as it
    // was. The library's exception is turned into Error below.
    target = nlohmann::json::parse(value_);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

void SystemSetting::Expect(const VT& type, std::string_view got) const {
  if (value_type_ != type) {
    // "Expected" is the setting's own type and "got" is the kind the caller tried to write:
    // SetIntValue on a "bool" setting reports "expected bool, got int".
    throw Error("value type mismatch: expected " + value_type_.Text() + ", got " + std::string(got));
  }
}

// Callers check the type and finish the text first, since nothing here can refuse a write. The old
// text is not compared, so storing the same value again still raises the version.
void SystemSetting::Store(std::string text, std::uint64_t updated_by) {
  value_ = std::move(text);
  updated_by_ = updated_by;
  ++version_;
  updated_at_ = StampNow();
}

void SystemSetting::SetStringValue(std::string_view value, std::uint64_t updated_by) {
  Expect(VT::String(), "string");
  Store(std::string(value), updated_by);
}

void SystemSetting::SetIntValue(std::int64_t value, std::uint64_t updated_by) {
  Expect(VT::Int(), "int");
  Store(std::to_string(value), updated_by);
}

void SystemSetting::SetBoolValue(bool value, std::uint64_t updated_by) {
  Expect(VT::Bool(), "bool");
  Store(value ? "true" : "false", updated_by);
}

void SystemSetting::SetJSONValue(const nlohmann::json& value, std::uint64_t updated_by) {
  Expect(VT::JSON(), "json");
  std::string text;
  try {
    // Encoding comes before Store so that a failure leaves value, writer and version untouched. A
    // JSON null becomes the text "null", which counts as a value.
    text = value.dump();
  } catch (...) {
    ::tavok::shared::errors::Wrap("failed to marshal JSON value");
  }
  Store(std::move(text), updated_by);
}

}  // namespace tavok::domain::setting
