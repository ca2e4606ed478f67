// Whether a subscription may be used now is one rule: a status that grants
// service ("active", "trialing"), a start that has come and an end not
// passed. Every path that grants access applies it, through the real route
// table over a real socket: the link, the node agents' subscriber lists
// (REST and the full list a connecting agent gets), the single pushes, the
// forward agents' rule pull, the user's forward plans, the dashboard and
// the subscription record, and the quota.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/nodesync/subscription_sync.hpp"
#include "internal/application/subscription/services/quota_service.hpp"
#include "internal/domain/subscription/repository.hpp"
#include "internal/domain/subscription/subscription.hpp"
#include "internal/infrastructure/repository/node_sync_repository.hpp"
#include "internal/interfaces/http/wire/realtime.hpp"
#include "internal/interfaces/http/wire/stores.hpp"
#include "internal/interfaces/http/wire/usage.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/subscription_link_fixture.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/ws_client.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;

class UsableNowTest : public SubscriptionLinkTest {
 protected:
  // The quota entries are keyed by subscription ids every test's database
  // starts again from.
  void Configure() override { cfg_.Redis = ScratchRedisConfig(); }

  // A subscription of the user written as the stores write one.
  std::uint64_t Subscription(std::uint64_t user, std::uint64_t plan, const std::string& token,
                             const std::string& status, const std::string& start, const std::string& end) {
    const std::string n = std::to_string(++seq_);
    const std::string u = std::to_string(user);
    return Insert(
        "INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status, "
        "start_date, end_date, current_period_start, current_period_end, created_at, updated_at) VALUES ('sub_un" +
        n + "', 'uuid-un" + n + "', " + Q(token) + ", " + u + ", 'user', " + u + ", " + std::to_string(plan) + ", " +
        Q(status) + ", " + start + ", " + end + ", " + start + ", " + end + ", NOW(6), NOW(6))");
  }

  // The next subscriber push to the agent, as (subscription, change).
  static std::pair<std::string, std::string> NextPush(WsClient& agent) {
    for (int i = 0; i < 10; ++i) {
      const auto m = agent.Read(std::chrono::seconds(5));
      if (!m) return {"no push", ""};
      const json j = json::parse(m->text);
      if (j["type"] != "subscription_sync") continue;
      const json& data = j["data"];
      const std::string sid =
          data.contains("subscriptions") ? data["subscriptions"][0].value("subscription_id", "") : std::string("none");
      return {sid, data["change_type"]};
    }
    return {"no push", ""};
  }
};

