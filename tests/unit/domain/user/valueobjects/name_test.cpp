/*
 * Checks the rules for a person's name across many scripts: what NewName accepts, how the stored
 * text splits into words, and how initials, display form and comparison come out of it. Lengths
 * are counted in code points after trimming, and letters are judged by Unicode category rather
 * than by ASCII range. NameRefusal turns a refusal into its message, so that one table covers both
 * outcomes.
 */
#include "internal/domain/user/valueobjects/name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavok::domain::user::valueobjects {
namespace {

// The full message is returned, so the tables also fix which check speaks first when an input
// could break several rules.
std::string NameRefusal(const std::string& input) {
  try {
    (void)NewName(input);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Repeats a whole string because std::string(n, c) repeats a single byte and could not build a run
// of two-byte letters. A count of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Name, AcceptsAndRefuses) {
  struct Case {
    std::string input;
    std::string refusal;  // "" when accepted
  };
  // "  a  " is five bytes but one code point once trimmed, so it is too short, while the
  // invalid-character message still quotes the untrimmed input. Some literals are split after a
  // hex escape because the escape would otherwise swallow a following hex digit such as D or e.
  const Case cases[] = {
      {"Ada Lovelace", ""},
      {"Иван Петров", ""},
      {"李小龙", ""},
      {"محمد علي", ""},
      {"Ὀδυσσεύς", ""},
      {"Ջոն Սմիթ", ""},
      {"יוסף כהן", ""},
      {"अजय नगर", ""},
      {"สมชาย", ""},
      {"김민준", ""},
      {"さくら カタカナ", ""},
      {"Jean-Luc O'Neil Jr.", ""},
      {"Louis XIV 2nd", ""},
      {"Ada\tKing", ""},
      {"ab", ""},
      {"李明", ""},
      {Repeat("é", 100), ""},  // 100 code points, 200 bytes
      {"", "name cannot be empty"},
      {" \t ", "name cannot be empty"},
      {"A", "name must be at least 2 characters long"},
      {"李", "name must be at least 2 characters long"},  // one code point, three bytes
      {"  a  ", "name must be at least 2 characters long"},
      {Repeat("é", 101), "name cannot exceed 100 characters"},
      {"John_Doe", "name contains invalid characters: John_Doe"},
      {" John_Doe ", "name contains invalid characters:  John_Doe "},
      {"John@Doe", "name contains invalid characters: John@Doe"},
      {"John \xF0\x9F\x98\x80", "name contains invalid characters: John \xF0\x9F\x98\x80"},
      {"John\xC2\xA0"
       "Doe",
       "name contains invalid characters: John\xC2\xA0"
       "Doe"},                                                     // no-break space
      {"Jo\xFFhn", "name contains invalid characters: Jo\xFFhn"},  // broken UTF-8
      {"John  Doe", "name cannot contain consecutive spaces"},
      // Combining marks (category M) are neither letters nor numbers: a
      // Devanagari vowel sign or a decomposed accent is refused.
      {"अमित", "name contains invalid characters: अमित"},
      {"Rene\xCC\x81"
       "e",
       "name contains invalid characters: Rene\xCC\x81"
       "e"},
  };
  for (const Case& c : cases) EXPECT_EQ(NameRefusal(c.input), c.refusal) << "input: " << c.input;
}

// Newlines and tabs at the ends go as well as spaces, while the space between the words stays.
TEST(Name, IsStoredTrimmed) { EXPECT_EQ(NewName("\n Ada Lovelace \t").String(), "Ada Lovelace"); }

TEST(Name, Words) {
  struct Case {
    const char* name;
    const char* first;
    const char* last;
    std::vector<std::string> middle;
    bool mononym;
  };
  // A single word is the first name, with an empty last name and no middle names. In the last case
  // a space, a newline and a space separate two words: this passes the consecutive-spaces rule,
  // which looks for adjacent space characters, and yields no empty word.
  const Case cases[] = {
      {"Ada", "Ada", "", {}, true},
      {"Ada Lovelace", "Ada", "Lovelace", {}, false},
      {"John Ronald\tReuel \n Tolkien", "John", "Tolkien", {"Ronald", "Reuel"}, false},
  };
  for (const Case& c : cases) {
    const Name n = NewName(c.name);
    EXPECT_EQ(n.FirstName(), c.first) << c.name;
    EXPECT_EQ(n.LastName(), c.last) << c.name;
    EXPECT_EQ(n.MiddleNames(), c.middle) << c.name;
    EXPECT_EQ(n.IsMononym(), c.mononym) << c.name;
  }
}

TEST(Name, InitialsAndDisplayName) {
  struct Case {
    const char* name;
    const char* initials;
    const char* display;
  };
  // Initials take one letter per blank-separated word, so "jean-luc" gives only J although the
  // display form capitalises both of its parts. The initial is in upper case where the display
  // form uses title case, and ß stays as it is in the initials but becomes Ss in the display form.
  const Case cases[] = {
      {"ada lovelace", "AL", "Ada Lovelace"},
      {"john ronald tolkien", "JRT", "John Ronald Tolkien"},
      {"aDA LOVELACE", "AL", "Ada Lovelace"},
      {"ИВАН петров", "ИП", "Иван Петров"},
      {"李 小龙", "李小", "李 小龙"},
      // A hyphen starts a new part; an apostrophe or a dot inside a word
      // does not.
      {"jean-luc o'NEIL", "JO", "Jean-Luc O'neil"},
      {"j.r.r. tolkien", "JT", "J.r.r. Tolkien"},
      // Title case, not upper case, for a digraph letter; full mapping for ß.
      {"ǆemal ßen", "Ǆß", "ǅemal Ssen"},
      {"ÉLODIE straße", "ÉS", "Élodie Straße"},
  };
  for (const Case& c : cases) {
    const Name n = NewName(c.name);
    EXPECT_EQ(n.Initials(), c.initials) << c.name;
    EXPECT_EQ(n.DisplayName(), c.display) << c.name;
  }
}

// "Ada Lovelac" is a prefix of the other name and must still differ, so a comparison that stops at
// the shorter text would fail here.
TEST(Name, EqualityIgnoresCase) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Ada Lovelace", "ADA LOVELACE", true},
      {"Иван Петров", "иван петров", true},
      // Final and medial sigma fold to the same letter.
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευς", true},
      {"Ada Lovelace", "Ada Lovelac", false},
      {"Ada", "Adb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NewName(c.a).Equals(NewName(c.b)), c.equal) << c.a << " / " << c.b;

  // The free Equals takes optionals: two absent names are equal, and a present one never equals an
  // absent one.
  EXPECT_TRUE(Equals(std::optional<Name>(), std::optional<Name>()));
  EXPECT_FALSE(Equals(NewName("Ada"), std::nullopt));
}

// The blanks inside the quotes are trimmed on reading, as they are for NewName.
TEST(Name, JSONForm) {
  EXPECT_EQ(NameFromJSON("\" Ada Lovelace \"").String(), "Ada Lovelace");
  EXPECT_EQ(nlohmann::json(NewName("Ada")).dump(), R"("Ada")");
}

}  // namespace
}  // namespace tavok::domain::user::valueobjects
