/*
 * Pins down how rule strings such as "required,min=3" are applied to a record's fields, and the
 * exact messages their failures produce. A small probe record and a one-field schema let table
 * rows try a rule list against a value, and a second table compares the name rule with the free
 * text rule. Later tests cover texts changed by an update, a whole record with several fields, the
 * split between binding and validation rules, rule lists refused at build time, and the plain
 * predicates for addresses, URLs, URIs, UUIDs and character counts. The message texts are compared
 * in full, so rewording one breaks these tests.
 */
#include "internal/shared/utils/validator.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavok::shared::utils {
namespace {

// A record with one member of each kind the rules treat differently.
struct Probe {
  std::string value;
  std::int64_t count = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  // Absent and empty are different states here: required accepts an empty text that is present,
  // and refuses an absent one.
  std::optional<std::string> nick;
  bool flag = false;
};

// Picks which Probe member a table row puts its rules on; each value needs its own case in
// SchemaFor, or the schema comes back with no field and its rules go unchecked.
enum class Member { Value, Count, Ratio, Tags, Nick, Flag };

// Builds a schema with a single field, so any failure found comes from the rules under test. The
// rules go in as the last argument, the validation list; the binding list before it stays empty,
// which is why callers check with RuleSet::Validation. A rule list that cannot be used throws
// std::invalid_argument from here, before any record is checked.
Schema<Probe> SchemaFor(Member m, const std::string& rules) {
  Schema<Probe> s("Probe");
  // The member pointers have different types, so one variable could not hold the choice; each case
  // makes its own Field call.
  switch (m) {
    case Member::Value:
      s.Field("value", "Value", &Probe::value, "", rules);
      break;
    case Member::Count:
      s.Field("count", "Count", &Probe::count, "", rules);
      break;
    case Member::Ratio:
      s.Field("ratio", "Ratio", &Probe::ratio, "", rules);
      break;
    case Member::Tags:
      s.Field("tags", "Tags", &Probe::tags, "", rules);
      break;
    case Member::Nick:
      s.Field("nick", "Nick", &Probe::nick, "", rules);
      break;
    case Member::Flag:
      s.Field("flag", "Flag", &Probe::flag, "", rules);
      break;
  }
  return s;
}

// One row of the outcome table: set fills a fresh Probe, rules are put on member, and message is
// the whole text expected from the check.
struct RuleCase {
  Member member;
  const char* rules;
  std::function<void(Probe&)> set;
  const char* message;  // "" when the rules hold
};

TEST(ValidatorTest, RuleOutcomesAndMessages) {
  // The rows are grouped by the kind of member, because the same rule measures different things:
  // min and max compare the characters of a text, the value of a number and the length of a list.
  // The wording follows suit, so "characters long" appears for texts and not for numbers or lists.
  // A rule without wording of its own, such as ip or eq, falls back to "failed validation for" and
  // its name.
  const RuleCase cases[] = {
      // text
      {Member::Value, "required", [](Probe& p) { p.value = ""; }, "value is required"},
      {Member::Value, "required", [](Probe& p) { p.value = "x"; }, ""},
      {Member::Value, "email", [](Probe& p) { p.value = "not-an-email"; }, "value must be a valid email address"},
      {Member::Value, "min=3", [](Probe& p) { p.value = "ab"; }, "value must be at least 3 characters long"},
      // characters, not bytes: three code points in nine bytes
      {Member::Value, "min=3,max=3", [](Probe& p) { p.value = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"; }, ""},
      {Member::Value, "max=2", [](Probe& p) { p.value = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"; },
       "value must be at most 2 characters long"},
      {Member::Value, "len=6", [](Probe& p) { p.value = "12345"; }, "value must be exactly 6 characters long"},
      {Member::Value, "oneof=admin user", [](Probe& p) { p.value = "Admin"; }, "value must be one of [admin user]"},
      {Member::Value, "oneof=admin user", [](Probe& p) { p.value = "user"; }, ""},
      {Member::Value, "url", [](Probe& p) { p.value = "example.com/path"; }, "value must be a valid URL"},
      {Member::Value, "uri", [](Probe& p) { p.value = "has space"; }, "value must be a valid URI"},
      {Member::Value, "uuid", [](Probe& p) { p.value = "1234"; }, "value must be a valid UUID"},
      {Member::Value, "alpha", [](Probe& p) { p.value = "abc1"; }, "value must contain only alphabetic characters"},
      {Member::Value, "alphanum", [](Probe& p) { p.value = "ab-c"; },
       "value must contain only alphanumeric characters"},
      {Member::Value, "numeric", [](Probe& p) { p.value = "1.2.3"; }, "value must be a valid number"},
      {Member::Value, "numeric", [](Probe& p) { p.value = "-12.5"; }, ""},
      {Member::Value, "ip", [](Probe& p) { p.value = "1.2.3"; }, "value failed validation for 'ip'"},
      {Member::Value, "eq=yes", [](Probe& p) { p.value = "no"; }, "value failed validation for 'eq'"},
      {Member::Value, "omitempty,email", [](Probe& p) { p.value = ""; }, ""},
      // names: printable text on one line, any script
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "Edge \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80"; }, ""},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = std::string("a\0b", 3); },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "tab\there"; },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "esc\x1B[31m"; },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "del\x7F"; },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "c1\xC2\x85"; },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "c1\xC2\x9F"; },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "nbsp\xC2\xA0ok"; }, ""},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "line\xE2\x80\xA8sep"; },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "para\xE2\x80\xA9sep"; },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "broken\xC3"; },
       "value must not contain control or invisible characters"},
      // controls that reorder what follows them: embeddings, overrides,
      // isolates and their ends
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "lre\xE2\x80\xAAx"; },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "pdf\xE2\x80\xACx"; },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol",
       [](Probe& p) {
         // The literal is split because a hex escape takes in every hex digit after it: written in
         // one piece, the c of "cod" would become part of \xAE and the bytes would be wrong.
         p.value =
             "rlo\xE2\x80\xAE"
             "cod.exe";
       },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "lri\xE2\x81\xA6x"; },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "pdi\xE2\x81\xA9x"; },
       "value must not contain control or invisible characters"},
      // what stays: the joiners inside an emoji sequence or a Persian word;
      // between Latin letters a joiner only hides; the direction marks go,
      // since they still move the neutral characters around them
      {Member::Value, "nocontrol",
       [](Probe& p) { p.value = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB \xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE"; },
       ""},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "zw\xE2\x80\x8Cnj"; },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "mark\xE2\x80\x8F\xE2\x80\x8E"; },
       "value must not contain control or invisible characters"},
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "rle\xE2\x80\xABx"; },
       "value must not contain control or invisible characters"},
      // a blank at either end; a name stored trimmed is judged without it
      {Member::Value, "nocontrol", [](Probe& p) { p.value = "Jane Doe "; },
       "value must not contain control or invisible characters"},
      {Member::Value, "trimmednocontrol", [](Probe& p) { p.value = " Jane Doe\xC2\xA0"; }, ""},
      {Member::Value, "trimmednocontrol", [](Probe& p) { p.value = " Jane\xE2\x80\x8B Doe "; },
       "value must not contain control or invisible characters"},
      // the first failing rule of a field is the one reported
      {Member::Value, "required,min=8", [](Probe& p) { p.value = ""; }, "value is required"},
      // numbers compare their value, with the plain wording
      {Member::Count, "min=1", [](Probe& p) { p.count = 0; }, "count must be at least 1"},
      {Member::Count, "max=5", [](Probe& p) { p.count = 6; }, "count must be at most 5"},
      {Member::Count, "min=1,max=5", [](Probe& p) { p.count = 5; }, ""},
      {Member::Count, "gt=0", [](Probe& p) { p.count = 0; }, "count must be greater than 0"},
      {Member::Count, "gte=1", [](Probe& p) { p.count = -1; }, "count must be greater than or equal to 1"},
      {Member::Count, "lt=10", [](Probe& p) { p.count = 10; }, "count must be less than 10"},
      {Member::Count, "lte=9", [](Probe& p) { p.count = 10; }, "count must be less than or equal to 9"},
      {Member::Count, "oneof=1 2 3", [](Probe& p) { p.count = 4; }, "count must be one of [1 2 3]"},
      {Member::Count, "oneof=1 2 3", [](Probe& p) { p.count = 2; }, ""},
      {Member::Count, "required", [](Probe& p) { p.count = 0; }, "count is required"},
      {Member::Ratio, "gt=0.5", [](Probe& p) { p.ratio = 0.5; }, "ratio must be greater than 0.5"},
      {Member::Flag, "required", [](Probe& p) { p.flag = false; }, "flag is required"},
      // lists: their length, with the plain wording; dive reaches the elements
      {Member::Tags, "min=1", [](Probe& p) { p.tags = {}; }, "tags must be at least 1"},
      {Member::Tags, "max=1",
       [](Probe& p) {
         // Two elements against max=1; without dive the rule looks at the length of the list and
         // not at the texts in it.
         p.tags = {"a", "b"};
       },
       "tags must be at most 1"},
      {Member::Tags, "dive,required",
       [](Probe& p) {
         // The rules after dive are put to the elements. "a" passes and the empty text fails, and
         // the message names it by its index counted from zero, so the second element is tags[1].
         p.tags = {"a", ""};
       },
       "tags[1] is required"},
      {Member::Tags, "dive,min=2",
       [](Probe& p) {
         // "ab" has the two characters required, "c" has one. The element is a text, so the
         // message returns to the wording with "characters long".
         p.tags = {"ab", "c"};
       },
       "tags[1] must be at least 2 characters long"},
      // optional: absent skips every rule but required; present meets them
      {Member::Nick, "min=2,max=100", [](Probe& p) { p.nick.reset(); }, ""},
      {Member::Nick, "omitempty,min=2", [](Probe& p) { p.nick.reset(); }, ""},
      {Member::Nick, "required", [](Probe& p) { p.nick.reset(); }, "nick is required"},
      {Member::Nick, "required", [](Probe& p) { p.nick = ""; }, ""},
      {Member::Nick, "omitempty,min=2", [](Probe& p) { p.nick = ""; }, "nick must be at least 2 characters long"},
      {Member::Nick, "omitempty,min=2", [](Probe& p) { p.nick = "A"; }, "nick must be at least 2 characters long"},
  };
  for (const auto& tc : cases) {
    // A new Probe for each row keeps one row's value from leaking into the next; members the row
    // does not set keep their defaults.
    Probe p;
    tc.set(p);
    const auto failures = SchemaFor(tc.member, tc.rules).Check(p, RuleSet::Validation);
    // The rows share one test body, so the trace adds the rule list and the expected message to a
    // failure reported below.
    SCOPED_TRACE(std::string(tc.rules) + " -> expecting \"" + tc.message + "\"");
    if (std::string(tc.message).empty()) {
      // The streamed text is evaluated when the expectation fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(failures.empty()) << ValidationMessage(failures.front());
    } else {
      // An assertion rather than an expectation, since front() below needs an element. The count
      // also shows that a field reports one failure even when it breaks several rules: an empty
      // text under "required,min=8" gives just the first.
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(ValidationMessage(failures.front()), tc.message);
    }
  }
}

