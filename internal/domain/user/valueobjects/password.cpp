/*
 * Admits a plain password by checking its byte length first and then scanning its code points for
 * a letter and a number. The text is kept exactly as given, without trimming or case changes, and
 * the error messages never repeat it.
 */
#include "internal/domain/user/valueobjects/password.hpp"

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::domain::user::valueobjects {

namespace unicode = ::tavok::shared::utils::unicode;

namespace {

constexpr std::size_t kMinPasswordBytes = 8;
// bcrypt reads no further than this.
constexpr std::size_t kMaxPasswordBytes = 72;

}  // namespace

Password NewPassword(std::string_view value) {
  // Both limits count bytes: "pässwo1" has 7 characters but 8 bytes, and passes.
  if (value.size() < kMinPasswordBytes)
    throw ::tavok::shared::errors::Error("password must be at least 8 characters long");
  if (value.size() > kMaxPasswordBytes) {
    throw ::tavok::shared::errors::Error("password must not exceed 72 characters (bcrypt limitation)");
  }
  bool has_letter = false;
  bool has_number = false;
  for (std::size_t pos = 0; pos < value.size();) {
    const unicode::Decoded d = unicode::DecodeRune(value, pos);
    // Each flag stays set once a match is seen. "12345678" sets only has_number and is refused for
    // lacking a letter.
    has_letter = has_letter || unicode::IsLetter(d.rune);
    has_number = has_number || unicode::IsNumber(d.rune);
    pos += d.width;
  }
  if (!has_letter) throw ::tavok::shared::errors::Error("password must contain at least one letter");
  if (!has_number) throw ::tavok::shared::errors::Error("password must contain at least one number");
  return Password(std::string(value));
}

}  // namespace tavok::domain::user::valueobjects
