/*
 * Checks personal names and derives their display forms. NewName trims the text, then tests
 * length, allowed characters and repeated spaces, and stores the trimmed text with its letter case
 * kept. The word-based methods split that stored text afresh on each call, so nothing is cached.
 * Equality ignores case, which means two equal names can still differ in String().
 */
#include "internal/domain/user/valueobjects/name.hpp"

#include <nlohmann/json.hpp>

#include "internal/domain/user/valueobjects/json_text.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/unicode_text.hpp"

namespace tavok::domain::user::valueobjects {

namespace unicode = ::tavok::shared::utils::unicode;

namespace {

constexpr std::size_t kMinNameLength = 2;
constexpr std::size_t kMaxNameLength = 100;

// Only the ASCII white space of the name pattern counts here; other spaces
// (no-break space, ideographic space) are refused inside a name.
bool IsNameSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\n' || r == '\r' || r == '\f'; }

// Walks code point by code point, moving on by the decoded width so that a multi-byte letter is
// judged once as a whole. Empty text would pass here; NewName refuses it beforehand.
bool HasOnlyAllowedCharacters(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const unicode::Decoded d = unicode::DecodeRune(text, pos);
    // An invalid byte decodes as U+FFFD, which is neither letter nor number.
    const char32_t r = d.rune;
    const bool ok = unicode::IsLetter(r) || unicode::IsNumber(r) || IsNameSpace(r) || r == '-' || r == '\'' || r == '.';
    if (!ok) return false;
    pos += d.width;
  }
  return true;
}

}  // namespace

Name NewName(std::string_view value) {
  const std::string_view trimmed = unicode::TrimSpace(value);
  if (trimmed.empty()) throw ::tavok::shared::errors::Error("name cannot be empty");
  // Length is counted in code points, not bytes: "Zoë" counts as 3 although it takes 4 bytes in
  // UTF-8.
  const std::size_t length = unicode::RuneCount(trimmed);
  if (length < kMinNameLength) throw ::tavok::shared::errors::Error("name must be at least 2 characters long");
  if (length > kMaxNameLength) throw ::tavok::shared::errors::Error("name cannot exceed 100 characters");
  if (!HasOnlyAllowedCharacters(trimmed)) {
    throw ::tavok::shared::errors::Error("name contains invalid characters: " + ::tavok::shared::utils::Echo(value));
  }
  // Looks for two adjacent space characters only. A space next to a tab is not matched; the
  // word-based methods treat such a run as one separator.
  if (trimmed.find("  ") != std::string_view::npos) {
    throw ::tavok::shared::errors::Error("name cannot contain consecutive spaces");
  }
  return Name(std::string(trimmed));
}

bool Name::Equals(const Name& other) const { return unicode::EqualFold(value_, other.value_); }

std::string Name::FirstName() const {
  const auto words = unicode::Fields(value_);
  return words.empty() ? std::string() : words.front();
}

std::string Name::LastName() const {
  const auto words = unicode::Fields(value_);
  return words.size() >= 2 ? words.back() : std::string();
}

std::vector<std::string> Name::MiddleNames() const {
  const auto words = unicode::Fields(value_);
  // The guard keeps the range below valid: with a single word, begin() + 1 would lie past end() -
  // 1. "Ana Maria de Souza" gives "Maria" and "de".
  if (words.size() <= 2) return {};
  return std::vector<std::string>(words.begin() + 1, words.end() - 1);
}

bool Name::IsMononym() const { return unicode::Fields(value_).size() == 1; }

std::string Name::Initials() const {
  std::string initials;
  for (const std::string& word : unicode::Fields(value_)) {
    const unicode::Decoded d = unicode::DecodeRune(word, 0);
    // A word whose first bytes do not decode adds no initial.
    if (d.rune == unicode::kRuneError) continue;
    // Copies all d.width bytes of the first character, so a non-ASCII initial is not cut in the
    // middle.
    initials.append(word, 0, d.width);
  }
  return unicode::ToUpperString(initials);
}

std::string Name::DisplayName() const {
  std::string out;
  for (const std::string& word : unicode::Fields(value_)) {
    if (!out.empty()) out += ' ';
    // Lower-casing comes first so that capitals inside a word do not survive into the title-cased
    // form.
    out += unicode::TitleWord(unicode::ToLowerString(word));
  }
  return out;
}

bool Equals(const std::optional<Name>& a, const std::optional<Name>& b) {
  // With either side absent, the result is true only if both are, and the dereference below is not
  // reached.
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}

Name NameFromJSON(std::string_view raw) { return NewName(StripJSONQuotes(raw)); }

void to_json(nlohmann::json& j, const Name& name) { j = name.String(); }
void to_json(nlohmann::ordered_json& j, const Name& name) { j = name.String(); }

}  // namespace tavok::domain::user::valueobjects