// The two text rules, character by character: each row puts one character
// (or sequence) between letters and says whether a name and a free text
// keep it.
TEST(ValidatorTest, TextRulesByCharacter) {
  // One text with two verdicts: name_ok is for the nocontrol rule and free_ok for freetext. In
  // this table whatever a name may hold a free text may hold too, while tabs, line breaks,
  // direction marks and zero-width characters pass in free text alone.
  struct Row {
    const char* what;
    // A std::string rather than a char pointer, so that the row with a NUL keeps its three bytes
    // instead of ending at the first.
    std::string text;
    bool name_ok;
    bool free_ok;
  };
  // The black flag, then a run of tag characters, then the cancel tag that closes the run. A name
  // keeps these otherwise refused characters because the sequence is complete.
  const std::string england =
      "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xA5\xF3\xA0\x81\xAE\xF3\xA0\x81\xA7"
      "\xF3\xA0\x81\xBF";
  const std::string scotland =
      "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xB3\xF3\xA0\x81\xA3\xF3\xA0\x81\xB4"
      "\xF3\xA0\x81\xBF";
  // A tag character and, below, the closing tag, kept apart so that rows can build broken
  // sequences: tags after a letter, a run never closed, or a closing tag with nothing before it to
  // close. A name refuses those, and free text lets them through.
  const std::string tag_g = "\xF3\xA0\x81\xA7";
  const std::string cancel_tag = "\xF3\xA0\x81\xBF";
  // Most rows put the character between a and z, so that a refusal is due to the character itself
  // and not to its standing at the start or end, where a name also refuses blanks.
  const std::vector<Row> rows = {
      {"letters of any script and an emoji", "Edge \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80", true, true},
      {"no-break space", "a\xC2\xA0z", true, true},
      {"replacement character", "a\xEF\xBF\xBDz", true, true},
      {"tab", "a\tz", false, true},
      {"line feed", "a\nz", false, true},
      {"carriage return and line feed", "a\r\nz", false, true},
      {"NUL", std::string("a\0z", 3), false, false},
      {"ESC", "a\x1B[2Jz", false, false},
      {"unit separator", "a\x1Fz", false, false},
      {"DEL", "a\x7Fz", false, false},
      {"C1: next line", "a\xC2\x85z", false, false},
      {"C1: control sequence introducer", "a\xC2\x9Bz", false, false},
      {"line separator", "a\xE2\x80\xA8z", false, false},
      {"paragraph separator", "a\xE2\x80\xA9z", false, false},
      {"left-to-right embedding", "a\xE2\x80\xAAz", false, false},
      {"pop directional formatting", "a\xE2\x80\xACz", false, false},
      {"right-to-left override", "a\xE2\x80\xAEz", false, false},
      {"left-to-right isolate", "a\xE2\x81\xA6z", false, false},
      {"first strong isolate", "a\xE2\x81\xA8z", false, false},
      {"pop directional isolate", "a\xE2\x81\xA9z", false, false},
      {"left-to-right mark", "a\xE2\x80\x8Ez", false, true},
      {"right-to-left mark", "a\xE2\x80\x8Fz", false, true},
      {"Arabic letter mark", "a\xD8\x9Cz", false, true},
      {"zero-width space", "a\xE2\x80\x8Bz", false, true},
      {"byte order mark", "a\xEF\xBB\xBFz", false, true},
      {"soft hyphen", "a\xC2\xADz", false, true},
      {"interlinear annotation anchor", "a\xEF\xBF\xB9z", false, true},
      {"interlinear annotation separator", "a\xEF\xBF\xBAz", false, true},
      {"interlinear annotation terminator", "a\xEF\xBF\xBBz", false, true},
      {"noncharacter U+FFFE", "a\xEF\xBF\xBEz", false, true},
      {"noncharacter U+FDD0", "a\xEF\xB7\x90z", false, true},
      {"noncharacter U+1FFFF", "a\xF0\x9F\xBF\xBFz", false, true},
      {"noncharacter U+10FFFF", "a\xF4\x8F\xBF\xBFz", false, true},
      {"language tag U+E0001", "a\xF3\xA0\x80\x81z", false, true},
      {"tags after a letter", "a" + tag_g + cancel_tag, false, true},
      {"cancel tag after an emoji", "\xF0\x9F\x8F\xB4" + cancel_tag, false, true},
      {"tags after an emoji, never closed", "\xF0\x9F\x8F\xB4" + tag_g + tag_g, false, true},
      {"a letter inside the tags", "\xF0\x9F\x8F\xB4" + tag_g + "x" + cancel_tag, false, true},
      {"tags after the black flag's presentation selector", "\xF0\x9F\x8F\xB4\xEF\xB8\x8F" + tag_g + cancel_tag, false,
       true},
      {"not UTF-8", "a\xC3", false, false},
      // what stays in a name
      {"flag of England", "team " + england, true, true},
      {"two flags, then text", england + scotland + " ok", true, true},
      {"family: zero-width joiners", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", true,
       true},
      {"zero-width non-joiner in a Persian word", "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xAE\xD9\x88\xD8\xA7\xD9\x85", true,
       true},
      {"emoji with a skin tone", "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD", true, true},
      {"heart with its presentation selector", "\xE2\x9D\xA4\xEF\xB8\x8F", true, true},
  };
  // The message of the rule's failure, "" when it holds.
  const auto outcome = [](const char* rule, const std::string& text) {
    // Going through a schema rather than calling a predicate tests the rule's name, its verdict
    // and its message together.
    Probe p;
    p.value = text;
    const auto failures = SchemaFor(Member::Value, rule).Check(p, RuleSet::Validation);
    // The empty case is decided first, so front() is reached with at least one failure in the
    // list.
    return failures.empty() ? std::string() : ValidationMessage(failures.front());
  };
  for (const auto& row : rows) {
    // Both rules judge every row, and neither expectation stops the loop, so one run shows all
    // rows that differ. The two messages differ as well: the name rule speaks of control or
    // invisible characters, the free text rule of control characters.
    EXPECT_EQ(outcome("nocontrol", row.text),
              row.name_ok ? "" : "value must not contain control or invisible characters")
        << row.what << ", as a name";
    EXPECT_EQ(outcome("freetext", row.text), row.free_ok ? "" : "value must not contain control characters")
        << row.what << ", as a free text";
  }
}

