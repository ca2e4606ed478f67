/*
 * Pins down how an email address is parsed, compared and turned to and from JSON. Inputs go
 * through NewEmail, which trims and lowercases what it accepts and throws on the rest;
 * EmailRefusal turns that throw into a string so that a table can hold accepted and refused inputs
 * side by side. The JSON tests show that reading ends in the same normalised form and that writing
 * gives a plain JSON string.
 */
#include "internal/domain/user/valueobjects/email.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavok::domain::user::valueobjects {
namespace {

// The text NewEmail throws, or "" when it accepts.
std::string EmailRefusal(const std::string& input) {
  try {
    (void)NewEmail(input);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The input goes into the message untouched, so a case must pass the same bytes here as it gives
// to NewEmail.
std::string FormatError(const std::string& input) {
  return "invalid email format: " + input + " (only ASCII characters allowed: a-z, 0-9, . _ % + -)";
}

TEST(Email, NormalisesCaseAndBlanks) {
  const Email e = NewEmail("  John.Doe@Example.COM \t");
  EXPECT_EQ(e.String(), "john.doe@example.com");
  EXPECT_EQ(e.LocalPart(), "john.doe");
  EXPECT_EQ(e.Domain(), "example.com");
}

TEST(Email, AcceptsAndRefuses) {
  // 243 letters plus the 12 bytes of "@example.com" make 255. One more letter leaves the address
  // well formed, so only its length can refuse it.
  const std::string at_limit = std::string(243, 'a') + "@example.com";  // 255 bytes
  const std::string over_limit = "a" + at_limit;                        // 256 bytes
  ASSERT_EQ(at_limit.size(), 255u);

  struct Case {
    std::string input;
    std::string refusal;  // "" when accepted
  };
  // Blank input must get the "empty" message rather than the format one, which fixes the order of
  // the checks. An underscore passes before the at sign but not after it, and the last label needs
  // at least two letters, so "c" and "c0m" both fail.
  const Case cases[] = {
      {"a_b%c+d-e.f@sub.example-mail.co", ""},
      {"x@y.io", ""},
      {"x@y.co.uk", ""},
      {at_limit, ""},
      {"", "email cannot be empty"},
      {" \t\n ", "email cannot be empty"},
      {over_limit, "email cannot exceed 255 characters"},
      // The message quotes the input as given, blanks and capitals included.
      {"jöhn@example.com", FormatError("jöhn@example.com")},
      {"  JÖHN@Example.com ", FormatError("  JÖHN@Example.com ")},
      {"john@example", FormatError("john@example")},
      {"john@example.c", FormatError("john@example.c")},
      {"john@example.c0m", FormatError("john@example.c0m")},
      {"john@.com", FormatError("john@.com")},
      {"@example.com", FormatError("@example.com")},
      {"john@@example.com", FormatError("john@@example.com")},
      {"john doe@example.com", FormatError("john doe@example.com")},
      {"john@exa_mple.com", FormatError("john@exa_mple.com")},
      {"john@example.com.", FormatError("john@example.com.")},
  };
  for (const Case& c : cases) EXPECT_EQ(EmailRefusal(c.input), c.refusal) << "input: " << c.input;
}

// The whole domain is compared, not its ending: mail.gmail.com counts as business although
// gmail.com does not.
TEST(Email, BusinessDomains) {
  const struct {
    const char* address;
    bool business;
  } cases[] = {
      {"a@gmail.com", false}, {"a@outlook.com", false}, {"a@qq.com", false},       {"a@163.com", false},
      {"a@126.com", false},   {"a@sina.com", false},    {"a@acme-corp.com", true}, {"a@mail.gmail.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NewEmail(c.address).IsBusinessEmail(), c.business) << c.address;
}

TEST(Email, EqualityWithAbsentValues) {
  // The first two differ only in case and are equal because NewEmail has already lowercased them.
  const std::optional<Email> a = NewEmail("A@example.com");
  const std::optional<Email> b = NewEmail("a@example.com");
  const std::optional<Email> c = NewEmail("b@example.com");
  EXPECT_TRUE(Equals(a, b));
  EXPECT_FALSE(Equals(a, c));
  EXPECT_TRUE(Equals(std::nullopt, std::nullopt));
  EXPECT_FALSE(Equals(a, std::nullopt));
  EXPECT_FALSE(Equals(std::nullopt, a));
}

TEST(Email, JSONForm) {
  // The blank sits inside the quotes, so trimming has to come after the quotes are taken off. Text
  // without quotes is read as well.
  EXPECT_EQ(EmailFromJSON("\" Ann@Example.com\"").String(), "ann@example.com");
  EXPECT_EQ(EmailFromJSON("ann@example.com").String(), "ann@example.com");
  // Escapes are not decoded: "\u0040" is not an at sign here.
  EXPECT_THROW((void)EmailFromJSON(R"("ann\u0040example.com")"), std::exception);
  EXPECT_EQ(nlohmann::json(NewEmail("ann@example.com")).dump(), R"("ann@example.com")");
}

}  // namespace
}  // namespace tavok::domain::user::valueobjects
