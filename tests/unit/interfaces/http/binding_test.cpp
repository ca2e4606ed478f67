#include "internal/interfaces/http/binding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_fixtures.hpp"

namespace tavok::interfaces::http {
namespace {

using shared::utils::Schema;

struct RegisterRequest {
  std::string email;
  std::string name;
  std::string password;
  static const Schema<RegisterRequest>& GetSchema() {
    static const Schema<RegisterRequest> schema =
        Schema<RegisterRequest>("RegisterRequest")
            .Field("email", "Email", &RegisterRequest::email, "required,email")
            .Field("name", "Name", &RegisterRequest::name, "required,min=2,max=100")
            .Field("password", "Password", &RegisterRequest::password, "required,min=8");
    return schema;
  }
};

struct Pricing {
  std::string cycle;
  unsigned long long price = 0;
  static const Schema<Pricing>& GetSchema() {
    static const Schema<Pricing> schema =
        Schema<Pricing>("Pricing")
            .Field("billing_cycle", "BillingCycle", &Pricing::cycle, "required,oneof=monthly yearly")
            .Field("price", "Price", &Pricing::price, "gt=0");
    return schema;
  }
};

struct PlanRequest {
  std::string name;
  int count = 0;
  std::int64_t limit = 0;
  std::optional<bool> is_public;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::vector<Pricing> pricings;
  nlohmann::json metadata;
  static const Schema<PlanRequest>& GetSchema() {
    static const Schema<PlanRequest> schema =
        Schema<PlanRequest>("PlanRequest")
            .Field("name", "Name", &PlanRequest::name)
            .Field("count", "Count", &PlanRequest::count)
            .Field("limit", "Limit", &PlanRequest::limit)
            .Field("is_public", "IsPublic", &PlanRequest::is_public)
            .Field("description", "Description", &PlanRequest::description, "omitempty,max=5")
            .Field("tags", "Tags", &PlanRequest::tags)
            .Field("pricings", "Pricings", &PlanRequest::pricings, "required,min=1,dive")
            .Field("metadata", "Metadata", &PlanRequest::metadata);
    return schema;
  }
};

constexpr const char* kPricing = R"("pricings":[{"billing_cycle":"monthly","price":100}])";

struct BindCase {
  const char* name;
  std::string body;
  std::optional<std::string> error;
};

TEST(BindingTest, RegisterRequestTexts) {
  const BindCase cases[] = {
      {"valid", R"({"email":"a@example.com","name":"Al","password":"12345678"})", std::nullopt},
      {"broken rules, one line each in field order", R"({"email":"bad","name":"A","password":"12345678"})",
       "Key: 'RegisterRequest.Email' Error:Field validation for 'Email' failed on the 'email' tag\n"
       "Key: 'RegisterRequest.Name' Error:Field validation for 'Name' failed on the 'min' tag"},
      {"empty object", "{}",
       "Key: 'RegisterRequest.Email' Error:Field validation for 'Email' failed on the 'required' tag\n"
       "Key: 'RegisterRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag\n"
       "Key: 'RegisterRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag"},
      {"null body is an empty record", "null",
       "Key: 'RegisterRequest.Email' Error:Field validation for 'Email' failed on the 'required' tag\n"
       "Key: 'RegisterRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag\n"
       "Key: 'RegisterRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag"},
      {"empty body", "", "EOF"},
      {"blank body", " \r\n", "EOF"},
      {"cut body", R"({"email":)", "unexpected EOF"},
      {"bad literal", R"({"email":x})", "invalid character 'x' at offset 9"},
      {"trailing data", R"({} x)", "invalid character 'x' at offset 3"},
      // The parser's own lexer would stop at a NUL byte; the body goes on.
      {"a NUL after the value",
       std::string(R"({"email":"a@example.com","name":"Al","password":"12345678"})") + '\0' + "{{{{ not json at all",
       "invalid character '\\x00' at offset 59"},
      {"a NUL after blanks", std::string("{} \r\n") + '\0', "invalid character '\\x00' at offset 5"},
      {"a NUL in place of the value", std::string(" ") + '\0' + "{}", "invalid character '\\x00' at offset 1"},
      {"a NUL inside the value", std::string(R"({"email":)") + '\0' + "}", "invalid character '\\x00' at offset 9"},
      {"blanks after the value", "{} \t\r\n",
       "Key: 'RegisterRequest.Email' Error:Field validation for 'Email' failed on the 'required' tag\n"
       "Key: 'RegisterRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag\n"
       "Key: 'RegisterRequest.Password' Error:Field validation for 'Password' failed on the 'required' tag"},
      {"number beyond a double, even in a key the record does not read",
       R"({"email":"a@example.com","name":"Al","password":"12345678","x":1e400})", "number 1e400 out of range"},
      {"negative number beyond a double", R"({"email":-1e400})", "number -1e400 out of range"},
      {"not an object", "[1]", "json: cannot unmarshal array into Go value of type RegisterRequest"},
      {"type mismatch names the record, key and type", R"({"email":5,"name":"Al","password":"12345678"})",
       "json: cannot unmarshal number into Go struct field RegisterRequest.email of type string"},
      {"type errors come before rules; the first one wins", R"({"email":"bad","name":true,"password":[]})",
       "json: cannot unmarshal bool into Go struct field RegisterRequest.name of type string"},
      {"keys match without regard to case; unknown keys are ignored",
       R"({"EMAIL":"a@example.com","Name":"Al","password":"12345678","extra":{"x":1}})", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RegisterRequest req;
    EXPECT_EQ(BindJSONText(tc.body, req), tc.error);
  }
}

TEST(BindingTest, MemberKindsAndNestedRecords) {
  const BindCase cases[] = {
      {"string into int", std::string(R"({"count":"3",)") + kPricing + "}",
       "json: cannot unmarshal string into Go struct field PlanRequest.count of type int"},
      {"fraction into int", std::string(R"({"count":1.5,)") + kPricing + "}",
       "json: cannot unmarshal number 1.5 into Go struct field PlanRequest.count of type int"},
      {"int out of range", std::string(R"({"count":3000000000,)") + kPricing + "}",
       "json: cannot unmarshal number 3000000000 into Go struct field PlanRequest.count of type int"},
      {"negative into unsigned", R"({"pricings":[{"billing_cycle":"monthly","price":-1}]})",
       "json: cannot unmarshal number -1 into Go struct field Pricing.pricings.price of type uint"},
      {"string into nested unsigned", R"({"pricings":[{"billing_cycle":"monthly","price":"x"}]})",
       "json: cannot unmarshal string into Go struct field Pricing.pricings.price of type uint"},
      {"number into a list of text", std::string(R"({"tags":7,)") + kPricing + "}",
       "json: cannot unmarshal number into Go struct field PlanRequest.tags of type []string"},
      {"number inside a list of text", std::string(R"({"tags":["a",7],)") + kPricing + "}",
       "json: cannot unmarshal number into Go struct field PlanRequest.tags of type string"},
      {"text for a record", R"({"pricings":["monthly"]})",
       "json: cannot unmarshal string into Go struct field PlanRequest.pricings of type Pricing"},
      {"absent list", "{}",
       "Key: 'PlanRequest.Pricings' Error:Field validation for 'Pricings' failed on the 'required' tag"},
      {"empty list", R"({"pricings":[]})",
       "Key: 'PlanRequest.Pricings' Error:Field validation for 'Pricings' failed on the 'required' tag"},
      {"rules of list elements", R"({"pricings":[{"billing_cycle":"monthly","price":1},{"billing_cycle":"weekly"}]})",
       "Key: 'PlanRequest.Pricings[1].BillingCycle' Error:Field validation for 'BillingCycle' failed on the 'oneof' "
       "tag\n"
       "Key: 'PlanRequest.Pricings[1].Price' Error:Field validation for 'Price' failed on the 'gt' tag"},
      {"present optional meets its rules", std::string(R"({"description":"toolong",)") + kPricing + "}",
       "Key: 'PlanRequest.Description' Error:Field validation for 'Description' failed on the 'max' tag"},
      {"any JSON value is taken as is", std::string(R"({"metadata":{"b":[1,"x"],"a":null},)") + kPricing + "}",
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PlanRequest req;
    EXPECT_EQ(BindJSONText(tc.body, req), tc.error);
  }
}

TEST(BindingTest, FillsTheRecord) {
  PlanRequest req;
  req.name = "kept";
  const std::string body = R"({"count":-2,"limit":9007199254740993,"is_public":false,"description":null,)"
                           R"("tags":["a","b"],"metadata":{"k":1},)" +
                           std::string(kPricing) + "}";
  ASSERT_EQ(BindJSONText(body, req), std::nullopt);
  EXPECT_EQ(req.name, "kept");  // absent keys leave members alone
  EXPECT_EQ(req.count, -2);
  EXPECT_EQ(req.limit, 9007199254740993LL);  // no detour through double
  ASSERT_TRUE(req.is_public.has_value());
  EXPECT_FALSE(*req.is_public);
  EXPECT_FALSE(req.description.has_value());  // null is absent
  EXPECT_EQ(req.tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(req.pricings.size(), 1u);
  EXPECT_EQ(req.pricings[0].cycle, "monthly");
  EXPECT_EQ(req.pricings[0].price, 100u);
  EXPECT_EQ(req.metadata, nlohmann::json({{"k", 1}}));
}

TEST(BindingTest, BindsTheRequestBody) {
  auto c = testing::NewContext("POST", "/auth/register", {{"Content-Type", "application/json"}},
                               R"({"email":"a@example.com","name":"Al","password":"12345678"})");
  RegisterRequest req;
  EXPECT_EQ(BindJSON(*c, req), std::nullopt);
  EXPECT_EQ(req.email, "a@example.com");
}

}  // namespace
}  // namespace tavok::interfaces::http
