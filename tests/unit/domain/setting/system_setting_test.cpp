/*
 * Tests a setting that keeps its value as text beside a declared type. Reads convert the text to
 * whatever the caller asks for and do not look at the declared type, while writes must match it. A
 * successful write stores the new text, raises the version and records who wrote it and when; a
 * refused one leaves the setting as it was. Where times are compared, a manual clock has to exist
 * before the setting is created or written.
 */
#include "internal/domain/setting/system_setting.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::domain::setting {
namespace {

using namespace std::chrono_literals;

// Must equal what ErrorText returns for a call that does not throw, or the EXPECT_NE checks below
// would pass without any failure having happened.
constexpr const char* kNoError = "<no error>";

// Starts at version 1 with 0 as the last writer, the values the write tests compare against. The
// type word is not checked here, so even "float" can be loaded.
SystemSetting Stored(const std::string& type, const std::string& value) {
  return ReconstructSystemSetting(7, "setting_abcdefghijkl", "general", "k", value, ValueType(type), "", 0, 1, {}, {});
}

TEST(SystemSetting, NewChecksInOrder) {
  struct Case {
    const char* category;
    const char* key;
    const char* type;
    const char* want;
  };
  // The first two rows also carry an invalid type, which shows that category and key are checked
  // before it.
  const Case cases[] = {
      {"", "", "boolean", "category is required"},
      {"telegram", "", "boolean", "key is required"},
      {"telegram", "enabled", "boolean", "invalid value type: boolean"},
      {"telegram", "enabled", "", "invalid value type: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::ErrorText([&] { (void)NewSystemSetting(c.category, c.key, ValueType(c.type), ""); }), c.want)
        << c.category << "/" << c.key << "/" << c.type;
  }
}

TEST(SystemSetting, NewStartsEmptyAtVersionOne) {
  const auto start = ::tavok::shared::utils::ParseRFC3339("2024-05-01T08:09:10.123456789Z");
  testing::ManualClock clock(start);
  const SystemSetting s = NewSystemSetting("telegram", "retries", ValueType::Int(), "how often");
  EXPECT_EQ(s.ID(), 0u);
  EXPECT_EQ(s.SID().rfind("setting_", 0), 0u);
  // The prefix is followed by twelve characters.
  EXPECT_EQ(s.SID().size(), std::string("setting_").size() + 12);
  EXPECT_EQ(s.Version(), 1);
  EXPECT_FALSE(s.HasValue());
  // A setting without a value reads as 0 or false; it does not fail to parse.
  EXPECT_EQ(s.GetIntValue(), 0);
  EXPECT_FALSE(s.GetBoolValue());
  // Stamped at the store's precision, so a read-back compares equal.
  EXPECT_EQ(s.CreatedAt(), ::tavok::shared::utils::ParseRFC3339("2024-05-01T08:09:10.123456Z"));
  EXPECT_EQ(s.UpdatedAt(), s.CreatedAt());
}

// The declared types here deliberately disagree with the getters that are called.
TEST(SystemSetting, TypedReadsIgnoreTheValueType) {
  EXPECT_EQ(Stored("string", "-5").GetIntValue(), -5);
  EXPECT_EQ(Stored("json", "+42").GetIntValue(), 42);
  EXPECT_TRUE(Stored("int", "True").GetBoolValue());
  EXPECT_FALSE(Stored("string", "F").GetBoolValue());

  // The whole text must be a number: trailing letters, a fraction and a leading space are refused,
  // and so is a value too large for 64 bits.
  for (const char* bad : {"12ab", "3.5", " 5", "99999999999999999999"}) {
    EXPECT_NE(testing::ErrorText([&] { (void)Stored("int", bad).GetIntValue(); }), kNoError) << bad;
  }
  // The expected wording is that of Go's strconv package, which does not accept "yes" as a
  // boolean.
  EXPECT_EQ(testing::ErrorText([] { (void)Stored("bool", "yes").GetBoolValue(); }),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");

  nlohmann::json target = "untouched";
  // With no stored text the target is not written, so the caller's default survives.
  Stored("json", "").GetJSONValue(target);
  EXPECT_EQ(target, "untouched");
  Stored("json", R"({"a":[1,2]})").GetJSONValue(target);
  EXPECT_EQ(target, nlohmann::json::parse(R"({"a":[1,2]})"));
  EXPECT_NE(testing::ErrorText([&] { Stored("json", "{broken").GetJSONValue(target); }), kNoError);
}

TEST(SystemSetting, WritesAcceptOnlyTheirOwnType) {
  struct Case {
    const char* type;
    std::function<void(SystemSetting&)> write;
    const char* want;
  };
  const Case cases[] = {
      {"int", [](SystemSetting& s) { s.SetBoolValue(true, 9); }, "value type mismatch: expected int, got bool"},
      {"bool", [](SystemSetting& s) { s.SetStringValue("x", 9); }, "value type mismatch: expected bool, got string"},
      {"string", [](SystemSetting& s) { s.SetIntValue(1, 9); }, "value type mismatch: expected string, got int"},
      {"int", [](SystemSetting& s) { s.SetJSONValue(nlohmann::json::array(), 9); },
       "value type mismatch: expected int, got json"},
      // A stored type outside the four accepts no write at all.
      {"float", [](SystemSetting& s) { s.SetStringValue("x", 9); }, "value type mismatch: expected float, got string"},
  };
  // Each setting begins with "old", version 1 and writer 0, so a write that changed anything
  // before the type check would show.
  for (const Case& c : cases) {
    SystemSetting s = Stored(c.type, "old");
    EXPECT_EQ(testing::ErrorText([&] { c.write(s); }), c.want) << c.type;
    EXPECT_EQ(s.Value(), "old");
    EXPECT_EQ(s.Version(), 1);
    EXPECT_EQ(s.UpdatedBy(), 0u);
  }
}

TEST(SystemSetting, SuccessfulWritesStoreTextAndRaiseTheVersion) {
  testing::ManualClock clock(::tavok::shared::utils::ParseRFC3339("2024-05-01T00:00:00Z"));
  struct Case {
    const char* type;
    std::function<void(SystemSetting&)> write;
    const char* stored;
  };
  // The smallest 64-bit integer is written as a subtraction because C++ has no negative literals,
  // and 9223372036854775808 alone does not fit the signed type.
  const Case cases[] = {
      {"string", [](SystemSetting& s) { s.SetStringValue("hello", 9); }, "hello"},
      {"int", [](SystemSetting& s) { s.SetIntValue(-9223372036854775807 - 1, 9); }, "-9223372036854775808"},
      {"bool", [](SystemSetting& s) { s.SetBoolValue(false, 9); }, "false"},
      {"json",
       [](SystemSetting& s) {
         s.SetJSONValue(nlohmann::json::array({1, 2}), 9);
       },
       "[1,2]"},
  };
  for (const Case& c : cases) {
    SystemSetting s = Stored(c.type, "");
    // Advancing before each write gives every row its own expected stamp.
    clock.Advance(1s);
    c.write(s);
    EXPECT_EQ(s.Value(), c.stored) << c.type;
    // One write takes the version from 1 to 2.
    EXPECT_EQ(s.Version(), 2) << c.type;
    EXPECT_EQ(s.UpdatedBy(), 9u) << c.type;
    EXPECT_EQ(s.UpdatedAt(), clock.Now()) << c.type;
  }
}

TEST(SystemSetting, UnencodableJSONLeavesTheSettingAlone) {
  SystemSetting s = Stored("json", "[1]");
  // The bytes ff fe are not valid UTF-8, so the JSON library throws when it turns the string into
  // text.
  const std::string error = testing::ErrorText([&] { s.SetJSONValue(nlohmann::json("\xff\xfe"), 9); });
  // Just the prefix is compared, since the rest of the message comes from the library.
  EXPECT_EQ(error.rfind("failed to marshal JSON value: ", 0), 0u) << error;
  // The encoding has to succeed before anything is assigned, or the old value would be lost here.
  EXPECT_EQ(s.Value(), "[1]");
  EXPECT_EQ(s.Version(), 1);
}

}  // namespace
}  // namespace tavok::domain::setting
