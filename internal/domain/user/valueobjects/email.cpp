/*
 * Builds normalised e-mail addresses and answers questions about them. Raw text or JSON text ends
 * up in NewEmail, which lower-cases, trims, limits the size and matches the pattern, in that
 * order, before it constructs an Email. The constructor is private, so the accessors work on text
 * that has already passed these checks. Domain and LocalPart share one splitting helper, and
 * IsBusinessEmail builds on Domain.
 */
#include "internal/domain/user/valueobjects/email.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "internal/domain/user/valueobjects/json_text.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::domain::user::valueobjects {

namespace unicode = ::tavok::shared::utils::unicode;

namespace {

// Compared with the size after lower-casing and trimming, so surrounding white space does not
// count: 255 bytes pass, 256 are refused.
constexpr std::size_t kMaxEmailBytes = 255;

// Consumer mail providers: an address there says nothing about an
// organisation.
constexpr std::array<std::string_view, 12> kFreeMailDomains = {
    "gmail.com", "yahoo.com",      "hotmail.com", "outlook.com", "live.com", "icloud.com",
    "aol.com",   "protonmail.com", "qq.com",      "163.com",     "126.com",  "sina.com",
};

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLocalChar(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

bool IsDomainChar(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '.' || c == '-'; }

// One or more local characters, "@", one or more domain characters, ".",
// and at least two letters to the end. The top-level part holds no dot, so
// the dot before it is the last one of the domain.
bool MatchesPattern(std::string_view s) {
  const std::size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  for (char c : s.substr(0, at))
    if (!IsLocalChar(c)) return false;
  const std::string_view domain = s.substr(at + 1);
  for (char c : domain)
    if (!IsDomainChar(c)) return false;
  const std::size_t dot = domain.rfind('.');
  // A dot at index 0 leaves nothing before the top-level part, so "ann@.com" is refused.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view tld = domain.substr(dot + 1);
  if (tld.size() < 2) return false;
  for (char c : tld)
    if (!IsAsciiLetter(c)) return false;
  return true;
}

// The two parts of an address that splits into exactly two on "@".
bool SplitAt(const std::string& value, std::string_view& local, std::string_view& domain) {
  // Both output views point into value, so they are usable only while that string lives. They stay
  // untouched when the split fails.
  const std::size_t at = value.find('@');
  if (at == std::string::npos || value.find('@', at + 1) != std::string::npos) return false;
  local = std::string_view(value).substr(0, at);
  domain = std::string_view(value).substr(at + 1);
  return true;
}

}  // namespace

Email NewEmail(std::string_view value) {
  // TrimSpace works on lowered, so that string has to be a named local that outlives the call;
  // normalised then holds its own copy.
  const std::string lowered = unicode::ToLowerString(value);
  const std::string normalised(unicode::TrimSpace(lowered));
  if (normalised.empty()) throw ::tavok::shared::errors::Error("email cannot be empty");
  if (normalised.size() > kMaxEmailBytes) throw ::tavok::shared::errors::Error("email cannot exceed 255 characters");
  if (!MatchesPattern(normalised)) {
    // The message echoes the text as the caller gave it, not the normalised form.
    throw ::tavok::shared::errors::Error("invalid email format: " + ::tavok::shared::utils::Echo(value) +
                                         " (only ASCII characters allowed: a-z, 0-9, . _ % + -)");
  }
  return Email(normalised);
}

std::string Email::Domain() const {
  std::string_view local;
  std::string_view domain;
  return SplitAt(value_, local, domain) ? std::string(domain) : std::string();
}

std::string Email::LocalPart() const {
  std::string_view local;
  std::string_view domain;
  return SplitAt(value_, local, domain) ? std::string(local) : std::string();
}

bool Email::IsBusinessEmail() const {
  const std::string domain = Domain();
  // Whole domains are compared, and both sides are lower case. "gmail.com" is found in the list,
  // while a subdomain such as "mail.gmail.com" counts as a business address.
  for (std::string_view free : kFreeMailDomains)
    if (domain == free) return false;
  return true;
}

bool Equals(const std::optional<Email>& a, const std::optional<Email>& b) {
  // Past this line both optionals hold a value, which the dereferences below rely on.
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}

Email EmailFromJSON(std::string_view raw) { return NewEmail(StripJSONQuotes(raw)); }

void to_json(nlohmann::json& j, const Email& email) { j = email.String(); }
void to_json(nlohmann::ordered_json& j, const Email& email) { j = email.String(); }

}  // namespace tavok::domain::user::valueobjects