// An update judges only what it changes: a stored text sent back as it is
// passes whatever it holds; a changed one keeps its rule.
TEST(ValidatorTest, ChangedTextsKeepTheirRulesAndStoredOnesPassUnchanged) {
  // Ends in a right-to-left mark, which the name rule refuses and the free text rule allows.
  const std::string marked = "relay\xE2\x80\x8F";
  // Holds a bell, a control character that even free text refuses, so it can pass below only by
  // being unchanged.
  const std::string bell = "line\a";
  // The third argument is the text the update brings and the last is the stored one. No value
  // means the update leaves the field alone, so the mark in the stored name does not matter.
  EXPECT_NO_THROW(CheckChangedText(TextRule::Name, "name", std::nullopt, marked));
  EXPECT_NO_THROW(CheckChangedText(TextRule::Name, "name", marked, marked));
  // A bad stored text does not block its own repair: the new value is judged alone and holds no
  // mark.
  EXPECT_NO_THROW(CheckChangedText(TextRule::Name, "name", std::string("relay"), marked));
  EXPECT_NO_THROW(CheckChangedText(TextRule::FreeText, "remark", bell, bell));
  // A changed text this time, judged and accepted, because free text may hold a line feed.
  EXPECT_NO_THROW(CheckChangedText(TextRule::FreeText, "remark", std::string("two\nlines"), ""));
  try {
    // Adding one character makes the text a changed one, so the whole of it is judged, including
    // the mark that was already stored.
    CheckChangedText(TextRule::Name, "name", marked + "2", marked);
    // Reached when nothing was thrown; without this line a missing exception would let the test
    // pass unnoticed.
    ADD_FAILURE() << "a changed name with a mark passed";
  } catch (const TextRuleError& e) {
    EXPECT_EQ(e.Code(), 400);
    EXPECT_EQ(e.Type(), errors::ErrorType::Validation);
    EXPECT_EQ(e.Message(), "name must not contain control or invisible characters");
  }
  try {
    // An override reorders the text after it, so free text refuses it although it lets the plain
    // direction marks through.
    CheckChangedText(TextRule::FreeText, "description", std::string("a\xE2\x80\xAE"), "");
    ADD_FAILURE() << "a description with an override passed";
  } catch (const TextRuleError& e) {
    EXPECT_EQ(e.Message(), "description must not contain control characters");
  }

  const std::vector<std::string> stored = {"fast", bell};
  EXPECT_NO_THROW(CheckChangedTexts(TextRule::FreeText, "tags", std::nullopt, stored));
  // Elements are matched by value and not by position: the bell stands second in the stored list
  // and first in the new one, and still passes as unchanged. "new" is not stored, so it has to
  // meet the rule, and does.
  EXPECT_NO_THROW(CheckChangedTexts(TextRule::FreeText, "tags", std::vector<std::string>{bell, "new"}, stored));
  try {
    // The first element is a stored one and passes; the second holds a bell and is new. The
    // message counts in the list sent, so it names tags[1].
    CheckChangedTexts(TextRule::FreeText, "tags", std::vector<std::string>{bell, "ne\aw"}, stored);
    ADD_FAILURE() << "a new tag with a bell passed";
  } catch (const TextRuleError& e) {
    EXPECT_EQ(e.Message(), "tags[1] must not contain control characters");
  }
}

