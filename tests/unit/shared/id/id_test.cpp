/*
 * Checks random ids and the "prefix_shortid" form built on them. Generate draws characters from
 * kAlphabet, the New...ID functions put a prefix and an underscore in front, and the parsing
 * functions split an id at its first underscore and compare the prefix. That first-underscore rule
 * decides how prefixes that contain an underscore behave.
 */
#include "internal/shared/id/id.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <string>

#include "internal/shared/errors/app_error.hpp"
#include "tests/support/errors.hpp"

namespace tavok::shared::id {
namespace {

using ::tavok::testing::ErrorText;

// An empty string passes as well, so callers check the length separately.
bool AllInAlphabet(std::string_view s) { return s.find_first_not_of(kAlphabet) == std::string_view::npos; }

TEST(ID, GenerateLengths) {
  struct Case {
    int length;
    std::size_t want;
  };
  // Zero and negative lengths fall back to 12 characters; from 1 upwards the length is taken as
  // asked.
  const Case cases[] = {{0, 12}, {-5, 12}, {1, 1}, {12, 12}, {13, 13}, {300, 300}};
  for (const auto& c : cases) {
    const std::string s = Generate(c.length);
    EXPECT_EQ(s.size(), c.want) << "length " << c.length;
    EXPECT_TRUE(AllInAlphabet(s)) << s;
    EXPECT_EQ(MustGenerate(c.length).size(), c.want) << "length " << c.length;
  }
}

TEST(ID, CharactersAreDrawnWithoutBias) {
  // A plain byte % 62 would make the first 8 characters 25% more frequent
  // than the others (5/256 against 4/256).
  std::array<int, 62> counts{};
  constexpr int kPerChar = 2000;
  // 124000 draws, so a fair generator gives each character about 2000.
  const std::string s = Generate(62 * kPerChar);
  // find gives the character's position, which must be below 62 to index counts; this holds for
  // characters of the alphabet.
  for (char c : s) ++counts[kAlphabet.find(c)];
  double first = 0;
  double rest = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_GT(counts[i], 0) << "never drew " << kAlphabet[i];
    (i < 8 ? first : rest) += counts[i];
  }
  // Compares the average count per character in the two groups. Fair drawing gives about 1 and the
  // biased form 1.25. With this many draws the 8% margin is about nine standard deviations, so
  // chance should not fail the test.
  const double ratio = (first / 8) / (rest / 54);
  EXPECT_GT(ratio, 0.92);
  EXPECT_LT(ratio, 1.08);
}

TEST(ID, ConstructorsUseTheirPrefixes) {
  struct Case {
    std::function<std::string()> make;
    std::string prefix;
  };
  const Case cases[] = {
      {NewUserID, "usr"},
      {NewPlanID, "plan"},
      {NewPlanPricingID, "price"},
      {NewSubscriptionID, "sub"},
      {NewSubscriptionTokenID, "stoken"},
      {NewNodeID, "node"},
      {NewForwardAgentID, "fa"},
      {NewForwardRuleID, "fr"},
      {NewResourceGroupID, "rg"},
      {NewTelegramBindingID, "tg_bind"},
      {NewAdminTelegramBindingID, "atg_bind"},
      {NewSettingID, "setting"},
      {NewSubscriptionUsageStatsID, "usagestat"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    const std::string id = c.make();
    // Prefix, underscore and 12 characters: 16 for "usr". It is an ASSERT because the substr calls
    // below throw on an id shorter than its prefix.
    ASSERT_EQ(id.size(), c.prefix.size() + 1 + 12) << id;
    EXPECT_EQ(id.substr(0, c.prefix.size() + 1), c.prefix + "_") << id;
    EXPECT_TRUE(AllInAlphabet(id.substr(c.prefix.size() + 1))) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  EXPECT_EQ(GenerateWithPrefix("x", 3).size(), 5u);
  EXPECT_EQ(NewSID("abc").substr(0, 4), "abc_");
}

TEST(ID, ParsingSplitsAtTheFirstUnderscore) {
  const std::string tg = NewTelegramBindingID();
  const PrefixedID parsed = ParsePrefixedID(tg);
  EXPECT_EQ(parsed.prefix, "tg");
  // Position 3 is just past "tg_", so the rest of the two-part prefix ends up in the short id.
  EXPECT_EQ(parsed.short_id, tg.substr(3));
  EXPECT_EQ(parsed.short_id.substr(0, 5), "bind_");

  // An empty prefix is allowed as long as the underscore is there; without an underscore parsing
  // throws.
  const PrefixedID empty_prefix = ParsePrefixedID("_abc");
  EXPECT_EQ(empty_prefix.prefix, "");
  EXPECT_EQ(empty_prefix.short_id, "abc");

  EXPECT_EQ(ErrorText([] { ParsePrefixedID("usrABC123"); }), "invalid prefixed ID format: usrABC123");
  EXPECT_THROW(ParsePrefixedID(""), errors::Error);

  EXPECT_EQ(FormatWithPrefix("usr", "ABC"), "usr_ABC");
  // An empty short id gives an empty result, not a bare "usr_".
  EXPECT_EQ(FormatWithPrefix("usr", ""), "");
}

TEST(ID, PrefixChecks) {
  // A missing underscore and a wrong prefix give different errors, and the format is checked
  // first.
  EXPECT_EQ(ErrorText([] { ValidatePrefix("node_ABCDEF123456", "fa"); }), "invalid prefix: expected fa, got node");
  EXPECT_EQ(ErrorText([] { ValidatePrefix("nodeABC", "node"); }), "invalid prefixed ID format: nodeABC");
  EXPECT_NO_THROW(ValidatePrefix("node_ABCDEF123456", "node"));
  // "tg_bind" ids parse as prefix "tg", so they pass a check against "tg".
  EXPECT_EQ(ErrorText([] { ValidatePrefix("tg_bind_X", "tg_bind"); }), "invalid prefix: expected tg_bind, got tg");

  // Later underscores belong to the short id.
  EXPECT_EQ(ExtractShortID("plan_A_b", "plan"), "A_b");
  EXPECT_EQ(ParseSubscriptionID("sub_Abc123"), "Abc123");
  EXPECT_EQ(ErrorText([] { ParseSubscriptionID("usr_Abc123"); }), "invalid prefix: expected sub, got usr");
  EXPECT_THROW(ParseSubscriptionID("Abc123"), errors::Error);
}

}  // namespace
}  // namespace tavok::shared::id
