#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavok::domain::user::valueobjects {

// A person's name: trimmed, 2 to 100 code points of letters, numbers, white
// space, "-", "'" and "." in any script, never two spaces in a row.
class Name {
 public:
  const std::string& String() const { return value_; }
  // Equal ignoring letter case (simple Unicode case folding).
  bool Equals(const Name& other) const;

  // On the words of the name (split at runs of white space): the first word;
  // the last word when there are at least two; the words between first and
  // last; whether there is exactly one word.
  std::string FirstName() const;
  std::string LastName() const;
  std::vector<std::string> MiddleNames() const;
  bool IsMononym() const;

  // The first character of every word, upper-cased ("ada lovelace" gives
  // "AL").
  std::string Initials() const;
  // Every word lower-cased, then title-cased ("mary-jane O'NEIL" gives
  // "Mary-Jane O'neil"), joined with single spaces.
  std::string DisplayName() const;

  friend Name NewName(std::string_view value);

 private:
  explicit Name(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// Trims and checks a name; throws errors::Error with the reason when it is
// refused.
Name NewName(std::string_view value);

// Equality ignoring case where an absent name equals only another absent one.
bool Equals(const std::optional<Name>& a, const std::optional<Name>& b);

// JSON form as for Email.
Name NameFromJSON(std::string_view raw);
void to_json(nlohmann::json& j, const Name& name);
void to_json(nlohmann::ordered_json& j, const Name& name);

}  // namespace tavok::domain::user::valueobjects
