// The nesting limit on JSON from outside: counted without building a value,
// strings and their escapes skipped, and applied by the request binding;
// and where such a text ends.

#include "internal/shared/utils/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/validator.hpp"

namespace tavok::shared::utils {
namespace {

// Puts `inner` inside `depth` arrays, so Nested(2) gives [[1]]. The default inner value is a
// scalar and adds no level, which makes the depth of the text exactly `depth`.
std::string Nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JSONDepthTest, CountsOnlyTheBracketsOutsideStrings) {
  struct Case {
    std::string name;
    std::string text;
    // The deepest level still allowed. The first text opens an object and then an array, two
    // levels, so it is deeper than 1 but not deeper than 2.
    std::size_t max;
    bool deeper;
  };
  const std::vector<Case> cases = {
      {"flat", R"({"a":1,"b":[1,2,3]})", 1, true},
      {"flat within two", R"({"a":1,"b":[1,2,3]})", 2, false},
      {"siblings do not add up", R"([[1],[2],[3],{"x":{}}])", 3, false},
      {"at the limit", Nested(64), 64, false},
      {"one past the limit", Nested(65), 64, true},
      {"objects count too", std::string(65, '{'), 64, true},
      {"brackets in a string", R"(["[[[[[[[[[[[[[[[[[["])", 2, false},
      {"escaped quote keeps the string open", R"(["\"[[[[[[[["])", 2, false},
      {"escaped backslash ends before the quote", R"(["\\",[[[]]]])", 3, true},
      {"unicode escape", R"(["\u005b[[[[[["])", 2, false},
      {"stray closers do not go below zero", "]]]]" + Nested(3), 2, true},
      {"malformed but shallow", "[[[", 3, false},
      {"a megabyte of openers", std::string(1 << 20, '['), 64, true},
  };
  for (const auto& c : cases) EXPECT_EQ(NestsDeeperThan(c.text, c.max), c.deeper) << c.name;
}

TEST(JSONDepthTest, UntrustedTextTooDeepIsNoValue) {
  EXPECT_TRUE(ParseUntrustedJSON(Nested(65)).is_discarded());
  // This one is shallow but unfinished, so it is the parse that discards it and not the limit. A
  // caller sees the same discarded value in both cases.
  EXPECT_TRUE(ParseUntrustedJSON("{").is_discarded());
  // The string at the core gives the walk below something to recognise, proving that the whole
  // value was built at the limit and not just accepted.
  const nlohmann::json at_limit = ParseUntrustedJSON(Nested(64, "\"x\""));
  ASSERT_FALSE(at_limit.is_discarded());
  const nlohmann::json* v = &at_limit;
  // Each step enters the first element of one array, so 64 steps peel off all 64. The assertion
  // above has to come first, because indexing a discarded value is not a valid walk.
  for (int i = 0; i < 64; ++i) v = &(*v)[0];
  EXPECT_EQ(*v, "x");
}

// One value and nothing after it but blanks: the parser's lexer would stop
// at a NUL byte and never read what follows it.
TEST(UntrustedJSONTest, NothingButBlanksFollowsTheValue) {
  // Built by count because a string made from the literal "\0" would end at the NUL and come out
  // empty.
  const std::string nul(1, '\0');
  const std::string value = R"({"email":"a@example.com","password":"Secret123"})";
  struct Case {
    const char* name;
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {"the value alone", value, true},
      {"blanks after it", value + " \t\r\n", true},
      {"a NUL after it", value + nul, false},
      {"a NUL, then more text", value + nul + "{{{{ not json at all", false},
      {"a NUL, then nesting past the limit", value + nul + std::string(65, '{'), false},
      {"blanks, then a NUL", value + " " + nul, false},
      {"a NUL first", nul + value, false},
      {"text after it", value + " garbage", false},
      {"a second value", value + "{}", false},
  };
  // A text is taken when its result is not discarded, hence the negation before comparing with
  // `taken`.
  for (const Case& c : cases) EXPECT_EQ(!ParseUntrustedJSON(c.text).is_discarded(), c.taken) << c.name;
}

// The field is raw JSON, so the schema puts no shape of its own on the nested arrays and the depth
// alone decides the outcome.
struct Body {
  nlohmann::json value;
  static const Schema<Body>& GetSchema() {
    // A function-local static is built once, on first use, and lives on, so the returned reference
    // stays valid between calls.
    static const Schema<Body> schema = Schema<Body>("Body").Field("value", "Value", &Body::value);
    return schema;
  }
};

TEST(JSONDepthTest, BindingRefusesDeepBodiesAsMalformed) {
  Body b;
  // The enclosing object is a level too: 63 arrays make 64 and pass, while the 64 below make 65
  // and are refused. Success is the empty optional, a refusal carries its text.
  EXPECT_EQ(DecodeJSON(R"({"value":)" + Nested(63) + "}", b), std::nullopt);
  const auto refused = DecodeJSON(R"({"value":)" + Nested(64) + "}", b);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "JSON nests deeper than 64 levels");
  // None of these brackets is closed, yet the answer names the depth: the limit is reported ahead
  // of the syntax error.
  EXPECT_EQ(DecodeJSON(std::string(1 << 20, '['), b), "JSON nests deeper than 64 levels");
}

}  // namespace
}  // namespace tavok::shared::utils