// A record that carries its own rules: ValidateStruct below is handed just the record, and the
// rules belong to its type through GetSchema. Role starts as a value its rule accepts, so a record
// that never sets it does not fail there.
struct SignUp {
  std::string email;
  std::string name;
  std::string role = "user";
  static const Schema<SignUp>& GetSchema() {
    // A function-local static is built on the first call, once even when threads race to it, and
    // lives on until the program ends, so the returned reference stays valid. The order of the
    // Field calls is the order in which failures are listed.
    static const Schema<SignUp> schema = Schema<SignUp>("SignUp")
                                             .Field("email", "Email", &SignUp::email, "", "required,email")
                                             .Field("name", "Name", &SignUp::name, "", "required,min=2")
                                             .Field("role", "Role", &SignUp::role, "", "oneof=admin user");
    return schema;
  }
};

TEST(ValidatorTest, ValidateStructJoinsMessagesInFieldOrder) {
  SignUp s;
  // One character against min=2. The email is left empty, which breaks both of its rules but
  // yields just the "is required" message.
  s.name = "A";
  s.role = "root";
  auto err = ValidateStruct(s);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Type(), errors::ErrorType::Validation);
  EXPECT_EQ(err->Code(), 400);
  // The message stays general; what went wrong in each field is in the details, joined by a
  // semicolon and a space.
  EXPECT_EQ(err->Message(), "Validation failed");
  EXPECT_EQ(err->Details(),
            "email is required; name must be at least 2 characters long; role must be one of [admin user]");

  // Every field now meets its rules, the name with exactly the two characters it needs, and the
  // result is empty rather than an error without details.
  s.email = "a@example.com";
  s.name = "Al";
  s.role = "admin";
  EXPECT_FALSE(ValidateStruct(s).has_value());
}

