#pragma once

#include <string>
#include <string_view>

namespace tavok::domain::user::valueobjects {

// A plain password as typed: 8 to 72 bytes of UTF-8 (the bcrypt limit), with
// at least one letter and one number in any script. It lives in memory only;
// what is stored is its hash.
class Password {
 public:
  const std::string& String() const { return value_; }

  friend Password NewPassword(std::string_view value);

 private:
  explicit Password(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// Throws errors::Error with the reason when the password is refused.
Password NewPassword(std::string_view value);

}  // namespace tavok::domain::user::valueobjects
