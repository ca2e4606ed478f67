// What a client sent and an answer or a record repeats is cut to 64
// characters and "…": one row per place that repeats a piece of a request,
// each sent a megabyte (or, in a URL or a header, as much as the server
// reads, in a template's text as much as it takes), through a real socket, the real route table and store, with the
// records the server writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/envelope.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/subscription_api_fixture.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;

// More than any answer or record of these rows needs, and far less than
// what each sends.
constexpr std::size_t kAnswerBound = 1024;
constexpr std::size_t kRecordBound = 2048;
// A body of a megabyte; a URL or a header as long as the server reads
// (its header limit is 64 KiB).
constexpr std::size_t kBodyPiece = 1'000'000;
constexpr std::size_t kURLPiece = 60'000;
// A template's text takes 10,000 characters.
constexpr std::size_t kTemplatePiece = 9'990;

const std::string kEllipsis = "\u2026";

// The message of a refusal, in the envelope or as the bare {"error": ...}
// some routes answer.
std::string ErrorMessage(const HttpResponse& answer) {
  const json body = json::parse(answer.body, nullptr, false);
  if (!body.is_object() || !body.contains("error")) return {};
  const json& error = body["error"];
  if (error.is_string()) return error;
  return error.is_object() ? error.value("message", "") : "";
}

class EchoedInputHTTPTest : public SubscriptionAPITest {
 protected:
  void Configure() override { log_ = logs_.Logger(); }

  LogCapture logs_;
};

TEST_F(EchoedInputHTTPTest, AnswersAndRecordsRepeatAPieceOfARequestCutShort) {
  const std::string plan = NewPlan("basic", AllCycles());
  const auto made = As(admin_, "POST", "/admin/subscriptions",
                       json{{"user_id", SIDOf(user_)}, {"plan_id", plan}, {"billing_cycle", "monthly"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string subscription = Body(made)["data"]["subscription"]["id"];

  const std::string big(kBodyPiece, 'Z');
  const std::string long_text(kURLPiece, 'Z');
  const std::string shown = std::string(64, 'Z') + kEllipsis;
  struct Row {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // what the answer's message says (empty: only bounded)
    Headers headers = {};
  };
  const std::vector<Row> rows = {
      {"a key of an object in a body, whose value has the wrong kind", "POST", "/forward-rules",
       json{{"chain_port_config", {{big, "x"}}}}.dump(), 400,
       "chain_port_config[" + shown + "]: want a whole number from 0 to 65535, got a string"},
      {"a key of an object in a body, refused by the use of its value", "POST", "/forward-rules",
       json{{"agent_id", "fa_abc"},
            {"rule_type", "direct_chain"},
            {"name", "relay"},
            {"protocol", "tcp"},
            {"chain_port_config", {{big, 80}}}}
           .dump(),
       400, "invalid agent_id in chain_port_config, expected fa_xxxxx"},
      {"a template type looked up", "POST", "/notification-templates/render", json{{"template_type", big}}.dump(), 404,
       ""},
      {"a word of a template's text", "POST", "/notification-templates",
       json{{"template_type", "welcome"},
            {"name", "Hello"},
            {"title", "Hi"},
            {"content", "{{" + std::string(kTemplatePiece, 'Z') + "}}"}}
           .dump(),
       400,
       "failed to create template: invalid content template syntax: template: content:1: function \"" + shown +
           "\" not defined"},
      {"a billing cycle, its refusal said once", "PATCH", "/admin/subscriptions/" + subscription + "/status",
       json{{"status", "renewed"}, {"billing_cycle", big}}.dump(), 400, "invalid billing cycle: " + shown},
      {"the digits of a number no double holds", "POST", "/auth/login",
       R"({"email":1)" + std::string(kBodyPiece, '0') + "}", 400,
       "number 1" + std::string(63, '0') + kEllipsis + " out of range"},
      {"a date of the query", "GET", "/admin/traffic-stats/overview?from=" + long_text + "&to=2024-01-01", "", 400,
       "invalid from date \"" + shown + "\", use YYYY-MM-DD"},
      {"a filter of the query", "GET", "/tickets?status=" + long_text, "", 400, "invalid status filter: " + shown},
      {"an id of the path", "GET", "/forward-rules/fr_" + long_text, "", 404, ""},
      {"a provider of the path", "GET", "/auth/oauth/" + long_text, "", 400, "unsupported OAuth provider: " + shown},
      {"a header the request's record repeats", "GET", "/health", "", 200, "", {{"User-Agent", long_text}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = logs_.Records().size();
    Headers headers = row.headers;
    headers.emplace_back("Authorization", "Bearer " + admin_.access);
    const HttpResponse answer = Call(row.method, row.target, row.body, headers);
    EXPECT_EQ(answer.status, row.status) << answer.body.substr(0, 512);
    EXPECT_LE(answer.body.size(), kAnswerBound) << answer.body.substr(0, 512);
    if (!row.answer.empty()) {
      EXPECT_EQ(ErrorMessage(answer), row.answer);
    }

    const auto records = logs_.Records();
    ASSERT_GT(records.size(), before) << "the request wrote no record";
    bool cut = false;
    for (std::size_t i = before; i < records.size(); ++i) {
      const std::string line = records[i].dump();
      EXPECT_LE(line.size(), kRecordBound) << line.substr(0, 512);
      cut = cut || line.find(kEllipsis) != std::string::npos;
    }
    EXPECT_TRUE(cut) << "no record shows the piece cut; the answer: " << answer.body.substr(0, 512);
  }
}

}  // namespace
}  // namespace tavok::testing