TEST(ValidatorTest, BindingAndValidationRulesAreSeparate) {
  struct Both {
    std::string title;
  };
  Schema<Both> s("Both");
  // The fourth argument holds the binding rules and the fifth the validation rules.
  s.Field("title", "Title", &Both::title, "required", "min=1,max=3");
  Both b;
  // Seven characters: present, so the binding rule holds, but over the validation limit of three.
  // A check that mixed the two lists would report a failure in the binding pass.
  b.title = "toolong";
  EXPECT_TRUE(s.Check(b, RuleSet::Binding).empty());
  auto v = s.Check(b, RuleSet::Validation);
  ASSERT_EQ(v.size(), 1u);
  // The tag is the bare rule name, without the parameter written after the equals sign.
  EXPECT_EQ(v[0].tag, "max");
}

TEST(ValidatorTest, UnusableRuleListsAreRefusedWhenTheSchemaIsBuilt) {
  // Among the mistakes are an unknown name, a missing or non-numeric parameter, an empty choice
  // list, a trailing comma and a parameter on a rule that takes none. Building the schema must
  // throw, so a typing error in a rule list shows up before any record is judged.
  for (const char* rules : {"requird", "min", "min=abc", "oneof=", "required,", "dive,dive", "email=x"}) {
    SCOPED_TRACE(rules);
    EXPECT_THROW(SchemaFor(Member::Value, rules), std::invalid_argument);
  }
}

