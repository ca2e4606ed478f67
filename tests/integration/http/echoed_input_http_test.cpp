// What a client sent and an answer or a record repeats is cut to 64
// characters and "…": one row per place that repeats a piece of a request,
// each sent a megabyte (or, in a URL or a header, as much as the server
// reads, in a template's text as much as it takes), through a real socket, the real route table and store, with the
// records the server writes. An answer that names a client's ids names at
// most as many as the route takes, each cut alike.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/echo.hpp"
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
// What an answer may add for each id it names: the id cut to 64 characters
// with "…", and its quotes; a batch's entry says beside it why it failed.
constexpr std::size_t kPerNamedID = 80;
constexpr std::size_t kPerBatchEntry = kPerNamedID + 40;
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

// A node body every rule of creation takes, but for what a row adds.
json NodeBody(const std::string& name) {
  return json{{"name", name},
              {"server_address", "1.2.3.4"},
              {"agent_port", 8388},
              {"protocol", "shadowsocks"},
              {"encryption_method", "aes-256-gcm"}};
}

TEST_F(EchoedInputHTTPTest, AnswersAndRecordsRepeatAPieceOfARequestCutShort) {
  const std::string plan = NewPlan("basic", AllCycles());
  const auto made = As(admin_, "POST", "/admin/subscriptions",
                       json{{"user_id", SIDOf(user_)}, {"plan_id", plan}, {"billing_cycle", "monthly"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string subscription = Body(made)["data"]["subscription"]["id"];
  const auto forward_plan = As(admin_, "POST", "/plans",
                               json{{"name", "Plan relay"},
                                    {"slug", "relay"},
                                    {"plan_type", "forward"},
                                    {"is_public", true},
                                    {"pricings", AllCycles()}}
                                   .dump());
  ASSERT_EQ(forward_plan.status, 201) << forward_plan.body;
  std::string groups[2];  // of the node plan, of the forward plan
  for (int i = 0; i < 2; ++i) {
    const auto group = As(admin_, "POST", "/admin/resource-groups",
                          json{{"name", "Group " + std::to_string(i)},
                               {"plan_id", i == 0 ? plan : std::string(Body(forward_plan)["data"]["id"])}}
                              .dump());
    ASSERT_EQ(group.status, 201) << group.body;
    groups[i] = Body(group)["data"]["sid"];
  }
  const auto node = As(admin_, "POST", "/nodes", NodeBody("Routed").dump());
  ASSERT_EQ(node.status, 201) << node.body;
  const auto nodes = As(admin_, "GET", "/nodes");
  ASSERT_EQ(nodes.status, 200) << nodes.body;
  const std::string node_sid = Body(nodes)["data"]["items"][0]["id"];

  const std::string big(kBodyPiece, 'Z');
  const std::string long_text(kURLPiece, 'Z');
  const std::string shown = std::string(64, 'Z') + kEllipsis;

  // Route configurations naming nodes that do not exist: one final action
  // of a megabyte; 100 rules whose outbounds are 10,000 characters each,
  // of which the answer names the first ten.
  json one_final = NodeBody("Refused");
  one_final["agent_port"] = 8389;
  one_final["route"] = {{"final", "node_" + big}};
  json many_rules = one_final;
  many_rules["route"] = {{"final", "direct"}, {"rules", json::array()}};
  std::string named_rules = "[";
  for (int i = 0; i < 100; ++i) {
    const std::string digits = (i < 10 ? "0" : "") + std::to_string(i);
    many_rules["route"]["rules"].push_back({{"outbound", "node_" + digits + std::string(9'993, 'x')}});
    if (i < 10) named_rules += (i > 0 ? " node_" : "node_") + digits + std::string(57, 'x') + kEllipsis;
  }
  named_rules += " ... and 90 more (100 in all)]";
  const std::string agent_path = "/forward-agents/fa_" + long_text;
  // More ids than a group's batch takes; each batch below sends 100 ids of
  // 10,000 characters.
  const std::string too_many = json{{"node_ids", std::vector<std::string>(kBodyPiece / 4, "n")}}.dump();
  const std::string group_path = "/admin/resource-groups/" + groups[0];
  const std::string forward_group_path = "/admin/resource-groups/" + groups[1];
  struct Row {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // what the answer's message says (empty: only bounded)
    Headers headers = {};
    std::size_t named = 0;       // the client's ids the answer names
    std::string failed_id = {};  // a batch's refused id, as each entry of "failed" names it
    bool record_cut = true;      // a record shows the piece cut
    bool last_bound = false;     // held by the last bound alone: each text of the answer and the records
  };
  const std::string missing = "invalid node SIDs in route config (not found): ";
  std::vector<Row> rows = {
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
  // A row whose answer names `named` of the client's ids (each entry of a
  // batch's "failed" naming `failed_id`).
  const auto naming = [](Row row, std::size_t named, std::string failed_id = {}) {
    row.named = named;
    row.failed_id = std::move(failed_id);
    row.record_cut = row.failed_id.empty();  // a batch's answer shows the cut, its records nothing sent
    return row;
  };
  rows.push_back(naming({"a node's route final action", "POST", "/nodes", one_final.dump(), 400,
                         missing + "[node_" + std::string(59, 'Z') + kEllipsis + "]"},
                        1));
  rows.push_back(naming(
      {"the outbounds of a node's route rules", "POST", "/nodes", many_rules.dump(), 400, missing + named_rules}, 10));
  const std::string changed_route = json{{"route", many_rules["route"]}}.dump();
  rows.push_back(naming({"the outbounds of a node's changed route", "PUT", "/nodes/" + node_sid, changed_route, 400,
                         missing + named_rules},
                        10));
  Row refused = {
      "more ids than a group's batch takes", "POST", group_path + "/nodes", too_many, 400, "Invalid request body"};
  refused.record_cut = false;  // nothing is repeated
  rows.push_back(refused);
  // No place cuts the rules a body's list breaks, one line per item: the
  // last bound holds the answer's message and the request log's error.
  json tagged = NodeBody("Tagged");
  tagged["agent_port"] = 8390;
  tagged["tags"] = std::vector<std::string>(kBodyPiece / 9, "\x01");
  Row broken = {"the items a body's list breaks, each named", "POST", "/nodes", tagged.dump(), 400, ""};
  broken.last_bound = true;
  rows.push_back(broken);
  // Each route that takes a forward agent's id in its path names it once.
  const struct {
    const char* name;
    const char* method;
    const char* rest;
    const char* body;
  } agent_routes[] = {
      {"a forward agent's id, read", "GET", "", ""},
      {"a forward agent's id, changed", "PUT", "", "{}"},
      {"a forward agent's id, deleted", "DELETE", "", ""},
      {"a forward agent's id, enabled", "POST", "/enable", ""},
      {"a forward agent's id, disabled", "POST", "/disable", ""},
      {"a forward agent's id, its status set", "PATCH", "/status", R"({"status":"enabled"})"},
      {"a forward agent's id, its status read", "GET", "/status", ""},
      {"a forward agent's id, its token made anew", "POST", "/regenerate-token", ""},
      {"a forward agent's id, its token read", "GET", "/token", ""},
      {"a forward agent's id, its install script", "GET", "/install-script?server_url=https://a.example", ""},
  };
  for (const auto& r : agent_routes)
    rows.push_back(naming({r.name, r.method, agent_path + r.rest, r.body, 404, ""}, 1));
  // Each batch of a group names every id it refuses, each cut.
  const struct {
    const char* name;
    const char* method;
    std::string target;
    const char* key;
    std::string prefix;
  } batches[] = {
      {"a group's nodes added", "POST", group_path + "/nodes", "node_ids", "node_"},
      {"a group's nodes removed", "DELETE", group_path + "/nodes", "node_ids", "node_"},
      {"a group's forward agents added", "POST", forward_group_path + "/forward-agents", "agent_ids", "fa_"},
      {"a group's forward agents removed", "DELETE", group_path + "/forward-agents", "agent_ids", "fa_"},
      {"a group's forward rules added", "POST", group_path + "/forward-rules", "rule_ids", "fr_"},
      {"a group's forward rules removed", "DELETE", group_path + "/forward-rules", "rule_ids", "fr_"},
  };
  for (const auto& b : batches) {
    const std::string id = b.prefix + std::string(10'000 - b.prefix.size(), 'Z');
    const std::string body = json{{b.key, std::vector<std::string>(100, id)}}.dump();
    rows.push_back(naming({b.name, b.method, b.target, body, 200, ""}, 100,
                          b.prefix + std::string(64 - b.prefix.size(), 'Z') + kEllipsis));
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = logs_.Records().size();
    Headers headers = row.headers;
    headers.emplace_back("Authorization", "Bearer " + admin_.access);
    const HttpResponse answer = Call(row.method, row.target, row.body, headers);
    EXPECT_EQ(answer.status, row.status) << answer.body.substr(0, 512);
    const std::size_t per_id = row.failed_id.empty() ? kPerNamedID : kPerBatchEntry;
    const std::size_t last = row.last_bound ? shared::utils::kTextBytes : 0;
    EXPECT_LE(answer.body.size(), last + kAnswerBound + row.named * per_id) << answer.body.substr(0, 512);
    if (row.last_bound) {
      EXPECT_TRUE(ErrorMessage(answer).ends_with(kEllipsis)) << answer.body.substr(0, 512);
    }
    if (!row.answer.empty()) {
      EXPECT_EQ(ErrorMessage(answer), row.answer);
    }
    if (!row.failed_id.empty()) {
      const json failed = json::parse(answer.body, nullptr, false)["data"].value("failed", json::array());
      EXPECT_EQ(failed.size(), row.named) << answer.body.substr(0, 512);
      for (const json& entry : failed) EXPECT_EQ(entry["id"], row.failed_id);
    }

    const auto records = logs_.Records();
    ASSERT_GT(records.size(), before) << "the request wrote no record";
    bool cut = false;
    for (std::size_t i = before; i < records.size(); ++i) {
      const std::string line = records[i].dump();
      EXPECT_LE(line.size(), last + kRecordBound) << line.substr(0, 512);
      cut = cut || line.find(kEllipsis) != std::string::npos;
    }
    if (row.record_cut) {
      EXPECT_TRUE(cut) << "no record shows the piece cut; the answer: " << answer.body.substr(0, 512);
    }
  }
}

}  // namespace
}  // namespace tavok::testing
