// The rules of users (/user/forward-rules) and of subscriptions
// (/subscriptions/:sid/forward-rules), and the forward members of resource
// groups, through a real socket over the real route table. Agents are
// stored directly; plans, groups, memberships and subscriptions go through
// their administrator routes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/usecases/aggregate_usage_use_case.hpp"
#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_hourly_traffic_cache.hpp"
#include "internal/infrastructure/token/agent_token_service.hpp"
#include "internal/interfaces/http/wire/forward.hpp"
#include "internal/interfaces/http/wire/stores.hpp"
#include "internal/interfaces/http/wire/usage.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/id/id.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/forward_pushes.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/node_fixtures.hpp"
#include "tests/support/subscription_api_fixture.hpp"
#include "tests/support/traffic_stores.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;

// Fixture with one administrator, one user and everything the user needs to create a forward rule:
// a forward plan, a resource group bound to it, an agent in that group and a subscription to the
// plan. The plan allows two rules, of type direct or entry, and each test starts with none, so two
// successful creations use it up. Requests go through the routes, while Stored and the
// repositories show what was really kept.
class OwnerForwardRulesAPITest : public SubscriptionAPITest {
 protected:
  // Points the server's logger at logs_, so that a test can count the records a request left and
  // check their level.
  void Configure() override { log_ = logs_.Logger(); }
  void SetUp() override {
    SubscriptionAPITest::SetUp();
    // A fatal failure or a skip in the base SetUp only leaves that function. Without this check
    // the steps below would run without the server and the accounts they need.
    if (HasFatalFailure() || IsSkipped()) return;
    // Each step needs the one before it: the group names the plan, the agent joins the group, and
    // the subscription to the same plan gives the user access to that agent.
    plan_ = ForwardPlan("fwd", json{{"rule_limit", 2}, {"rule_types", {"direct", "entry"}}});
    group_ = Group("relays", plan_);
    agent_ = Agent("edge");
    Join(group_, agent_);
    sub_ = Subscribe(plan_);
  }

  // Returns the id the API gave the plan. The status is checked with EXPECT because gtest's ASSERT
  // macros can only be used in functions returning void; the same holds for the other helpers that
  // return a value.
  std::string ForwardPlan(const std::string& slug, const json& limits) {
    const auto r = CreatePlan(json{{"name", "Plan " + slug},
                                   {"slug", slug},
                                   {"plan_type", "forward"},
                                   {"limits", limits},
                                   {"pricings", AllCycles()}});
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["data"]["id"];
  }

