#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavok::domain::user::valueobjects {

// A normalised e-mail address: lower case, trimmed, at most 255 bytes, plain
// ASCII local part and domain.
class Email {
 public:
  const std::string& String() const { return value_; }
  // The part after the at sign, or empty when the address does not split
  // into exactly two parts on it.
  std::string Domain() const;
  // The part before the at sign, under the same rule.
  std::string LocalPart() const;
  bool Equals(const Email& other) const { return value_ == other.value_; }
  // False for the common free webmail providers.
  bool IsBusinessEmail() const;

  friend Email NewEmail(std::string_view value);

 private:
  explicit Email(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// Lower-cases, trims and checks an address; throws errors::Error with the
// reason when it is refused.
Email NewEmail(std::string_view value);

// Byte-wise equality where an absent address equals only another absent one.
bool Equals(const std::optional<Email>& a, const std::optional<Email>& b);

// The JSON form is a string. Reading takes the raw JSON text, removes one
// pair of surrounding double quotes (without unescaping) and passes the rest
// to NewEmail.
Email EmailFromJSON(std::string_view raw);
void to_json(nlohmann::json& j, const Email& email);
void to_json(nlohmann::ordered_json& j, const Email& email);

}  // namespace tavok::domain::user::valueobjects
