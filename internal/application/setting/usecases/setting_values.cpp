/*
 * Converts setting values in both directions and decides which of them are masked. On the way in,
 * a new setting's type is inferred from its first value, and the typed write then refuses values
 * of another kind. On the way out, the stored text is read back through that type, with the raw
 * text as fallback, so a malformed row still shows. The functions share no changing state.
 */
#include "internal/application/setting/usecases/setting_values.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/domain/setting/errors.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/strconv.hpp"

namespace tavok::application::setting {

namespace {

namespace errors = shared::errors;
using domain::setting::SystemSetting;
using domain::setting::ValueType;

// Matched exactly, case included: a key such as "my_password" is not masked.
constexpr std::array<std::string_view, 5> kSensitiveKeys = {"bot_token", "webhook_secret", "api_key", "secret_key",
                                                            "password"};
constexpr std::size_t kShortSecret = 6;

// InvalidValueTypeError is nested as the cause so that the update use case can find it in the
// chain and answer with a validation error.
[[noreturn]] void RefuseValue(std::string_view kind, const std::string& key) {
  throw errors::WrappedError("expected " + std::string(kind) + " value for key " + ::tavok::shared::utils::Echo(key),
                             std::make_exception_ptr(domain::setting::InvalidValueTypeError()));
}

// A JSON number as a 64-bit integer, when it is a whole number that fits.
std::optional<std::int64_t> WholeNumber(const nlohmann::json& value) {
  // The library counts unsigned numbers as integers too, so they are excluded here and
  // range-checked below; read as signed, 9223372036854775808 would come out negative.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 itself does not fit; every double below it that is whole does.
    constexpr double kLimit = 9223372036854775808.0;
    // 3.0 passes as 3 and 2.5 is refused. The range test must come before the cast, which is
    // undefined for a double outside the target range. The lower bound is inclusive because -2^63
    // fits.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -kLimit || d >= kLimit) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  for (std::string_view k : kSensitiveKeys)
    if (k == key) return true;
  return false;
}

std::string MaskValue(std::string_view value) {
  if (value.empty()) return "";
  // The size is in bytes: 6 give the short mask and 7 the long one.
  return value.size() <= kShortSecret ? "***" : "***...***";
}

nlohmann::json MaskedChanges(const nlohmann::json& changes) {
  if (!changes.is_object()) return changes;
  nlohmann::json out = changes;
  for (auto& [key, value] : out.items()) {
    if (!IsSensitiveKey(key)) continue;
    // A null under "password" is measured as the text "null", 4 bytes, and becomes "***".
    value = MaskValue(value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out;
}

nlohmann::json ShownValue(const SystemSetting& setting) {
  // Must stay ahead of the type branches, which return the stored value itself.
  if (IsSensitiveKey(setting.Key())) return MaskValue(setting.Value());
  const std::string& type = setting.ValueType().Text();
  const std::string& raw = setting.Value();
  if (type == "int") {
    if (raw.empty()) return 0;
    if (auto n = shared::utils::TryParseInt(raw)) return *n;
    return raw;
  }
  if (type == "bool") {
    if (raw.empty()) return false;
    if (auto b = shared::utils::TryParseBool(raw)) return *b;
    return raw;
  }
  if (type == "json") {
    if (raw.empty()) return nullptr;
    // The false argument turns parse exceptions off; broken text yields a discarded value, tested
    // next.
    nlohmann::json decoded = nlohmann::json::parse(raw, nullptr, false);
    if (decoded.is_discarded()) return raw;
    return decoded;
  }
  return raw;
}

ValueType InferValueType(const nlohmann::json& value) {
  if (value.is_string()) return ValueType::String();
  // Fractions count as "int" too, so a new key first written with 1.5 is refused by SetValueByType
  // and gets no type.
  if (value.is_number()) return ValueType::Int();
  if (value.is_boolean()) return ValueType::Bool();
  return ValueType::JSON();
}

void SetValueByType(SystemSetting& setting, const nlohmann::json& value, std::uint64_t updated_by) {
  const ValueType& type = setting.ValueType();
  if (type == ValueType::Bool()) {
    if (!value.is_boolean()) RefuseValue("bool", setting.Key());
    setting.SetBoolValue(value.get<bool>(), updated_by);
  } else if (type == ValueType::String()) {
    if (!value.is_string()) RefuseValue("string", setting.Key());
    setting.SetStringValue(value.get_ref<const std::string&>(), updated_by);
  } else if (type == ValueType::Int()) {
    const auto n = WholeNumber(value);
    if (!n) RefuseValue("int", setting.Key());
    setting.SetIntValue(*n, updated_by);
  } else if (type == ValueType::JSON()) {
    // Takes any kind of JSON value, null included, so this branch has nothing to refuse.
    setting.SetJSONValue(value, updated_by);
  } else {
    // Carries no InvalidValueTypeError: the fault lies in the stored type, not in the value sent,
    // and callers can tell the two apart.
    throw errors::Error("unsupported value type: " + type.Text());
  }
}

}  // namespace tavok::application::setting