TEST_F(UsableNowTest, EveryPathThatGrantsAccessAppliesOneRule) {
  const SignedIn admin = NewAdministrator("root@example.com");

  // A node plan whose group holds one node, whose agent connects below.
  const std::uint64_t node_plan = NewPlan("node");
  const std::string node_token = "usable-now-node-agent-token";
  const std::uint64_t node = NewNode({.name = "edge",
                                      .groups = {NewGroup(node_plan)},
                                      .token_hash = shared::utils::SHA256Hex(node_token),
                                      .config_columns = "encryption_method",
                                      .config_values = "'aes-256-gcm'"});
  const std::string node_sid = Column("SELECT sid FROM nodes WHERE id = " + std::to_string(node));

  // A forward plan whose group holds one forward agent.
  const std::uint64_t forward_plan = NewPlan("forward");
  const std::uint64_t forward_group = NewGroup(forward_plan);
  const auto made =
      As(admin, "POST", "/forward-agents", json{{"name", "relay"}, {"public_address", "relay.example"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string agent_sid = Body(made)["data"]["id"];
  const std::string agent_token = Body(made)["data"]["token"];
  const long long agent = Count("SELECT id FROM forward_agents WHERE sid = " + Q(agent_sid));
  const std::string group_sid = Column("SELECT sid FROM resource_groups WHERE id = " + std::to_string(forward_group));
  const auto joined = As(admin, "POST", "/admin/resource-groups/" + group_sid + "/forward-agents",
                         json{{"agent_ids", {agent_sid}}}.dump());
  ASSERT_EQ(joined.status, 200) << joined.body;

  struct Case {
    std::string status, start, end;
    std::string name;
    SignedIn user;
    std::string token, sid, rule;
    std::uint64_t id = 0;
    bool usable = false;
    std::string refusal;  // the link's words when it is not
  };
  const std::map<std::string, std::string> starts = {{"past", "DATE_SUB(NOW(6), INTERVAL 1 DAY)"},
                                                     {"future", "DATE_ADD(NOW(6), INTERVAL 10 DAY)"}};
  const std::map<std::string, std::string> ends = {{"past", "DATE_SUB(NOW(6), INTERVAL 1 HOUR)"},
                                                   {"future", "DATE_ADD(NOW(6), INTERVAL 30 DAY)"},
                                                   {"lifetime", "'2200-01-01 00:00:00'"}};
  std::vector<Case> cases;
  for (const std::string status : {"active", "trialing", "suspended"}) {
    for (const auto& [start, start_sql] : starts) {
      for (const auto& [end, end_sql] : ends) {
        Case c;
        c.status = status;
        c.start = start;
        c.end = end;
        c.name = status + ", start " + start + ", end " + end;
        // Refused in this order: the status, the start, the end.
        if (status == "suspended") {
          c.refusal = "subscription is suspended";
        } else if (start == "future") {
          c.refusal = "subscription has not started";
        } else if (end == "past") {
          c.refusal = "subscription is expired";
        }
        c.usable = c.refusal.empty();
        const std::string n = std::to_string(cases.size());
        const std::string email = "holder" + n + "@example.com";
        c.user = NewAccount(email);
        const auto user = static_cast<std::uint64_t>(Count("SELECT id FROM users WHERE email = " + Q(email)));
        c.token = "UsableNowToken" + n + std::string(29 - n.size(), 'x');
        c.id = Subscription(user, node_plan, c.token, status, start_sql, end_sql);
        c.sid = Column("SELECT sid FROM subscriptions WHERE id = " + std::to_string(c.id));
        // The same dates on the forward plan, with a rule of that
        // subscription on the agent.
        const std::uint64_t forwarding =
            Subscription(user, forward_plan, "Fwd" + c.token.substr(3), status, start_sql, end_sql);
        c.rule = "fr_usable" + n;
        Exec(
            "INSERT INTO forward_rules (sid, agent_id, user_id, subscription_id, rule_type, name, listen_port, "
            "target_address, target_port, protocol, status, created_at, updated_at) VALUES (" +
            Q(c.rule) + ", " + std::to_string(agent) + ", " + std::to_string(user) + ", " + std::to_string(forwarding) +
            ", 'direct', 'r" + n + "', " + std::to_string(30000 + cases.size()) +
            ", '203.0.113.10', 443, 'tcp', 'enabled', NOW(6), NOW(6))");
        cases.push_back(std::move(c));
      }
    }
  }
  std::set<std::string> usable_sids, usable_rules;
  for (const auto& c : cases) {
    if (!c.usable) continue;
    usable_sids.insert(c.sid);
    usable_rules.insert(c.rule);
  }
  ASSERT_EQ(usable_sids.size(), 4u);

  // The node agent's subscriber list, over REST and as the full list a
  // connecting agent is sent.
  const auto listed =
      SendRequest(server_->Port(), "GET", "/agents/" + node_sid + "/subscriptions", {}, {{"X-Node-Token", node_token}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::set<std::string> rest;
  const json list = Body(listed);
  for (const auto& s : list["data"]) {
    if (s["subscription_id"] != "node-forwarding") rest.insert(s["subscription_id"]);
  }
  EXPECT_EQ(rest, usable_sids) << listed.body;
  WsClient node_agent(server_->Port(), "/ws/node-agent?token=" + node_token);
  std::set<std::string> full;
  for (int i = 0; i < 2; ++i) {
    const auto m = node_agent.Read(std::chrono::seconds(5));
    ASSERT_TRUE(m) << "message " << i;
    const json j = json::parse(m->text);
    if (j["type"] != "subscription_sync") continue;
    for (const auto& s : j["data"]["subscriptions"]) {
      if (s["subscription_id"] != "node-forwarding") full.insert(s["subscription_id"]);
    }
  }
  EXPECT_EQ(full, usable_sids);

  // The forward agent pulls the rules of usable subscriptions only.
  const auto pulled =
      SendRequest(server_->Port(), "GET", "/forward-agent-api/rules", {}, {{"Authorization", "Bearer " + agent_token}});
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  std::set<std::string> rules;
  const json pull = Body(pulled);
  for (const auto& r : pull["data"]["rules"]) rules.insert(r["id"]);
  EXPECT_EQ(rules, usable_rules) << pulled.body;

  const shared::Context ctx = shared::Context::Background();
  infrastructure::repository::NodeSyncRepository events(store_->DB());
  auto& pushes = *router_->node_sync->SubscriptionSync;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link: served, or refused with why.
    const auto link = Fetch("/s/" + c.token);
    if (c.usable) {
      EXPECT_EQ(link.status, 200) << link.body;
    } else {
      EXPECT_EQ(link.body, Refusal("validation_error", c.refusal));
    }

    // The subscription record and the dashboard.
    const auto record = As(c.user, "GET", "/subscriptions/" + c.sid);
    ASSERT_EQ(record.status, 200) << record.body;
    EXPECT_EQ(Body(record)["data"]["is_active"], c.usable);
    const auto dashboard = As(c.user, "GET", "/users/me/dashboard");
    ASSERT_EQ(dashboard.status, 200) << dashboard.body;
    const json board = Body(dashboard);
    for (const auto& s : board["data"]["subscriptions"]) {
      EXPECT_EQ(s["is_active"], c.usable) << s["id"];
    }

    // The forward agents the user's forward plans reach.
    const auto agents = As(c.user, "GET", "/user/forward-agents");
    ASSERT_EQ(agents.status, 200) << agents.body;
    EXPECT_EQ(Body(agents)["data"]["total"], c.usable ? 1 : 0);

    // The push of a change heard from another process (the subscription
    // read again by id) and of one made here.
    const auto heard = events.GetByID(ctx, c.id);
    ASSERT_TRUE(heard);
    pushes.NotifySubscriptionChange(ctx, *heard, application::nodesync::kSyncAdded);
    EXPECT_EQ(NextPush(node_agent), std::make_pair(c.sid, std::string(c.usable ? "added" : "removed")));
    const auto stored = router_->stores->Subscriptions->GetByID(ctx, c.id);
    ASSERT_TRUE(stored);
    pushes.NotifySubscriptionUpdate(ctx, *stored);
    pushes.WaitPushes();
    EXPECT_EQ(NextPush(node_agent), std::make_pair(c.sid, std::string(c.usable ? "updated" : "removed")));

    // The quota is loaded for a subscription in use only.
    EXPECT_EQ(router_->usage->QuotaCacheSync->LoadQuotaByID(ctx, c.id).has_value(), c.usable);
  }
}

}  // namespace
}  // namespace tavok::testing