  std::string Group(const std::string& name, const std::string& plan) {
    const auto r = As(admin_, "POST", "/admin/resource-groups", json{{"name", name}, {"plan_id", plan}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["data"]["sid"];
  }

  // Stores an agent that belongs to no group, so the user cannot use it until Join is called. Its
  // plain token is kept under its SID, since AgentGet and the websocket connections must present
  // it later.
  std::string Agent(const std::string& name) {
    auto agent = domain::forward::NewForwardAgent(name, "relay.example", "", "", shared::id::NewForwardAgentID,
                                                  domain::forward::IssueWith(tokens_));
    router_->forward->AgentRepo->Create(shared::Context::Background(), agent);
    plain_tokens_[agent.SID()] = agent.GetAPIToken();
    return agent.SID();
  }

  // A node stored directly, the user's unless `owner` is 0 (the user's
  // plans reach no nodes); `reported` stands for its agent's public IPv4.
  std::string Node(const std::string& name, const std::string& address, const std::string& reported = "",
                   std::optional<std::uint64_t> owner = std::nullopt) {
    auto p = NodeParams(name);
    p.ServerAddress = domain::node::valueobjects::NewServerAddress(address);
    auto node = domain::node::NewNode(p, shared::id::NewNodeID);
    const std::uint64_t user = owner.value_or(UserID("user@example.com"));
    if (user != 0) node->SetUserID(user);
    router_->stores->Nodes->Create(shared::Context::Background(), *node);
    // The reported address is written in a second step because the update goes by the id of the
    // stored node.
    if (!reported.empty())
      router_->stores->Nodes->UpdatePublicIP(shared::Context::Background(), node->ID(), reported, "");
    return node->SID();
  }

  // The body of a direct rule aimed at a node. It gives neither target_address nor target_port, so
  // the address the server judges has to come from the node.
  static json ToNode(const std::string& agent, const std::string& name, const std::string& node) {
    return json{
        {"agent_id", agent}, {"rule_type", "direct"}, {"name", name}, {"target_node_id", node}, {"protocol", "tcp"}};
  }

  // Calls the path with the agent's own token. The agent must come from Agent(): operator[] on the
  // map would add an empty token for an unknown SID and send a bare "Bearer ".
  HttpResponse AgentGet(const std::string& agent, const std::string& path) {
    return Call("GET", path, {}, {{"Authorization", "Bearer " + plain_tokens_[agent]}});
  }

  // Plain API tokens by agent SID, filled by Agent().
  std::map<std::string, std::string> plain_tokens_;
  LogCapture logs_;

  // The subscription's link, fetched as a proxy client does.
  HttpResponse Link(const std::string& suffix = "") {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    std::string token;
    *conn << "SELECT link_token FROM subscriptions WHERE sid = :sid", soci::use(sub_, "sid"), soci::into(token);
    return Call("GET", "/s/" + token + suffix);
  }

  // The kind chooses both the last path segment and the JSON key: "forward-agents" sends
  // agent_ids, any other kind sends rule_ids. POST adds the members and DELETE removes them, with
  // the same body.
  HttpResponse Members(const std::string& method, const std::string& group, const std::string& kind, const json& ids) {
    const std::string key = kind == "forward-agents" ? "agent_ids" : "rule_ids";
    return As(admin_, method, "/admin/resource-groups/" + group + "/" + kind, json{{key, ids}}.dump());
  }

  // Checks the succeeded list as well as the status, because this route answers 200 even when it
  // refuses single ids and lists those under "failed".
  void Join(const std::string& group, const std::string& agent) {
    const auto r = Members("POST", group, "forward-agents", {agent});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(Body(r)["data"]["succeeded"], json::array({agent})) << r.body;
  }

  // Subscribes user_ through the administrator route and returns the public id. It can be called
  // again for the same plan, which gives the user a second, separate subscription.
  std::string Subscribe(const std::string& plan) {
    const auto r = As(admin_, "POST", "/admin/subscriptions",
                      json{{"user_id", SIDOf(user_)}, {"plan_id", plan}, {"billing_cycle", "monthly"}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["data"]["subscription"]["id"];
  }

  // The body of a rule that the user may create as it stands: an allowed type, the agent in the
  // group and a target that passes the public address check. The refusal cases change one thing at
  // a time from here.
  static json Direct(const std::string& agent, const std::string& name, const std::string& target = "203.0.113.10") {
    return json{{"agent_id", agent},        {"rule_type", "direct"}, {"name", name},
                {"target_address", target}, {"target_port", 443},    {"protocol", "tcp"}};
  }

  // Applies a JSON merge patch: keys in the patch replace or add to those of the base, and a null
  // would remove one. The base is taken by value, so the caller's object stays as it was.
  static json With(json base, const json& patch) {
    base.merge_patch(patch);
    return base;
  }

  // The row number of an account, for repositories that do not take public ids. If no account
  // matches, the result stays 0, which Node reads as "no owner".
  std::uint64_t UserID(const std::string& email) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    unsigned long long id = 0;
    *conn << "SELECT id FROM users WHERE email = :email", soci::use(email, "email"), soci::into(id);
    return id;
  }

  HttpResponse UserPost(const std::string& path, const json& body) { return As(user_, "POST", path, body.dump()); }

  // Reads the rule from the repository instead of a route, so a test sees the stored state whoever
  // owns the rule and whatever the API would answer.
  std::optional<domain::forward::ForwardRule> Stored(const std::string& sid) {
    return router_->forward->RuleRepo->GetBySID(shared::Context::Background(), sid);
  }

  std::string SubPath() const { return "/subscriptions/" + sub_ + "/forward-rules"; }

  std::shared_ptr<infrastructure::token::AgentTokenService> tokens_ =
      infrastructure::token::NewAgentTokenService("owner-forward-rules-test-key-0123456789");
  // Public string ids, as the routes take them. SubscriptionID(sub_) gives the row number where a
  // repository, a stored rule or the reset route needs it.
  std::string plan_, group_, agent_, sub_;
};

// Creates one rule, tries eight refused ones, then creates a second. That the second still fits
// shows that refusals use up nothing of the limit of two; the third creation then meets the limit.
TEST_F(OwnerForwardRulesAPITest, UserRuleIsBoundToItsGrantingSubscriptionAndHeldToThePlan) {
  const auto created = UserPost("/user/forward-rules", Direct(agent_, "web"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string rule = Body(created)["data"]["id"];
  const auto stored = Stored(rule);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SubscriptionID(), SubscriptionID(sub_)) << "its traffic counts against that plan";
  EXPECT_EQ(stored->Status().String(), "disabled");

  const std::string outsider = Agent("elsewhere");  // in no group
  struct Case {
    const char* name;
    json body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"type outside the plan", With(Direct(agent_, "c"), {{"rule_type", "chain"}}), 403,
       "rule type not allowed by your subscription plan"},
      {"own multiplier", With(Direct(agent_, "m"), {{"traffic_multiplier", 0}}), 400,
       "traffic_multiplier can only be set by administrators"},
      {"loopback target", Direct(agent_, "l", "127.0.0.1"), 400, "target address must be a public address"},
      {"metadata target", Direct(agent_, "l", "169.254.169.254"), 400, "target address must be a public address"},
      {"private target", Direct(agent_, "l", "192.168.0.10"), 400, "target address must be a public address"},
      {"loopback as a number", Direct(agent_, "l", "2130706433"), 400, "target address must be a public address"},
      {"metadata in hex", Direct(agent_, "l", "0xa9fea9fe"), 400, "target address must be a public address"},
      {"agent in no group", Direct(outsider, "o"), 403, "agent is not accessible to user"},
  };
  for (const auto& k : cases) {
    const auto r = UserPost("/user/forward-rules", k.body);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body;
    EXPECT_EQ(Body(r)["error"]["message"], k.message) << k.name;
  }

  // "web" and "second" make two, the plan's rule_limit, so "third" is one too many.
  ASSERT_EQ(UserPost("/user/forward-rules", Direct(agent_, "second")).status, 201);
  const auto third = UserPost("/user/forward-rules", Direct(agent_, "third"));
  EXPECT_EQ(third.status, 403) << third.body;
  EXPECT_EQ(Body(third)["error"]["message"], "forward rule limit exceeded");

  // Both rules are still disabled, yet both are counted: the limit is on rules that exist, not on
  // rules switched on.
  const json usage = Body(As(user_, "GET", "/user/forward-rules/usage"))["data"];
  EXPECT_EQ(usage["rule_count"], 2);
  EXPECT_EQ(usage["rule_limit"], 2);
  EXPECT_EQ(usage["traffic_used"], 0);
  EXPECT_EQ(usage["allowed_types"], json::array({"direct", "entry"}));
  const json listed = Body(As(user_, "GET", "/user/forward-rules?page_size=500"))["data"];
  EXPECT_EQ(listed["total"], 2);

  // Another user can neither read nor change it; the update refuses the
  // multiplier too.
  const SignedIn other = NewAccount("other@example.com", "Ot Her");
  EXPECT_EQ(As(other, "GET", "/user/forward-rules/" + rule).status, 403);
  const auto update = As(user_, "PUT", "/user/forward-rules/" + rule, json{{"traffic_multiplier", 0.5}}.dump());
  EXPECT_EQ(update.status, 400) << update.body;
  EXPECT_EQ(As(user_, "PUT", "/user/forward-rules/" + rule, json{{"target_address", "10.0.0.1"}}.dump()).status, 400);
  // The refused update must leave the stored target alone, so the value from the creation is
  // expected.
  EXPECT_EQ(Stored(rule)->TargetAddress(), "203.0.113.10");
}

// Runs eight disguised or indirect internal targets through both owner routes, then shows that the
// same checks let a public node pass and do not bind the administrator.
TEST_F(OwnerForwardRulesAPITest, TargetsAreJudgedHoweverTheyAreGivenAndAdministratorsKeepTheirFreedom) {
  const std::string metadata = Node("metadata", "169.254.169.254");
  const std::string natted = Node("natted", "", "10.1.2.3");  // no address: the agent's report stands in
  const std::string spelled = Node("spelled", "0x7f000001");  // a name to DNS, 127.0.0.1 to a resolver
  const std::string fine = Node("fine", "198.51.100.7");
  struct Case {
    const char* name;
    json body;
    std::string message, target;
  };
  // Two messages, depending on where the bad address came from: the rule itself or the node it
  // names.
  const std::string by_address = "target address must be a public address";
  const std::string by_node = "target node address must be a public address";
  const std::vector<Case> cases = {
      {"loopback, short form", Direct(agent_, "a", "127.1"), by_address, "127.1"},
      {"metadata, one number", Direct(agent_, "a", "2852039166"), by_address, "2852039166"},
      {"mapped loopback", Direct(agent_, "a", "::ffff:127.0.0.1"), by_address, "::ffff:127.0.0.1"},
      {"NAT64 metadata", Direct(agent_, "a", "64:ff9b::a9fe:a9fe"), by_address, "64:ff9b::a9fe:a9fe"},
      {"shared address space", Direct(agent_, "a", "100.64.0.1"), by_address, "100.64.0.1"},
      {"node at the metadata address", ToNode(agent_, "n", metadata), by_node, "169.254.169.254"},
      {"node known by its agent's report", ToNode(agent_, "n", natted), by_node, "10.1.2.3"},
      {"node at a spelled-out loopback", ToNode(agent_, "n", spelled), by_node, "0x7f000001"},
  };
  for (const auto& k : cases) {
    for (const std::string& path : {std::string("/user/forward-rules"), SubPath()}) {
      const auto r = UserPost(path, k.body);
      EXPECT_EQ(r.body, Refusal("validation_error", k.message, k.target)) << k.name << " at " << path;
    }
  }
  // Sixteen refused requests came before this one; had any of them left rules behind, the limit of
  // two could stop it.
  ASSERT_EQ(UserPost("/user/forward-rules", ToNode(agent_, "ok", fine)).status, 201);

  // The administrator's own rules may go anywhere, by address or node.
  const std::string system_node = Node("inside", "127.0.0.1", "", 0);
  // The agent is in no group and the node has no owner: an administrator's rule depends on neither
  // a group nor a plan.
  const auto system = As(admin_, "POST", "/forward-rules", ToNode(Agent("sys"), "sys", system_node).dump());
  ASSERT_EQ(system.status, 201) << system.body;
  const std::string id = Body(system)["data"]["id"];
  // Enabling is tested separately because it judges the target again, and an owner's rule with
  // such a target would be refused at that point.
  EXPECT_EQ(As(admin_, "POST", "/forward-rules/" + id + "/enable").status, 200);
}

// Follows one rule from being served to being held back. The rule is never edited after it is
// enabled; only its node's address changes, and each place that hands out the rule has to notice:
// the push, the pull, the full sync, the subscriber's link and the question by id.
TEST_F(OwnerForwardRulesAPITest, ARuleWhoseNodeTurnsInternalLeavesItsAgentsAndSaysWhy) {
  const std::string node = Node("edge-node", "198.51.100.7");
  Exec("UPDATE nodes SET status = 'active' WHERE sid = '" + node + "'");
  const auto created = UserPost("/user/forward-rules", ToNode(agent_, "via-node", node));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string rule = Body(created)["data"]["id"];
  const std::string path = "/user/forward-rules/" + rule;
  // The agent connects before the rule is enabled, so the rule reaches it as an "added" push and
  // not as part of the first full sync.
  auto ws = ConnectForwardAgent(server_->Port(), plain_tokens_[agent_]);
  ASSERT_EQ(As(user_, "POST", path + "/enable").status, 200);
  EXPECT_EQ(NextRulePush(*ws), std::make_pair(rule, std::string("added")));
  // The subscriber's link carries the copy the agent serves.
  const auto served = Link("/clash");
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_NE(served.body.find("via-node"), std::string::npos) << served.body;

  // The owner moves the node onto the metadata address.
  const auto moved = As(user_, "PUT", "/user/nodes/" + node, json{{"server_address", "169.254.169.254"}}.dump());
  ASSERT_EQ(moved.status, 200) << moved.body;
  // No rule route was called in between: the change of the node alone makes the server withdraw
  // the rule from the connected agent.
  EXPECT_EQ(NextRulePush(*ws), std::make_pair(rule, std::string("removed")));

  // Neither the pull nor the full sync of a new connection carries it.
  const auto pulled = AgentGet(agent_, "/forward-agent-api/rules");
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_EQ(Body(pulled)["data"]["rules"], json::array()) << pulled.body;
  json full;
  // A new connection gets a full sync, which is put into full. The held back rule was this agent's
  // only one, so the sync has no "added" key at all.
  ws = ConnectForwardAgent(server_->Port(), plain_tokens_[agent_], &full);
  EXPECT_FALSE(full.contains("added")) << full;
  // Nor does the subscriber's link: a copy no agent serves only fails in
  // the client.
  EXPECT_EQ(Link("/clash").body, Refusal("not_found", "no available nodes"));

  // Asked for by id, a rule held back is no rule for the agent, as one
  // that is another agent's or does not exist: the agent's question
  // answered, not a fault.
  const std::string other = Agent("other");
  const struct {
    const char* what;
    std::string agent, rule;
  } asks[] = {
      {"held back", agent_, rule}, {"another agent's", other, rule}, {"no such rule", agent_, "fr_nosuchrule0"}};
  // The three bodies must be equal, so the agent cannot tell a rule that is held back from one
  // that is foreign or does not exist.
  for (const auto& a : asks) {
    EXPECT_EQ(AgentGet(a.agent, "/forward-agent-api/rules/" + a.rule).body, Refusal("not_found", "rule not found"))
        << a.what;
  }
  // One record for each of the three questions above. They are warnings because a rule the agent
  // may not have is an expected answer, not a failure of the server.
  const auto refused = logs_.WithMessage("failed to refresh rule");
  ASSERT_EQ(refused.size(), 3u);
  for (const auto& record : refused) EXPECT_EQ(record["level"], "WARN") << record;

  // The owner's list says why; switching it on again is refused.
  const json listed = Body(As(user_, "GET", "/user/forward-rules"))["data"]["items"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  // The status keeps what the owner asked for and stays "enabled", while sync_status tells that no
  // agent serves the rule. The status_message joins the refusal's text and the offending address
  // with a colon.
  EXPECT_EQ(listed[0]["status"], "enabled");
  EXPECT_EQ(listed[0]["sync_status"], "failed");
  EXPECT_EQ(listed[0]["status_message"], "target node address must be a public address: 169.254.169.254");
  EXPECT_EQ(As(user_, "POST", path + "/enable").body,
            Refusal("validation_error", "target node address must be a public address", "169.254.169.254"));
  // Even a change of name is refused, because an update judges the target the rule already has.
  EXPECT_EQ(As(user_, "PUT", path, json{{"name", "renamed"}}.dump()).status, 400);
}

// Creates one rule through each of the three routes, deletes their nodes while the rules are still
// off, and expects each route's enable to give the same refusal.
TEST_F(OwnerForwardRulesAPITest, ARuleWhoseNodeIsGoneIsNeverSwitchedOn) {
  const std::string node = Node("short-lived", "198.51.100.8");
  const auto user_rule = UserPost("/user/forward-rules", ToNode(agent_, "u", node));
  const auto sub_rule = UserPost(SubPath(), ToNode(agent_, "s", node));
  ASSERT_EQ(user_rule.status, 201) << user_rule.body;
  ASSERT_EQ(sub_rule.status, 201) << sub_rule.body;
  // Owner 0 makes this a system node, which is why the administrator's route deletes it below,
  // while the other goes through the user's own.
  const std::string system_node = Node("system", "198.51.100.9", "", 0);
  const auto system = As(admin_, "POST", "/forward-rules", ToNode(Agent("sys"), "sys", system_node).dump());
  ASSERT_EQ(system.status, 201) << system.body;

  // Only disabled rules target the nodes, so they may go.
  ASSERT_EQ(As(user_, "DELETE", "/user/nodes/" + node).status, 204);
  ASSERT_EQ(As(admin_, "DELETE", "/nodes/" + system_node).status, 204);

  // There is no third argument here, unlike the refusals of an address: with the node gone there
  // is no target to name.
  const std::string gone = Refusal("validation_error", "target node not found");
  const std::vector<std::pair<std::string, HttpResponse>> enables = {
      {"user route",
       As(user_, "POST", "/user/forward-rules/" + std::string(Body(user_rule)["data"]["id"]) + "/enable")},
      {"subscription route",
       As(user_, "POST", SubPath() + "/" + std::string(Body(sub_rule)["data"]["id"]) + "/enable")},
      {"administrator route",
       As(admin_, "POST", "/forward-rules/" + std::string(Body(system)["data"]["id"]) + "/enable")},
  };
  for (const auto& [route, r] : enables) EXPECT_EQ(r.body, gone) << route;
  // The refusal must come before the switch: the stored status is read back to show that no rule
  // was turned on.
  for (const auto& r : {user_rule, sub_rule, system}) {
    EXPECT_EQ(Stored(Body(r)["data"]["id"])->Status().String(), "disabled");
  }
}

// The real subscription sync behind a subscription's status change, in
// place of the recording notifier.
// The forwarding usage of the subscription and of its user on a business
// clock the test moves. The subscription starts at 09:00 on 10 March.
class ForwardUsageAfterResetTest : public OwnerForwardRulesAPITest {
 protected:
  // A moment in March 2025 given in business local time: At(10, 12, 5) is 12:05 on 10 March. The
  // hours are added while the value is still local and only the sum is converted to an instant.
  static shared::Instant At(unsigned day, int hour, int minute = 0) {
    using namespace std::chrono;
    return shared::biztime::FromBizLocal(local_days{year{2025} / March / day} + hours(hour) + minutes(minute));
  }

  // Forward traffic as the forward path adds it: into the bucket of the hour.
  void Report(std::int64_t bytes) {
    // Written to Redis through a client of its own, with no agent or rule involved. The amount is
    // booked on the subscription, and the hour follows from the clock, so move the clock before
    // calling this.
    ProcessTraffic(infrastructure::cache::RedisClient::New(cfg_.Redis), QuietLogger())
        .buckets->Raise(shared::Context::Background(), SubscriptionID(sub_), "forward_rule", 1, bytes, 0);
  }

  // The clock moves past the tokens' lifetime: everyone signs in again.
  void MoveClock(shared::Instant to) {
    // The clock must be set before the logins, or the new tokens would be dated to the old time
    // and could already have run out.
    clock_.Set(to);
    admin_ = Login("admin@example.com");
    user_ = Login("user@example.com");
  }

  // A member with an initializer is built before SetUp runs, so the subscription made there
  // already starts at this time.
  ManualClock clock_{At(10, 9)};
};

// A usage reset: what was reported before it, earlier in its hour and its
// day, is not counted again, neither from the buckets nor, two business
// days on, from the day's daily row.
TEST_F(ForwardUsageAfterResetTest, AResetPeriodCountsOnlyWhatCameAfterIt) {
  // Asks both usage routes and returns the subscription's figure first, then the user's. With a
  // single subscription the two must agree.
  const auto used = [&] {
    std::vector<std::uint64_t> out;
    for (const std::string& path : {SubPath() + "/usage", std::string("/user/forward-rules/usage")}) {
      const auto r = As(user_, "GET", path);
      EXPECT_EQ(r.status, 200) << path << ": " << r.body;
      out.push_back(Body(r)["data"]["traffic_used"].get<std::uint64_t>());
    }
    return out;
  };
  using Both = std::vector<std::uint64_t>;
  // Only the clock is moved here, without new logins, as no request is sent before the next
  // MoveClock. The totals then are 300 at 09:10 plus 600 at 12:05, or 900.
  clock_.Set(At(10, 9, 10));
  Report(300);
  MoveClock(At(10, 12, 5));
  Report(600);
  EXPECT_EQ(used(), (Both{900, 900}));

  // The reset falls into the same hour as the 600. With the 50 reported at 12:30 that hour comes
  // to 650, of which only 50 may count afterwards, so leaving out whole hours before the reset
  // would not be enough.
  MoveClock(At(10, 12, 20));
  // This route is called with the subscription's row number, not with its public id as the status
  // route is.
  const auto reset =
      As(admin_, "POST", "/admin/subscriptions/" + std::to_string(SubscriptionID(sub_)) + "/reset-usage");
  ASSERT_EQ(reset.status, 200) << reset.body;
  MoveClock(At(10, 12, 30));
  Report(50);
  EXPECT_EQ(used(), (Both{50, 50})) << "subscription, user";

  // The reset's day leaves the buckets: it is read from its daily row.
  MoveClock(At(11, 3));
  // Run on 11 March, so the day rolled up is the 10th. Its traffic comes to 300 + 600 + 50 = 950,
  // of which 900 lie before the reset.
  RollUpYesterday(*router_->usage->Aggregator, shared::Context::Background());
  MoveClock(At(11, 8));
  Report(30);
  MoveClock(At(12, 4));
  // 50 left of the reset's day plus the 30 of 11 March make 80. Taking the whole daily row would
  // give 980, and dropping the row would give 30.
  EXPECT_EQ(used(), (Both{80, 80})) << "subscription, user";
}

// With the real sync in place, suspending a subscription switches its rules off and lifting the
// suspension switches them on again. This can happen after the request was answered, so the tests
// wait with Eventually.
class OwnerRulesSubscriptionChangeTest : public OwnerForwardRulesAPITest {
 protected:
  void Configure() override {
    // The parent's Configure still has to run, as it sets up the log capture.
    OwnerForwardRulesAPITest::Configure();
    overrides_.Subscriptions.Notifier = nullptr;
  }
};

TEST_F(OwnerRulesSubscriptionChangeTest, ReactivationLeavesOffARuleWhoseNodeIsGone) {
  const std::string node = Node("short-lived", "198.51.100.8");
  const auto to_node = UserPost(SubPath(), ToNode(agent_, "to-node", node));
  const auto to_address = UserPost(SubPath(), Direct(agent_, "to-address"));
  ASSERT_EQ(to_node.status, 201) << to_node.body;
  ASSERT_EQ(to_address.status, 201) << to_address.body;
  const std::string gone = Body(to_node)["data"]["id"];
  const std::string kept = Body(to_address)["data"]["id"];
  // Both rules must be on before the suspension, so that there is something for the sync to switch
  // off and later bring back.
  for (const auto& rule : {gone, kept}) ASSERT_EQ(As(user_, "POST", SubPath() + "/" + rule + "/enable").status, 200);

  ASSERT_EQ(As(admin_, "PATCH", "/admin/subscriptions/" + sub_ + "/status",
               json{{"status", "suspended"}, {"reason", "late payment"}}.dump())
                .status,
            200);
  // The node can only be deleted once no enabled rule targets it, so the deletion waits until the
  // sync has switched the rule off.
  ASSERT_TRUE(Eventually([&] { return Stored(gone)->Status().String() == "disabled"; }));
  ASSERT_EQ(As(user_, "DELETE", "/user/nodes/" + node).status, 204);

  // The activation itself goes through; only the rule with nowhere to go
  // stays off.
  const auto back = As(admin_, "POST", "/admin/subscriptions/" + sub_ + "/unsuspend");
  ASSERT_EQ(back.status, 200) << back.body;
  // Wait for the rule that should come back first: it shows that the sync has run. "disabled"
  // alone would also be true before it started.
  EXPECT_TRUE(Eventually([&] { return Stored(kept)->Status().String() == "enabled"; }));
  EXPECT_EQ(Stored(gone)->Status().String(), "disabled");
}

// Sends texts that are too long or hold control characters through the create, update and batch
// routes of owners and administrators. Each refusal must name the field, and the rule "mine" must
// come through all of them unchanged.
TEST_F(OwnerForwardRulesAPITest, TextsPastTheirColumnsAndNamesWithControlsAreRefusedNamingTheField) {
  const auto mine = UserPost("/user/forward-rules", Direct(agent_, "mine"));
  ASSERT_EQ(mine.status, 201) << mine.body;
  const std::string rule = Body(mine)["data"]["id"];
  struct Case {
    const char* what;
    const SignedIn* who;
    std::string method, target;
    json body;
    std::string field;  // as the refusal names it: the binding's record field, or the
                        // JSON key where the update judges a changed text
  };
  // One character more than fits; the end of the test shows that a hundred are accepted.
  const std::string long_name(101, 'n');
  // The literals need care. The name with NUL has an explicit length of 3, or it would end at the
  // "a". "a\x1F" and "b" are separate literals because \x1Fb would be read as one longer hex
  // escape. C2 85 and E2 80 A8 are the UTF-8 forms of U+0085 and U+2028, so the JSON stays valid.
  const std::vector<Case> cases = {
      {"name past its column", &user_, "POST", "/user/forward-rules", Direct(agent_, long_name), "'Name'"},
      {"name with NUL", &user_, "POST", "/user/forward-rules", Direct(agent_, std::string("a\0b", 3)), "'Name'"},
      {"name with ESC", &user_, "POST", SubPath(), Direct(agent_, "a\x1B[2Jb"), "'Name'"},
      {"name with DEL", &user_, "POST", SubPath(), Direct(agent_, "a\x7F"), "'Name'"},
      {"name with C1", &user_, "PUT", "/user/forward-rules/" + rule, json{{"name", "a\xC2\x85"}}, "name must"},
      {"name with U+2028", &user_, "PUT", SubPath() + "/" + rule, json{{"name", "a\xE2\x80\xA8"}}, "name must"},
      {"remark past its column", &user_, "PUT", "/user/forward-rules/" + rule, json{{"remark", std::string(501, 'r')}},
       "'Remark'"},
      {"address past its column", &admin_, "POST", "/forward-rules",
       With(Direct(agent_, "x"), {{"target_address", std::string(256, 'a')}}), "'TargetAddress'"},
      {"batch update name", &user_, "PATCH", "/user/forward-rules/batch",
       json{{"updates", json::array({json{{"rule_id", rule},
                                          {"name",
                                           "a\x1F"
                                           "b"}}})}},
       "name must"},
      {"administrator batch update name", &admin_, "PATCH", "/forward-rules/batch",
       json{{"updates", json::array({json{{"rule_id", rule}, {"name", long_name}}})}}, "'Name'"},
  };
  for (const auto& k : cases) {
    const auto r = As(*k.who, k.method, k.target, k.body.dump());
    EXPECT_EQ(r.status, 400) << k.what << ": " << r.body;
    const std::string message = Body(r)["error"]["message"];
    EXPECT_NE(message.find(k.field), std::string::npos) << k.what << ": " << message;
  }
  // Several cases tried to rename this very rule, alone or in a batch, so the old name shows that
  // none of them was stored.
  EXPECT_EQ(Stored(rule)->Name(), "mine");

  // A batch creation refuses the item alone.
  const auto batch = As(user_, "POST", "/user/forward-rules/batch",
                        json{{"rules", json::array({Direct(agent_, "a\x1B"), Direct(agent_, "fine")})}}.dump());
  // The batch as a whole answers 200 although one item was refused; the outcome of each item is in
  // the succeeded and failed lists.
  ASSERT_EQ(batch.status, 200) << batch.body;
  const json data = Body(batch)["data"];
  EXPECT_EQ(data["succeeded"].size(), 1u) << batch.body;
  ASSERT_EQ(data["failed"].size(), 1u) << batch.body;
  EXPECT_NE(std::string(data["failed"][0]["reason"]).find("'Name'"), std::string::npos) << batch.body;

  // The column counts characters: a hundred two-byte ones fit.
  std::string wide;
  // C3 A9 is one character in UTF-8, so the name has 100 characters but 200 bytes. A check that
  // counted bytes would refuse it.
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  const auto renamed = As(user_, "PUT", "/user/forward-rules/" + rule, json{{"name", wide}}.dump());
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Stored(rule)->Name(), wide);
}

// Six creations race for two places. A limit that is checked and then used in separate steps would
// let several requests see the same free place.
TEST_F(OwnerForwardRulesAPITest, ConcurrentCreationsNeverPassTheLimit) {
  constexpr int kRequests = 6;
  // Atomic because the threads below increase it at the same time.
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value, as the loop changes it while the threads start. The rest is
    // captured by reference, which holds because all threads are joined before the function ends.
    threads.emplace_back([&, i] {
      if (UserPost("/user/forward-rules", Direct(agent_, "r" + std::to_string(i))).status == 201) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 2);
  // The rows are counted as well as the answers: a request that was refused but still left a rule
  // would only show here.
  EXPECT_EQ(router_->forward->RuleRepo->CountByUserID(shared::Context::Background(), UserID("user@example.com")), 2);
}

TEST_F(OwnerForwardRulesAPITest, BatchCreationAppliesTheLimitAndTheTypes) {
  // "a" and "c" take the two places, "b" fails on its type and uses none, and "d" finds the limit
  // reached.
  const json batch = {{"rules",
                       {Direct(agent_, "a"), With(Direct(agent_, "b"), {{"rule_type", "chain"}}), Direct(agent_, "c"),
                        Direct(agent_, "d")}}};
  const auto r = As(user_, "POST", "/user/forward-rules/batch", batch.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const json data = Body(r)["data"];
  ASSERT_EQ(data["succeeded"].size(), 2u) << r.body;
  // The index is the item's position in the request, so "c" keeps 2 although "b" before it failed.
  EXPECT_EQ(data["succeeded"][0]["index"], 0);
  EXPECT_EQ(data["succeeded"][1]["index"], 2);
  // A refused item never got a rule id, so its entry carries the name in the id field.
  EXPECT_EQ(data["failed"], json::parse(R"([{"id":"b","reason":"rule type not allowed by your subscription plan"},
                                            {"id":"d","reason":"forward rule limit exceeded"}])"));
}

TEST_F(OwnerForwardRulesAPITest, SubscriptionRulesNeedAUsableSubscriptionAndAFreeEntryPort) {
  // An administrator's chain holds port 31000 on the agent as a hop port.
  const std::string entry = Agent("entry");
  // The chain starts at another agent and only passes through agent_, where chain_port_config
  // gives it port 31000. The port is taken on that agent all the same, so the user's rule below
  // gets a 409.
  const auto chain = As(admin_, "POST", "/forward-rules",
                        json{{"agent_id", entry},
                             {"rule_type", "direct_chain"},
                             {"name", "chain"},
                             {"chain_agent_ids", {agent_}},
                             {"chain_port_config", {{agent_, 31000}}},
                             {"target_address", "203.0.113.20"},
                             {"target_port", 443},
                             {"protocol", "tcp"}}
                            .dump());
  ASSERT_EQ(chain.status, 201) << chain.body;
  const auto taken = UserPost(SubPath(), With(Direct(agent_, "taken"), {{"listen_port", 31000}}));
  EXPECT_EQ(taken.status, 409) << taken.body;

  // This body names no listen_port, so the conflict above does not concern it.
  const auto created = UserPost(SubPath(), Direct(agent_, "mine"));
  ASSERT_EQ(created.status, 201) << created.body;
  const json data = Body(created)["data"];
  EXPECT_EQ(data["subscription_id"], SubscriptionID(sub_));
  const std::string rule = data["id"];
  // "MIN" finds "mine": the filter matches part of a name and ignores case.
  const json listed = Body(As(user_, "GET", SubPath() + "?name=MIN"))["data"];
  ASSERT_EQ(listed["items"].size(), 1u) << listed;
  EXPECT_EQ(listed["items"][0]["id"], rule);
  // Only "mine" is counted; the rule refused for its port left nothing behind.
  EXPECT_EQ(Body(As(user_, "GET", SubPath() + "/usage"))["data"]["rule_count"], 1);

  // A rule is reached only under its own subscription.
  const std::string second = Subscribe(plan_);
  // The second subscription has the same user and plan, yet the answer is 404: belonging to the
  // same user is not enough.
  EXPECT_EQ(As(user_, "GET", "/subscriptions/" + second + "/forward-rules/" + rule).status, 404);
  EXPECT_EQ(As(user_, "GET", SubPath() + "/" + rule).status, 200);

  // Suspended: nothing is created, changed or switched on.
  ASSERT_EQ(As(admin_, "PATCH", "/admin/subscriptions/" + sub_ + "/status",
               json{{"status", "suspended"}, {"reason", "abuse"}}.dump())
                .status,
            200);
  // All four requests are sent while the list is built, before the first answer is checked. The
  // third goes through the user's route, which is refused too because the rule is bound to the
  // suspended subscription.
  for (const auto& r :
       {As(user_, "POST", SubPath() + "/" + rule + "/enable"),
        As(user_, "PUT", SubPath() + "/" + rule, json{{"name", "renamed"}}.dump()),
        As(user_, "POST", "/user/forward-rules/" + rule + "/enable"), UserPost(SubPath(), Direct(agent_, "late"))}) {
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(Body(r)["error"]["message"], "subscription is not active") << r.body;
  }
  EXPECT_EQ(Stored(rule)->Status().String(), "disabled");
  EXPECT_EQ(Stored(rule)->Name(), "mine");
}

// Covers both kinds of group member. Agents go only into groups of forward plans and move from one
// to another; rules are refused there and go into the node plan's group instead.
TEST_F(OwnerForwardRulesAPITest, GroupMembersOfEachKindFollowTheirPlanType) {
  // Agents join forward plans' groups only, and move between them.
  const std::string node_plan = NewPlan("nodes", AllCycles());
  const std::string node_group = Group("node-group", node_plan);
  const std::string other = Group("relays-2", plan_);
  // The wrong plan type refuses the whole request with 400, whereas a bad id further down only
  // fails its own entry.
  auto r = Members("POST", node_group, "forward-agents", {agent_});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"]["message"],
            "resource group's plan type is not forward, cannot add forward agent resources");
  // One id that moves, one well formed but unknown, and one with another prefix. The last two fail
  // for different reasons and do not hold back the first.
  r = Members("POST", other, "forward-agents", {agent_, "fa_missing0000", "node_abc"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"], json::parse(R"({"succeeded":[")" + agent_ + R"("],"failed":[
      {"id":"fa_missing0000","reason":"forward agent not found"},
      {"id":"node_abc","reason":"invalid agent ID format"}]})"));
  // Joining the second group took the agent out of the first: an agent is a member of one group at
  // a time.
  EXPECT_EQ(Body(As(admin_, "GET", "/admin/resource-groups/" + group_ + "/forward-agents"))["data"]["total"], 0);
  const json listed = Body(As(admin_, "GET", "/admin/resource-groups/" + other + "/forward-agents"))["data"];
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["group_id"], other);
  r = Members("DELETE", group_, "forward-agents", {agent_});
  EXPECT_EQ(Body(r)["data"]["failed"][0]["reason"], "forward agent does not belong to this group");

  // Rules join node and hybrid plans' groups only; the list shows system
  // rules alone.
  const auto system = As(admin_, "POST", "/forward-rules", Direct(Agent("sys"), "system").dump());
  ASSERT_EQ(system.status, 201) << system.body;
  const std::string system_rule = Body(system)["data"]["id"];
  r = Members("POST", group_, "forward-rules", {system_rule});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"]["message"],
            "forward plan resource groups cannot bind forward rules, only node and hybrid plans support this");
  Join(other, agent_);  // still there: adding again succeeds without a change
  // This still works after the agent's move because the second group is bound to the same plan_
  // that the user subscribes to.
  const auto mine = UserPost("/user/forward-rules", Direct(agent_, "mine"));
  ASSERT_EQ(mine.status, 201) << mine.body;
  const std::string user_rule = Body(mine)["data"]["id"];
  // The system rule is listed twice and counts as a success both times, since adding a member
  // again changes nothing. The user's rule succeeds as well, but the list below leaves it out.
  r = Members("POST", node_group, "forward-rules", {system_rule, user_rule, system_rule});
  EXPECT_EQ(Body(r)["data"]["succeeded"].size(), 3u) << r.body;
  const json rules = Body(As(admin_, "GET", "/admin/resource-groups/" + node_group + "/forward-rules"))["data"];
  ASSERT_EQ(rules["items"].size(), 1u) << rules;
  EXPECT_EQ(rules["items"][0]["id"], system_rule);
  EXPECT_EQ(rules["items"][0]["group_ids"], json::array({node_group}));
  // Removal is not repeatable in the same way: the first mention takes the rule out, so the second
  // finds it no longer in the group and is reported as failed.
  r = Members("DELETE", node_group, "forward-rules", {system_rule, system_rule});
  EXPECT_EQ(Body(r)["data"], json::parse(R"({"succeeded":[")" + system_rule + R"("],"failed":[
      {"id":")" + system_rule + R"(","reason":"forward rule does not belong to this group"}]})"));
  EXPECT_TRUE(Stored(system_rule)->GroupIDs().empty());
}

}  // namespace
}  // namespace tavok::testing
