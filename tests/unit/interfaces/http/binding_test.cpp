/*
 * Feeds JSON bodies to the binder and compares its answer exactly: nullopt when the record was
 * filled, otherwise the text of the refusal. Each record describes itself through GetSchema, which
 * ties a key in the body to a member and its rules. A body can fail at three stages, in this
 * order: its syntax, the kind of its values, then the rules. The first two report a single error,
 * while the rules report one line for each field that breaks one. The later tests cover how paths,
 * ranges and long pieces of the body appear in those texts.
 */
#include "internal/interfaces/http/binding.hpp"

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_fixtures.hpp"

namespace tavok::interfaces::http {
namespace {

using shared::utils::Schema;

// The first text given to Field is the key in the body and leads type errors, as in "email: want a
// string". The second is the name that broken rules print, as in "RegisterRequest.Email". Changing
// either one changes the expected texts below.
struct RegisterRequest {
  std::string email;
  std::string name;
  std::string password;
  static const Schema<RegisterRequest>& GetSchema() {
    // Built on the first call and kept for the life of the program, so later calls return a
    // reference to the same schema.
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
  // No "required" is needed here: an absent price stays 0, and 0 fails gt=0.
  unsigned long long price = 0;
  static const Schema<Pricing>& GetSchema() {
    static const Schema<Pricing> schema =
        Schema<Pricing>("Pricing")
            .Field("billing_cycle", "BillingCycle", &Pricing::cycle, "required,oneof=monthly yearly")
            .Field("price", "Price", &Pricing::price, "gt=0");
    return schema;
  }
};

// The list of pricings is the only member that must be present, so a case about another member has
// to carry a valid one to get past the rules.
struct PlanRequest {
  std::string name;
  int count = 0;
  std::int64_t limit = 0;
  // An optional keeps "not sent" apart from a sent false; a plain bool would read false for both.
  std::optional<bool> is_public;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::vector<Pricing> pricings;
  nlohmann::json metadata;
  static const Schema<PlanRequest>& GetSchema() {
    // The rules before "dive" apply to the list itself, after which each element is held to its
    // own schema. An empty list breaks both required and min=1, yet only the first broken rule of
    // a field is reported.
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

// A piece of an object, not a whole one: callers put an opening brace and their own members with a
// trailing comma before it, and a closing brace after it.
constexpr const char* kPricing = R"("pricings":[{"billing_cycle":"monthly","price":100}])";

struct BindCase {
  const char* name;
  std::string body;
  std::optional<std::string> error;
};

TEST(BindingTest, RegisterRequestTexts) {
  // Offsets count bytes from 0: in {"email":x} the x is byte 9. A body with nothing but blanks
  // gives "EOF", while one that breaks off after it began gives "unexpected EOF". The NUL is
  // appended as a single char because a string built from a literal would end at it. The first of
  // those bodies has 59 bytes before the NUL, hence offset 59.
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
      {"not an object", "[1]", "body: want an object, got an array"},
      {"a text for the body", R"("x")", "body: want an object, got a string"},
      {"type mismatch names the key, what it takes and what came", R"({"email":5,"name":"Al","password":"12345678"})",
       "email: want a string, got a number"},
      {"type errors come before rules; the first one wins", R"({"email":"bad","name":true,"password":[]})",
       "name: want a string, got true"},
      {"a key in another letter case is named as the record spells it", R"({"EMAIL":false})",
       "email: want a string, got false"},
      {"keys match without regard to case; unknown keys are ignored",
       R"({"EMAIL":"a@example.com","Name":"Al","password":"12345678","extra":{"x":1}})", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new record for each case, because absent keys leave members as they are: values from the
    // case before would satisfy "required".
    RegisterRequest req;
    EXPECT_EQ(BindJSONText(tc.body, req), tc.error);
  }
}

TEST(BindingTest, MemberKindsAndNestedRecords) {
  // Type errors give the path in the body's keys, as in pricings[1].price, while broken rules give
  // it in the schema's names, as in Pricings[1].Price. In the case on rules of list elements the
  // second element breaks two: "weekly" is not in the set, and the missing price stays 0.
  const BindCase cases[] = {
      {"string into int", std::string(R"({"count":"3",)") + kPricing + "}",
       "count: want a whole number from -2147483648 to 2147483647, got a string"},
      {"fraction into int", std::string(R"({"count":1.5,)") + kPricing + "}",
       "count: want a whole number from -2147483648 to 2147483647, got 1.5"},
      {"int out of range", std::string(R"({"count":3000000000,)") + kPricing + "}",
       "count: want a whole number from -2147483648 to 2147483647, got 3000000000"},
      // The price's own rule (gt=0) is what it takes.
      {"negative into unsigned", R"({"pricings":[{"billing_cycle":"monthly","price":-1}]})",
       "pricings[0].price: want a whole number of at least 1, got -1"},
      {"string into nested unsigned", R"({"pricings":[{"billing_cycle":"monthly","price":1},{"price":"x"}]})",
       "pricings[1].price: want a whole number of at least 1, got a string"},
      {"number into a list of text", std::string(R"({"tags":7,)") + kPricing + "}",
       "tags: want an array, got a number"},
      {"number inside a list of text", std::string(R"({"tags":["a",7],)") + kPricing + "}",
       "tags[1]: want a string, got a number"},
      {"text for a record", R"({"pricings":["monthly"]})", "pricings[0]: want an object, got a string"},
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

// One member of each kind a request record holds.
struct Owner {
  std::string name;
  unsigned long long id = 0;
  static const Schema<Owner>& GetSchema() {
    // Without any rule texts, only the kind or the range of a value can refuse it. The same holds
    // for the two records below, so a body there may leave out any key.
    static const Schema<Owner> schema =
        Schema<Owner>("Owner").Field("name", "Name", &Owner::name).Field("id", "ID", &Owner::id);
    return schema;
  }
};

struct Rule {
  std::uint16_t port = 0;
  std::vector<std::string> tags;
  // As an optional this member stays empty on null, and its own members are then not looked at.
  std::optional<Owner> owner;
  static const Schema<Rule>& GetSchema() {
    static const Schema<Rule> schema = Schema<Rule>("Rule")
                                           .Field("port", "Port", &Rule::port)
                                           .Field("tags", "Tags", &Rule::tags)
                                           .Field("owner", "Owner", &Rule::owner);
    return schema;
  }
};

// The first nine members are tried one by one against each kind of value. The list of records and
// the map are left to the test of paths, where their elements matter.
struct KindsRequest {
  std::uint16_t port = 0;
  unsigned long long id = 0;
  int offset = 0;
  double ratio = 0;
  bool enabled = false;
  std::string name;
  std::vector<std::string> tags;
  Owner owner;
  std::optional<std::int64_t> limit;
  std::vector<Rule> rules;
  // A map has no fixed members, so a refusal names the entry by its key: ports[fa_b], where a list
  // would show an index.
  std::map<std::string, std::uint16_t> ports;
  static const Schema<KindsRequest>& GetSchema() {
    using R = KindsRequest;
    static const Schema<R> schema = Schema<R>("KindsRequest")
                                        .Field("port", "Port", &R::port)
                                        .Field("id", "ID", &R::id)
                                        .Field("offset", "Offset", &R::offset)
                                        .Field("ratio", "Ratio", &R::ratio)
                                        .Field("enabled", "Enabled", &R::enabled)
                                        .Field("name", "Name", &R::name)
                                        .Field("tags", "Tags", &R::tags)
                                        .Field("owner", "Owner", &R::owner)
                                        .Field("limit", "Limit", &R::limit)
                                        .Field("rules", "Rules", &R::rules)
                                        .Field("ports", "Ports", &R::ports);
    return schema;
  }
};

// Each kind of JSON value against each kind of member, alone in a body:
// what the refusal says, or nothing where the member takes it. The key
// leads the text, then what the member takes and what the body gave.
TEST(BindingTest, TypeErrorsSayWhatTheFieldTakesAndWhatCame) {
  // The order here is shared with the texts in want and with each row's got, all read by the same
  // index. A new member needs an entry in all three at the same position.
  const char* const keys[] = {"port", "id", "offset", "ratio", "enabled", "name", "tags", "owner", "limit"};
  // These members have no rules, so the ranges are those of their C++ types. The unsigned 64-bit
  // member names only its floor, while the signed ones name both ends.
  const std::string want[] = {
      "a whole number from 0 to 65535",
      "a whole number of at least 0",
      "a whole number from -2147483648 to 2147483647",
      "a number",
      "true or false",
      "a string",
      "an array",
      "an object",
      "a whole number from -9223372036854775808 to 9223372036854775807",
  };
  constexpr int kKinds = std::size(keys);
  struct Row {
    // Pasted into the body as it stands, so a string has to bring its own quotes: "7" with quotes
    // is a text, 7 without them a number.
    const char* json;
    // Per member, in the order of `keys`: nothing when taken, else what the
    // text says the body gave.
    std::optional<std::string> got[kKinds];
  };
  const std::nullopt_t ok = std::nullopt;
  const std::string num = "a number";
  // A member that wants a number is shown the value itself, any other member just "a number".
  // Whole-number members refuse 2.0 and 1e3 although their values are whole, and 1e3 comes back as
  // 1000.0. The value 18446744073709551616 is one past the largest unsigned 64-bit number, so no
  // digits are repeated, yet the double still takes it. A null is taken by each member.
  const Row rows[] = {
      {R"("7")", {"a string", "a string", "a string", "a string", "a string", ok, "a string", "a string", "a string"}},
      {"7", {ok, ok, ok, ok, num, num, num, num, ok}},
      {"0", {ok, ok, ok, ok, num, num, num, num, ok}},
      {"-1", {"-1", "-1", ok, ok, num, num, num, num, ok}},
      {"1.5", {"1.5", "1.5", "1.5", ok, num, num, num, num, "1.5"}},
      {"2.0", {"2.0", "2.0", "2.0", ok, num, num, num, num, "2.0"}},
      {"1e3", {"1000.0", "1000.0", "1000.0", ok, num, num, num, num, "1000.0"}},
      {"70000", {"70000", ok, ok, ok, num, num, num, num, ok}},
      {"3000000000", {"3000000000", ok, "3000000000", ok, num, num, num, num, ok}},
      {"-3000000000", {"-3000000000", "-3000000000", "-3000000000", ok, num, num, num, num, ok}},
      {"18446744073709551615",
       {"18446744073709551615", ok, "18446744073709551615", ok, num, num, num, num, "18446744073709551615"}},
      {"18446744073709551616",
       {"a number too large", "a number too large", "a number too large", ok, num, num, num, num,
        "a number too large"}},
      {"-9223372036854775809",
       {"a number too small", "a number too small", "a number too small", ok, num, num, num, num,
        "a number too small"}},
      {"true", {"true", "true", "true", "true", ok, "true", "true", "true", "true"}},
      {"false", {"false", "false", "false", "false", ok, "false", "false", "false", "false"}},
      {"null", {ok, ok, ok, ok, ok, ok, ok, ok, ok}},
      {"[]", {"an array", "an array", "an array", "an array", "an array", "an array", ok, "an array", "an array"}},
      {"{}",
       {"an object", "an object", "an object", "an object", "an object", "an object", "an object", ok, "an object"}},
  };
  for (const Row& row : rows) {
    for (int k = 0; k < kKinds; ++k) {
      // The body holds one key, so no other member can cause the refusal. For port and 70000 it is
      // {"port":70000}, and the expected text is "port: want a whole number from 0 to 65535, got
      // 70000".
      const std::string body = std::string(R"({")") + keys[k] + R"(":)" + row.json + "}";
      std::optional<std::string> expected;
      // An empty entry leaves expected at nullopt, which is the binder's answer for a body it
      // took.
      if (row.got[k]) expected = std::string(keys[k]) + ": want " + want[k] + ", got " + *row.got[k];
      KindsRequest req;
      EXPECT_EQ(BindJSONText(body, req), expected) << body;
    }
  }
}

// Inside arrays, records and objects the text names the way to the value
// as the body writes it: keys joined by dots, elements by their index or
// key in brackets.
TEST(BindingTest, TypeErrorsNameThePathIntoNestedValues) {
  // Indexes start at 0 and elements that fit are passed over, so the third port gives
  // rules[2].port. A null in a list of text counts as fitting, which puts the error at tags[2].
  // Members are named as the schema spells them, "id" for a sent "ID", but keys of a map as the
  // body wrote them. In the last case the schema lists name before rules, so it is the order of
  // the body that decides which error is told.
  const BindCase cases[] = {
      {"an element of a list of text", R"({"tags":["a",7]})", "tags[1]: want a string, got a number"},
      {"a member of a record", R"({"owner":{"name":"o","id":"x"}})",
       "owner.id: want a whole number of at least 0, got a string"},
      {"a record's member spelt in another case", R"({"owner":{"ID":-4}})",
       "owner.id: want a whole number of at least 0, got -4"},
      {"a record where a list is wanted", R"({"rules":{"port":1}})", "rules: want an array, got an object"},
      {"a text where a record of a list is wanted", R"({"rules":[{},"x"]})", "rules[1]: want an object, got a string"},
      {"a member of a record in a list", R"({"rules":[{"port":1},{"port":2},{"port":65536}]})",
       "rules[2].port: want a whole number from 0 to 65535, got 65536"},
      {"a list in a record in a list", R"({"rules":[{"tags":["a"]},{"tags":["b",null,false]}]})",
       "rules[1].tags[2]: want a string, got false"},
      {"an optional record in a record in a list", R"({"rules":[{"owner":{"name":5}}]})",
       "rules[0].owner.name: want a string, got a number"},
      {"an optional record that is null is absent", R"({"rules":[{"owner":null}]})", std::nullopt},
      {"a value of an object keyed by text", R"({"ports":{"fa_a":80,"fa_b":-80}})",
       "ports[fa_b]: want a whole number from 0 to 65535, got -80"},
      {"a list where an object keyed by text is wanted", R"({"ports":[80]})", "ports: want an object, got an array"},
      {"the first error in the body wins", R"({"rules":[{"port":"x"}],"name":1})",
       "rules[0].port: want a whole number from 0 to 65535, got a string"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    KindsRequest req;
    EXPECT_EQ(BindJSONText(tc.body, req), tc.error);
  }
}

// Fields whose own rules say more than their type: the ports of a node
// held in 64 bits, a multiplier with its bounds, a text of a set, a list
// and an object whose elements have theirs, and a field whose range only
// its validation rules state.
struct NarrowRequest {
  // The storage is far wider than a port, so the range 0 to 65535 in the refusal can come only
  // from the rules.
  std::int64_t agent_port = 0;
  std::optional<std::int64_t> user_port;
  // Here the two sources combine: the floor of 1 is the rule's, the ceiling of 65535 the type's.
  std::uint16_t listen_port = 0;
  std::optional<std::int64_t> hops;
  // With only a floor among the rules, the text says "at least 0" and leaves out the ceiling of
  // the 64-bit type.
  std::int64_t sort_order = 0;
  // Open bounds on a whole number move inward by one, so gt=-10,lt=10 is told as -9 to 9.
  int small = 0;
  std::optional<double> multiplier;
  // A fraction has no next value to step to, so the open end is put in words: "greater than 0 and
  // at most 1.5".
  double ratio = 0;
  std::string protocol;
  std::optional<std::string> ip_version;
  std::int64_t level = 0;
  // The max=8 before "dive" limits the length of the list; gt=-5,lt=1000 after it limits each
  // element, told as -4 to 999.
  std::vector<std::int64_t> numbers;
  std::map<std::string, std::uint16_t> chain_ports;
  // Its range is passed as the fifth argument of Field, with the fourth left empty, and it must
  // still show up in the refusal.
  std::int64_t retries = 0;
  static const Schema<NarrowRequest>& GetSchema() {
    using R = NarrowRequest;
    static const Schema<R> schema =
        Schema<R>("NarrowRequest")
            .Field("agent_port", "AgentPort", &R::agent_port, "required,min=0,max=65535")
            .Field("user_port", "UserPort", &R::user_port, "min=1,max=65535")
            .Field("listen_port", "ListenPort", &R::listen_port, "omitempty,min=1")
            .Field("hops", "Hops", &R::hops, "omitempty,min=0,max=10")
            .Field("sort_order", "SortOrder", &R::sort_order, "omitempty,min=0")
            .Field("small", "Small", &R::small, "omitempty,gt=-10,lt=10")
            .Field("multiplier", "Multiplier", &R::multiplier, "omitempty,min=0,max=1000000")
            .Field("ratio", "Ratio", &R::ratio, "gt=0,lte=1.5")
            .Field("protocol", "Protocol", &R::protocol, "required,oneof=tcp udp both")
            .Field("ip_version", "IPVersion", &R::ip_version, "omitempty,oneof=auto ipv4 ipv6")
            .Field("level", "Level", &R::level, "oneof=1 2 3")
            .Field("numbers", "Numbers", &R::numbers, "max=8,dive,gt=-5,lt=1000")
            .Field("chain_ports", "ChainPorts", &R::chain_ports, "omitempty,dive,min=1")
            .Field("retries", "Retries", &R::retries, "", "min=0,max=5");
    return schema;
  }
};

// Where a field's own rules state a range or a set, what a value of the
// wrong kind (or a number the field cannot hold) is told names that range
// or set, not the storage's; a value of the right kind outside the range
// still meets the rule's own words.
TEST(BindingTest, TypeErrorsNameTheFieldsOwnRangeOrSet) {
  // Most bodies leave out required members, which works because a type error is returned before
  // any rule is looked at. The port 70000 fits its 64 bits and so gets as far as the rules. That
  // body therefore also sends protocol, ratio and level: their defaults of "", 0 and 0 would each
  // add a line. The value 0.5 lies between -9 and 9 and is refused for not being whole.
  const BindCase cases[] = {
      {"a text for a port held in 64 bits", R"({"agent_port":"443"})",
       "agent_port: want a whole number from 0 to 65535, got a string"},
      {"a fraction for that port", R"({"agent_port":443.5})",
       "agent_port: want a whole number from 0 to 65535, got 443.5"},
      {"a number past 64 bits for that port", R"({"agent_port":99999999999999999999})",
       "agent_port: want a whole number from 0 to 65535, got a number too large"},
      {"a port in range that breaks no type is the rule's to refuse",
       R"({"agent_port":70000,"protocol":"tcp","ratio":1,"level":1})",
       "Key: 'NarrowRequest.AgentPort' Error:Field validation for 'AgentPort' failed on the 'max' tag"},
      {"an optional port from 1", R"({"user_port":true})", "user_port: want a whole number from 1 to 65535, got true"},
      {"a narrow type with a floor of its own", R"({"listen_port":-3})",
       "listen_port: want a whole number from 1 to 65535, got -3"},
      {"a count of hops", R"({"hops":[1]})", "hops: want a whole number from 0 to 10, got an array"},
      {"a floor alone", R"({"sort_order":"first"})", "sort_order: want a whole number of at least 0, got a string"},
      {"open bounds step inside for whole numbers", R"({"small":0.5})",
       "small: want a whole number from -9 to 9, got 0.5"},
      {"a number with both ends", R"({"multiplier":"2"})", "multiplier: want a number from 0 to 1000000, got a string"},
      {"a number above a bound and at most another", R"({"ratio":"x"})",
       "ratio: want a number greater than 0 and at most 1.5, got a string"},
      {"a text of a set", R"({"protocol":6})", "protocol: want a string, one of [tcp udp both], got a number"},
      {"an optional text of a set", R"({"ip_version":false})",
       "ip_version: want a string, one of [auto ipv4 ipv6], got false"},
      {"a whole number of a set", R"({"level":"2"})", "level: want a whole number, one of [1 2 3], got a string"},
      {"each element of a list", R"({"numbers":[1,"x"]})",
       "numbers[1]: want a whole number from -4 to 999, got a string"},
      {"each value of an object", R"({"chain_ports":{"fa_a":1,"fa_b":"80"}})",
       "chain_ports[fa_b]: want a whole number from 1 to 65535, got a string"},
      {"a range only the validation rules state", R"({"retries":"3"})",
       "retries: want a whole number from 0 to 5, got a string"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // New for each case, so that nothing bound earlier can hide a missing value.
    NarrowRequest req;
    EXPECT_EQ(BindJSONText(tc.body, req), tc.error);
  }
}

// A body's own pieces that a refusal repeats, a key of an object or the
// digits of a number, are cut to 64 characters and "…" however long they
// came: a megabyte sent is never a megabyte answered.
TEST(BindingTest, PiecesOfTheBodyARefusalRepeatsAreCut) {
  const std::string key(1'000'000, 'k');
  // What a cut piece looks like: its first 64 characters and then the ellipsis character, which
  // comes on top of the 64.
  const std::string shown = std::string(64, 'k') + "\u2026";
  // A 1 followed by a million zeros, far beyond the largest double of about 1.8e308, so it is
  // refused as out of range before its key is considered.
  const std::string digits = "1" + std::string(1'000'000, '0');
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // The broken rule names the key twice, and both places must be cut. Its body also fills the
  // members that have rules of their own, so that the entry with 0 gives the only line. For the
  // number the leading 1 counts towards the 64 characters, which leaves 63 zeros.
  const Case cases[] = {
      {"a key where a value has the wrong kind", R"({"chain_ports":{")" + key + R"(":"x"}})",
       "chain_ports[" + shown + "]: want a whole number from 1 to 65535, got a string"},
      {"a key whose value breaks the elements' rule",
       R"({"agent_port":443,"protocol":"tcp","ratio":1,"level":1,"chain_ports":{")" + key + R"(":0}})",
       "Key: 'NarrowRequest.ChainPorts[" + shown + "]' Error:Field validation for 'ChainPorts[" + shown +
           "]' failed on the 'min' tag"},
      {"the digits of a number no double holds", R"({"agent_port":)" + digits + "}",
       "number 1" + std::string(63, '0') + "\u2026 out of range"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    NarrowRequest req;
    EXPECT_EQ(BindJSONText(tc.body, req), tc.error);
  }
}

TEST(BindingTest, FillsTheRecord) {
  PlanRequest req;
  // Set beforehand and absent from the body, to show that binding fills in a record and does not
  // reset it first.
  req.name = "kept";
  const std::string body = R"({"count":-2,"limit":9007199254740993,"is_public":false,"description":null,)"
                           R"("tags":["a","b"],"metadata":{"k":1},)" +
                           std::string(kPricing) + "}";
  // Stops the test here if the body is refused, since the checks below would then only repeat that
  // failure.
  ASSERT_EQ(BindJSONText(body, req), std::nullopt);
  EXPECT_EQ(req.name, "kept");  // absent keys leave members alone
  EXPECT_EQ(req.count, -2);
  // The value is 2^53 + 1, the first whole number a double cannot hold; through a double it would
  // come back as 9007199254740992.
  EXPECT_EQ(req.limit, 9007199254740993LL);  // no detour through double
  // Must stop the test when empty, because the next line reads the value, and reading an empty
  // optional is undefined.
  ASSERT_TRUE(req.is_public.has_value());
  EXPECT_FALSE(*req.is_public);
  EXPECT_FALSE(req.description.has_value());  // null is absent
  EXPECT_EQ(req.tags, (std::vector<std::string>{"a", "b"}));
  // Must stop the test as well, since the lines below index the first element.
  ASSERT_EQ(req.pricings.size(), 1u);
  EXPECT_EQ(req.pricings[0].cycle, "monthly");
  EXPECT_EQ(req.pricings[0].price, 100u);
  // The library reads a list of pairs that each begin with a string as an object, so the expected
  // value is {"k":1} and not an array.
  EXPECT_EQ(req.metadata, nlohmann::json({{"k", 1}}));
}

// The tests above pass the text in directly; this one goes through a request context, so it covers
// reading the body from the request as well.
TEST(BindingTest, BindsTheRequestBody) {
  auto c = testing::NewContext("POST", "/auth/register", {{"Content-Type", "application/json"}},
                               R"({"email":"a@example.com","name":"Al","password":"12345678"})");
  RegisterRequest req;
  EXPECT_EQ(BindJSON(*c, req), std::nullopt);
  EXPECT_EQ(req.email, "a@example.com");
}

}  // namespace
}  // namespace tavok::interfaces::http
