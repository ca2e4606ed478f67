/*
 * Pins how setting values are masked, shown, typed and written, by running small tables of stored
 * text and JSON through the functions and comparing the results. A setting is built straight from
 * its stored text, so a case can hold text that a write would have refused. Reading is lenient:
 * text that does not parse as its type comes back as the text itself. Writing is strict: a value
 * that does not fit raises an error and leaves the setting untouched. The two halves meet in the
 * type name, which decides both directions.
 */
#include "internal/application/setting/usecases/setting_values.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/domain/setting/errors.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::setting {
namespace {

using domain::setting::ReconstructSystemSetting;
using domain::setting::SystemSetting;
using domain::setting::ValueType;
using nlohmann::json;

// Builds a setting as if loaded from storage, at version 1, so the refusal test can tell an
// untouched setting by its version.
SystemSetting Stored(const std::string& key, const std::string& type, const std::string& value) {
  return ReconstructSystemSetting(1, "setting_x", "general", key, value, ValueType(type), "", 0, 1, {}, {});
}

TEST(SettingValues, MaskShowsNothingOfTheSecret) {
  EXPECT_EQ(MaskValue(""), "");
  EXPECT_EQ(MaskValue("a"), "***");
  // Six bytes is the longest value that gets the short mask; from seven on, the mask has two
  // halves. Neither form carries a byte of the value.
  EXPECT_EQ(MaskValue("123456"), "***");
  EXPECT_EQ(MaskValue("1234567"), "***...***");
  // Bytes, not characters: two 3-byte characters are 6 bytes, three are 9.
  EXPECT_EQ(MaskValue("\u4e2d\u6587"), "***");
  EXPECT_EQ(MaskValue("\u4e2d\u6587\u5b57"), "***...***");
}

TEST(SettingValues, ShownValueReadsThroughTheType) {
  struct Case {
    const char* key;
    const char* type;
    const char* stored;
    json want;
  };
  // Empty text reads as the type's zero value: 0, false or null. An empty sensitive value stays
  // empty rather than masked, so a reader can tell that nothing is set.
  const Case cases[] = {
      {"retries", "int", "", 0},
      {"retries", "int", "-12", -12},
      {"retries", "int", "twelve", "twelve"},
      {"enabled", "bool", "", false},
      {"enabled", "bool", "T", true},
      {"enabled", "bool", "yes", "yes"},
      {"list", "json", "", nullptr},
      {"list", "json", "[1,2]", json::array({1, 2})},
      {"list", "json", "[1,", "[1,"},
      {"name", "string", "42", "42"},
      {"name", "float", "1.5", "1.5"},
      // A sensitive key shows its mask whatever the type.
      {"password", "int", "12345678", "***...***"},
      {"bot_token", "string", "123456", "***"},
      {"api_key", "json", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ShownValue(Stored(c.key, c.type, c.stored)), c.want) << c.key << "=" << c.stored;
}

TEST(SettingValues, InferValueType) {
  EXPECT_EQ(InferValueType("x").Text(), "string");
  EXPECT_EQ(InferValueType(3).Text(), "int");
  // A fraction is still inferred as int, yet writing 3.7 into an int setting is refused below, so
  // an inferred type does not promise that the write succeeds.
  EXPECT_EQ(InferValueType(3.7).Text(), "int");
  EXPECT_EQ(InferValueType(false).Text(), "bool");
  EXPECT_EQ(InferValueType(json::object()).Text(), "json");
  EXPECT_EQ(InferValueType(json::array()).Text(), "json");
  EXPECT_EQ(InferValueType(nullptr).Text(), "json");
}

TEST(SettingValues, SetValueByTypeStoresWhatFits) {
  struct Case {
    const char* type;
    json value;
    const char* stored;
  };
  // The parser holds 3.0 and 1e3 as floating-point numbers; they are accepted because they are
  // whole, and stored as "3" and "1000". 9223372036854775807 is the largest signed 64-bit integer.
  const Case cases[] = {
      {"int", 42, "42"},
      {"int", -7, "-7"},
      {"int", json::parse("3.0"), "3"},
      {"int", json::parse("1e3"), "1000"},
      {"int", json::parse("9223372036854775807"), "9223372036854775807"},
      {"bool", true, "true"},
      {"string", "", ""},
      {"json", nullptr, "null"},
      {"json", json::parse(R"({"a":"b"})"), R"({"a":"b"})"},
  };
  for (const Case& c : cases) {
    SystemSetting s = Stored("k", c.type, "");
    SetValueByType(s, c.value, 5);
    EXPECT_EQ(s.Value(), c.stored) << c.type << " " << c.value.dump();
    EXPECT_EQ(s.UpdatedBy(), 5u);
  }
}

TEST(SettingValues, SetValueByTypeRefusesWhatDoesNot) {
  struct Case {
    const char* type;
    json value;
    const char* want;
  };
  // 9223372036854775808 is one past the signed 64-bit range and 1e19 is far past it. Text that
  // looks like a number or a boolean is not converted.
  const Case cases[] = {
      {"int", 3.7, "expected int value for key k: invalid value type"},
      {"int", -0.5, "expected int value for key k: invalid value type"},
      {"int", json::parse("9223372036854775808"), "expected int value for key k: invalid value type"},
      {"int", json::parse("1e19"), "expected int value for key k: invalid value type"},
      {"int", "12", "expected int value for key k: invalid value type"},
      {"bool", "true", "expected bool value for key k: invalid value type"},
      {"bool", 1, "expected bool value for key k: invalid value type"},
      {"string", 1, "expected string value for key k: invalid value type"},
      {"string", nullptr, "expected string value for key k: invalid value type"},
  };
  for (const Case& c : cases) {
    SystemSetting s = Stored("k", c.type, "old");
    try {
      SetValueByType(s, c.value, 5);
      ADD_FAILURE() << c.type << " took " << c.value.dump();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.type << " " << c.value.dump();
      // std::current_exception() yields the error only while the handler runs, so the typed lookup
      // has to stay inside the catch block.
      EXPECT_TRUE(
          shared::errors::FindError<domain::setting::InvalidValueTypeError>(std::current_exception()).has_value());
    }
    EXPECT_EQ(s.Value(), "old");
    EXPECT_EQ(s.Version(), 1);
  }

  // An unknown type can be loaded and shown but not written, and its error is kept apart from the
  // wrong-value error that callers look up by type.
  SystemSetting odd = Stored("k", "float", "1.5");
  try {
    SetValueByType(odd, 2, 5);
    ADD_FAILURE() << "wrote into an unknown type";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "unsupported value type: float");
    EXPECT_FALSE(
        shared::errors::FindError<domain::setting::InvalidValueTypeError>(std::current_exception()).has_value());
  }
}

}  // namespace
}  // namespace tavok::application::setting