TEST(ValidatorTest, EmailAddresses) {
  // A domain of one label and an address literal in brackets both count as valid. In the part
  // before the @, a dot may not come first, last or twice in a row; in the domain, an empty label
  // or one that starts with a hyphen is refused.
  const std::pair<const char*, bool> cases[] = {
      {"user@example.com", true},
      {"first.last+tag@sub.example.co", true},
      {"o'brien@example.ie", true},
      {"user@localhost", true},
      {"\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.\xE5\xB9\xBF\xE5\x91\x8A", true},  // Unicode letters
      {"victim@ex\xC3\xA4mple.com", true},
      {"a@[127.0.0.1]", true},
      {"", false},
      {"plain", false},
      {"@example.com", false},
      {"user@", false},
      {"us er@example.com", false},
      {"user@exa mple.com", false},
      {"user\n@example.com", false},
      {".user@example.com", false},
      {"user.@example.com", false},
      {"us..er@example.com", false},
      {"user@-example.com", false},
      {"user@example..com", false},
      {"a@b@example.com", false},
      {"\xFF@example.com", false},  // not UTF-8
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(IsEmailAddress(text), ok) << text;
  }
}

TEST(ValidatorTest, URLsURIsAndUUIDs) {
  EXPECT_TRUE(IsURL("https://example.com/a?b=c"));
  EXPECT_TRUE(IsURL("http://user@host:8080"));
  // No host is needed when the scheme is followed directly by other content; with "//", as the
  // refusals below show, the host may not be empty, not even when a port follows.
  EXPECT_TRUE(IsURL("mailto:a@example.com"));
  EXPECT_FALSE(IsURL("example.com"));
  EXPECT_FALSE(IsURL("https://"));
  EXPECT_FALSE(IsURL("https://:80/x"));
  EXPECT_FALSE(IsURL("ht tp://example.com"));
  // A scheme has to begin with a letter.
  EXPECT_FALSE(IsURL("1http://example.com"));

  // Wider than IsURL: a path from the root passes without a scheme, whereas a relative path does
  // not.
  EXPECT_TRUE(IsURI("/callback?x=1"));
  EXPECT_TRUE(IsURI("urn:isbn:0451450523"));
  EXPECT_FALSE(IsURI("relative/path"));
  EXPECT_FALSE(IsURI("/has space"));

  // Hex digits of either case in groups of 8-4-4-4-12. The refusals drop the hyphens, put a g in
  // the last place and add a thirteenth digit to the last group.
  EXPECT_TRUE(IsUUID("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(IsUUID("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_FALSE(IsUUID("123e4567e89b12d3a456426614174000"));
  EXPECT_FALSE(IsUUID("123e4567-e89b-12d3-a456-42661417400g"));
  EXPECT_FALSE(IsUUID("123e4567-e89b-12d3-a456-4266141740000"));
}

TEST(ValidatorTest, CharacterCountCountsCodePoints) {
  EXPECT_EQ(CharacterCount(""), 0u);
  EXPECT_EQ(CharacterCount("abc"), 3u);
  // Five bytes but three characters, as each accented letter takes two bytes.
  EXPECT_EQ(CharacterCount("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(CharacterCount("\xF0\x9F\x98\x80"), 1u);  // one emoji, four bytes
  // Split so that b is not read as another hex digit of \xFE. The count is a, two invalid bytes
  // and b, which makes four.
  EXPECT_EQ(CharacterCount("a\xFF\xFE"
                           "b"),
            4u);                              // each invalid byte counts once
  // These two bytes begin a three-byte sequence whose end is missing, so they count as two invalid
  // bytes and not as one character.
  EXPECT_EQ(CharacterCount("\xE6\x97"), 2u);  // a cut sequence too
}

}  // namespace
}  // namespace tavok::shared::utils
