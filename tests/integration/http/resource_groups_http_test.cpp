// The /admin/resource-groups routes through a real socket, over the real
// route table and a migrated scratch database.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/resource/usecases/resource_group_use_cases.hpp"
#include "internal/domain/node/node.hpp"
#include "internal/infrastructure/repository/node_repository.hpp"
#include "internal/infrastructure/repository/plan_repository.hpp"
#include "internal/infrastructure/repository/resource_group_repository.hpp"
#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/resource_group_handler.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/id/id.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;
namespace dn = ::tavok::domain::node;
namespace node_vo = ::tavok::domain::node::valueobjects;

// Sends resource group requests through a real socket as a signed-in administrator, then compares
// the status, the body and sometimes the stored row. Plans and groups are made through the API and
// so come back as public ids, while nodes, which these tests do not create by request, are saved
// straight through the repository. SetUp has to finish first, because the helpers use the
// administrator's session and the node store it prepares. Most tests follow one group through a
// chain of requests, so their steps depend on order. The last one runs a second server whose group
// store changes the row between read and save.
class ResourceGroupsAPITest : public UserAPITest {
 protected:
  // A fatal failure or a skip inside the base SetUp only returns from that function, so it is
  // checked here before the database is touched. The role is written before the login, so the
  // session is opened by an account that is already an administrator.
  void SetUp() override {
    UserAPITest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(Register("admin@example.com", "Ad Min").status, 201);
    Exec("UPDATE users SET role = 'admin' WHERE email = 'admin@example.com'");
    admin_ = Login("admin@example.com");
    nodes_ = infrastructure::repository::NewNodeRepository(store_->DB(), log_);
  }

  // Runs the text as it stands, with nothing bound or escaped; callers pass literals and numeric
  // ids only.
  void Exec(const std::string& sql) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    *conn << sql;
  }

  // A plan of the type; its public id.
  std::string NewPlan(const std::string& slug, const std::string& type = "node") {
    // The slug matters beyond the request: a test that needs the plan's numeric id looks it up by
    // slug. json::array keeps the single pricing a list of one object.
    const json body = {
        {"name", "Plan " + slug},
        {"slug", slug},
        {"plan_type", type},
        {"pricings",
         json::array({{{"billing_cycle", "monthly"}, {"price", 500}, {"currency", "USD"}, {"is_active", true}}})}};
    const auto r = As(admin_, "POST", "/plans", body.dump());
    // ASSERT_EQ can only be used in a function returning void, so a refused plan is recorded here
    // and the helper still goes on to read the id.
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["data"]["id"];
  }

  // Hands back the raw answer, so tests of refusals can use it; NewGroup is the variant that
  // expects a 201.
  HttpResponse Create(const json& body) { return As(admin_, "POST", "/admin/resource-groups", body.dump()); }

  // A group of the plan; its public id.
  std::string NewGroup(const std::string& name, const std::string& plan_sid) {
    const auto r = Create({{"name", name}, {"plan_id", plan_sid}});
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["data"]["sid"];
  }

  // A stored Shadowsocks node, owned by the user when one is given.
  dn::NodePtr NewNode(const std::string& name, std::optional<std::uint64_t> owner = std::nullopt) {
    dn::NewNodeParams p;
    p.Name = name;
    p.ServerAddress = node_vo::NewServerAddress("1.2.3.4");
    // Every node gets the same server address, so the port is what tells them apart: the first
    // node of a test gets 8000, the second 8001.
    p.AgentPort = static_cast<std::uint16_t>(8000 + next_port_++);
    p.Protocol = node_vo::Protocol::Shadowsocks();
    p.EncryptionConfig = node_vo::NewEncryptionConfig("aes-256-gcm");
    dn::NodePtr node = dn::NewNode(p, [] { return shared::id::NewNodeID(); });
    // The owner is set before the save so that it is stored with the node. Without one the node
    // can join a plan's group; with one the batch route refuses it.
    node->SetUserID(owner);
    nodes_->Create(shared::Context::Background(), *node);
    return node;
  }

  // Reads the node back from the database, because the object a test holds was built before the
  // requests changed the memberships. The ids are the numeric ones, not the "rg_" ids the API
  // shows.
  std::vector<std::uint64_t> GroupIDsOf(const dn::NodePtr& node) {
    return nodes_->GetByID(shared::Context::Background(), node->ID())->GroupIDs();
  }

  // POST adds the nodes and DELETE removes them. Ids written in braces become a JSON array even
  // when there is one, so {live->SID()} sends a list of one id.
  HttpResponse Nodes(const std::string& method, const std::string& group, const json& ids) {
    return As(admin_, method, "/admin/resource-groups/" + group + "/nodes", json{{"node_ids", ids}}.dump());
  }

  SignedIn admin_;
  std::shared_ptr<dn::NodeRepository> nodes_;
  // GoogleTest builds a new fixture for each test, so the count starts again at 0 every time.
  int next_port_ = 0;
};

// {"success": false, "error": {"type": ..., "message": ...}}
json RefusalBody(const std::string& type, const std::string& message) {
  // Tests compare the whole body with this, so an extra field fails them as much as a changed
  // word. In the answers expected here, a malformed body has the type "validation_error" and the
  // other refusals have "error".
  return json{{"success", false}, {"error", {{"type", type}, {"message", message}}}};
}

// One group goes through its whole life, and the version check near the end counts the writes made
// on the way. A request added before it that changes the group changes the expected number.
TEST_F(ResourceGroupsAPITest, LifecycleAnswersWithTheGroupAndItsPlan) {
  const std::string plan = NewPlan("basic");
  auto r = Create({{"name", "Asia"}, {"plan_id", plan}});
  ASSERT_EQ(r.status, 201) << r.body;
  json body = Body(r);
  EXPECT_EQ(body["message"], "Resource group created successfully");
  const json created = body["data"];
  const std::string sid = created["sid"];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sid.rfind("rg_", 0), 0u);
  EXPECT_EQ(created["plan_id"], plan);
  EXPECT_EQ(created["status"], "active");
  EXPECT_FALSE(created.contains("description")) << "left out when empty";
  const std::string path = "/admin/resource-groups/" + sid;

  r = As(admin_, "GET", path);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"], created) << "what the create answered is what is stored";
  EXPECT_FALSE(Body(r).contains("message"));

  // Only the description is sent, and the name must survive: a field absent from a PATCH is left
  // as it was.
  r = As(admin_, "PATCH", path, json{{"description", "tokyo"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Resource group updated successfully");
  EXPECT_EQ(Body(r)["data"]["name"], "Asia");
  EXPECT_EQ(Body(r)["data"]["description"], "tokyo");
  // Renaming to its own name is no clash; an empty body changes nothing.
  EXPECT_EQ(As(admin_, "PATCH", path, json{{"name", "Asia"}}.dump()).status, 200);
  r = As(admin_, "PATCH", path, "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["description"], "tokyo");

  r = As(admin_, "POST", path + "/deactivate");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Resource group deactivated successfully");
  EXPECT_EQ(Body(r)["data"]["status"], "inactive");
  // Repeating the switch is answered as a success, not a conflict, and the version check below
  // shows that it writes nothing.
  EXPECT_EQ(As(admin_, "POST", path + "/deactivate").status, 200) << "already inactive";
  r = As(admin_, "POST", path + "/activate");
  EXPECT_EQ(Body(r)["message"], "Resource group activated successfully");
  EXPECT_EQ(Body(r)["data"]["status"], "active");
  // The version starts at 1 and goes to 2 with the description, 3 with the deactivation and 4 with
  // the activation. The rename to the same name, the empty body and the second deactivation must
  // not raise it. The query needs no condition because the table holds this one group.
  EXPECT_EQ(Count("SELECT version FROM resource_groups"), 4) << "description, deactivate, activate";

  r = As(admin_, "DELETE", path);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // Deleting is not repeatable: the second DELETE gets the same 404 as a read, unlike the status
  // routes, which accept a repeat.
  for (const char* method : {"GET", "DELETE"}) {
    r = As(admin_, method, path);
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(Body(r), RefusalBody("error", "resource group not found")) << method;
  }
}

TEST_F(ResourceGroupsAPITest, NamesAreUniqueAmongLiveGroupsOnly) {
  const std::string plan = NewPlan("basic");
  const std::string asia = NewGroup("Asia", plan);
  const std::string europe = NewGroup("Europe", plan);

  auto r = Create({{"name", "Asia"}, {"plan_id", plan}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Body(r), RefusalBody("error", "resource group name already exists"));
  // The name check applies to renaming as well as creating, with the same answer.
  r = As(admin_, "PATCH", "/admin/resource-groups/" + europe, json{{"name", "Asia"}}.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Body(r), RefusalBody("error", "resource group name already exists"));

  // Deleting the holder frees the name, so the create that was just answered with 409 now gets
  // 201. The new group holds "Asia" from here on, which is why Europe is renamed to "Asia 2".
  ASSERT_EQ(As(admin_, "DELETE", "/admin/resource-groups/" + asia).status, 204);
  EXPECT_EQ(Create({{"name", "Asia"}, {"plan_id", plan}}).status, 201);
  EXPECT_EQ(As(admin_, "PATCH", "/admin/resource-groups/" + europe, json{{"name", "Asia 2"}}.dump()).status, 200);
}

TEST_F(ResourceGroupsAPITest, RefusalsBeforeAndAfterTheUseCase) {
  const std::string plan = NewPlan("basic");
  const std::string sid = NewGroup("Asia", plan);
  const json bad_id = RefusalBody("error", "invalid resource group ID format, expected rg_xxxxx");
  const json bad_body = RefusalBody("validation_error", "Invalid request body");
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    json answer;
  };
  // An id is first judged by its prefix: "rgx1y2z3" lacks the underscore and gets 400, while a
  // bare "rg_" passes that check and fails only at the lookup, with 404. An unknown group in the
  // path is a 404, but an unknown plan in the body is a 400. Names holding an escape character or
  // a U+2028 line separator are refused as malformed bodies, like the overlong ones.
  const std::vector<Case> cases = {
      {"GET", "/admin/resource-groups/node_x1y2z3a4b5c6", "", 400, bad_id},
      {"GET", "/admin/resource-groups/rgx1y2z3", "", 400, bad_id},
      {"POST", "/admin/resource-groups/plan_abc/nodes", R"({"node_ids":["n"]})", 400, bad_id},
      {"GET", "/admin/resource-groups/rg_", "", 404, RefusalBody("error", "resource group not found")},
      {"POST", "/admin/resource-groups/rg_abcdefghijkl/nodes", R"({"node_ids":["node_a"]})", 404,
       RefusalBody("error", "resource group not found")},
      {"POST", "/admin/resource-groups", json{{"name", std::string(101, 'n')}, {"plan_id", plan}}.dump(), 400,
       bad_body},
      {"POST", "/admin/resource-groups", json{{"name", "x"}}.dump(), 400, bad_body},
      {"POST", "/admin/resource-groups", json{{"name", "a\x1B[2J"}, {"plan_id", plan}}.dump(), 400, bad_body},
      {"PATCH", "/admin/resource-groups/" + sid, json{{"name", "a\xE2\x80\xA8"}}.dump(), 400, bad_body},
      {"POST", "/admin/resource-groups", "not json", 400, bad_body},
      {"POST", "/admin/resource-groups", json{{"name", "x"}, {"plan_id", "plan_nothere"}}.dump(), 400,
       RefusalBody("error", "plan not found")},
      {"PATCH", "/admin/resource-groups/" + sid, R"({"name":""})", 400, bad_body},
      {"PATCH", "/admin/resource-groups/" + sid, json{{"description", std::string(501, 'd')}}.dump(), 400, bad_body},
      {"POST", "/admin/resource-groups/" + sid + "/nodes", R"({"node_ids":[]})", 400, bad_body},
      {"DELETE", "/admin/resource-groups/" + sid + "/nodes", R"({"node_ids":["node_a",""]})", 400, bad_body},
      // A batch takes at most 100 ids, whatever its kind.
      {"POST", "/admin/resource-groups/" + sid + "/nodes",
       json{{"node_ids", std::vector<std::string>(101, "node_a")}}.dump(), 400, bad_body},
      {"DELETE", "/admin/resource-groups/" + sid + "/forward-agents",
       json{{"agent_ids", std::vector<std::string>(101, "fa_a")}}.dump(), 400, bad_body},
      {"POST", "/admin/resource-groups/" + sid + "/forward-rules",
       json{{"rule_ids", std::vector<std::string>(101, "fr_a")}}.dump(), 400, bad_body},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure. Each request is
  // refused, so no case leaves anything behind for the next.
  for (const Case& c : cases) {
    const auto r = As(admin_, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << "\n" << r.body;
    EXPECT_EQ(Body(r), c.answer) << c.method << " " << c.target << " " << c.body;
  }

  // Signed-in users who are not administrators reach none of it.
  const SignedIn user = NewAccount("user@example.com", "Us Er");
  // A valid session without the administrator role gets 403; no session at all gets 401.
  EXPECT_EQ(As(user, "GET", "/admin/resource-groups").status, 403);
  EXPECT_EQ(Call("GET", "/admin/resource-groups").status, 401);
}

// The creation order sets the expected listing, newest first: "Pro off" is made last and so leads,
// followed by Basic 2, 1 and 0.
TEST_F(ResourceGroupsAPITest, ListFiltersAndPages) {
  const std::string basic = NewPlan("basic");
  const std::string pro = NewPlan("pro", "hybrid");
  for (int i = 0; i < 3; ++i) NewGroup("Basic " + std::to_string(i), basic);
  const std::string off = NewGroup("Pro off", pro);
  ASSERT_EQ(As(admin_, "POST", "/admin/resource-groups/" + off + "/deactivate").status, 200);

  struct Case {
    std::string query;
    std::vector<std::string> names;
    int total, page, page_size, total_pages;
  };
  // Unusable paging values fall back to the defaults rather than to the nearest bound:
  // page_size=500 gives 20, although 100 is accepted. With 4 groups at 3 a page there are 2 pages,
  // and the second holds only "Basic 0". Filters differ on unknown values: an unknown plan is
  // ignored and all 4 groups come back, while an unknown status matches none. An empty result
  // still reports 1 page.
  const std::vector<Case> cases = {
      {"", {"Pro off", "Basic 2", "Basic 1", "Basic 0"}, 4, 1, 20, 1},
      {"?page=0&page_size=500", {"Pro off", "Basic 2", "Basic 1", "Basic 0"}, 4, 1, 20, 1},
      {"?page=x&page_size=abc", {"Pro off", "Basic 2", "Basic 1", "Basic 0"}, 4, 1, 20, 1},
      {"?page=2&page_size=3", {"Basic 0"}, 4, 2, 3, 2},
      {"?page_size=100", {"Pro off", "Basic 2", "Basic 1", "Basic 0"}, 4, 1, 100, 1},
      {"?status=&plan_id=", {"Pro off", "Basic 2", "Basic 1", "Basic 0"}, 4, 1, 20, 1},
      {"?plan_id=" + pro, {"Pro off"}, 1, 1, 20, 1},
      {"?plan_id=plan_nothere", {"Pro off", "Basic 2", "Basic 1", "Basic 0"}, 4, 1, 20, 1},
      {"?status=inactive", {"Pro off"}, 1, 1, 20, 1},
      {"?status=paused", {}, 0, 1, 20, 1},
  };
  for (const Case& c : cases) {
    const auto r = As(admin_, "GET", "/admin/resource-groups" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    const json data = Body(r)["data"];
    // The names are collected in the order received, so the comparison checks the sorting as well
    // as the filter.
    std::vector<std::string> names;
    for (const auto& item : data["items"]) names.push_back(item["name"]);
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(data["total"], c.total) << c.query;
    EXPECT_EQ(data["page"], c.page) << c.query;
    EXPECT_EQ(data["page_size"], c.page_size) << c.query;
    EXPECT_EQ(data["total_pages"], c.total_pages) << c.query;
  }
  // List items name their plan by its public id, the same value the filter takes.
  const json first = Body(As(admin_, "GET", "/admin/resource-groups?plan_id=" + pro))["data"]["items"][0];
  EXPECT_EQ(first["plan_id"], pro);
}

TEST_F(ResourceGroupsAPITest, NodeBatchesReportEachIdAndKeepUsersNodesOut) {
  const std::string plan = NewPlan("basic");
  const std::string group = NewGroup("Asia", plan);
  const dn::NodePtr live = NewNode("tokyo");
  // No account is made for owner 7; having an owner at all is enough for the refusal.
  const dn::NodePtr owned = NewNode("home", 7);

  // A batch is not all or nothing: two of the three ids fail, yet the answer is 200 and the good
  // one is added. The failures are listed in the order the ids were sent.
  auto r = Nodes("POST", group, {"node_nothere0000", live->SID(), owned->SID()});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r),
            (json{{"success", true},
                  {"data",
                   {{"succeeded", {live->SID()}},
                    {"failed",
                     {{{"id", "node_nothere0000"}, {"reason", "node not found"}},
                      {{"id", owned->SID()}, {"reason", "user-owned nodes cannot join a plan's resource group"}}}}}},
                  {"message", "Nodes added to resource group"}}));
  // Nodes keep numeric group ids, which the API does not show, so the id is read from the table,
  // where this is the only group.
  const std::uint64_t group_id = static_cast<std::uint64_t>(Count("SELECT id FROM resource_groups"));
  EXPECT_EQ(GroupIDsOf(live), (std::vector<std::uint64_t>{group_id}));
  EXPECT_TRUE(GroupIDsOf(owned).empty());

  // Adding a member again writes nothing and counts as done.
  const int version = nodes_->GetByID(shared::Context::Background(), live->ID())->Version();
  r = Nodes("POST", group, {live->SID()});
  EXPECT_EQ(Body(r)["data"], (json{{"succeeded", {live->SID()}}})) << "failed is left out when empty";
  EXPECT_EQ(nodes_->GetByID(shared::Context::Background(), live->ID())->Version(), version);

  // Removing: the same id twice is handled twice.
  r = Nodes("DELETE", group, {live->SID(), live->SID()});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Nodes removed from resource group");
  // The first removal succeeds, and by the second the node is no longer a member, so one id stands
  // in both lists.
  EXPECT_EQ(Body(r)["data"],
            (json{{"succeeded", {live->SID()}},
                  {"failed", {{{"id", live->SID()}, {"reason", "node does not belong to this group"}}}}}));
  EXPECT_TRUE(GroupIDsOf(live).empty());
  r = Nodes("DELETE", group, {"node_nothere0000"});
  // The two lists are treated differently when empty: "succeeded" stays as an empty array, while
  // "failed" is left out.
  EXPECT_EQ(Body(r)["data"], (json{{"succeeded", json::array()},
                                   {"failed", {{{"id", "node_nothere0000"}, {"reason", "node not found"}}}}}));
}

TEST_F(ResourceGroupsAPITest, ThePlanDecidesWhetherNodesMayJoin) {
  const dn::NodePtr node = NewNode("tokyo");
  const std::string forward_group = NewGroup("Relays", NewPlan("relay", "forward"));
  // Here the plan's type rules out every node, so the whole request gets 400 instead of a list of
  // failures per id.
  auto r = Nodes("POST", forward_group, {node->SID()});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r), RefusalBody("error",
                                 "forward plan resource groups cannot bind node agents, only node and hybrid plans "
                                 "support this"));
  EXPECT_TRUE(GroupIDsOf(node).empty());

  const std::string hybrid_plan = NewPlan("mixed", "hybrid");
  const std::string hybrid_group = NewGroup("Mixed", hybrid_plan);
  ASSERT_EQ(Nodes("POST", hybrid_group, {node->SID()}).status, 200);

  // A group whose plan is gone takes no new members, and still gives them up.
  ASSERT_EQ(As(admin_, "DELETE", "/plans/" + hybrid_plan).status, 200);
  // The node is already a member, and adding a member again normally counts as done. It is refused
  // here, so the missing plan outweighs the existing membership.
  r = Nodes("POST", hybrid_group, {node->SID()});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r), RefusalBody("error", "plan not found for resource group"));
  r = As(admin_, "GET", "/admin/resource-groups/" + hybrid_group);
  EXPECT_EQ(Body(r)["data"]["plan_id"], "") << "the plan is shown empty, not as a failure";
  r = Nodes("DELETE", hybrid_group, {node->SID()});
  EXPECT_EQ(Body(r)["data"]["succeeded"], json::array({node->SID()}));
}

TEST_F(ResourceGroupsAPITest, NodeListShowsEveryLiveGroupOfEachNode) {
  const std::string plan = NewPlan("basic");
  const std::string asia = NewGroup("Asia", plan);
  const std::string fast = NewGroup("Fast", plan);
  const std::string gone = NewGroup("Gone", plan);
  const dn::NodePtr tokyo = NewNode("tokyo");
  const dn::NodePtr osaka = NewNode("osaka");
  NewNode("outside");
  // The node joins this group while it is still live and keeps the membership when the group is
  // deleted below. That is what lets the test show that the listing filters out deleted groups.
  ASSERT_EQ(Nodes("POST", gone, {tokyo->SID()}).status, 200);
  ASSERT_EQ(Nodes("POST", asia, {tokyo->SID(), osaka->SID()}).status, 200);
  ASSERT_EQ(Nodes("POST", fast, {tokyo->SID()}).status, 200);
  ASSERT_EQ(As(admin_, "DELETE", "/admin/resource-groups/" + gone).status, 204);
  // Newest first at equal sort order; creation times set apart.
  Exec("UPDATE nodes SET created_at = '2026-01-01 00:00:00' WHERE id = " + std::to_string(tokyo->ID()));
  Exec("UPDATE nodes SET created_at = '2026-01-02 00:00:00' WHERE id = " + std::to_string(osaka->ID()));

  // The oversized page_size falls back to 20, as in the group list. The total of 2 leaves out the
  // node that joined no group.
  auto r = As(admin_, "GET", "/admin/resource-groups/" + asia + "/nodes?page_size=500");
  ASSERT_EQ(r.status, 200) << r.body;
  const json data = Body(r)["data"];
  EXPECT_EQ(data["total"], 2);
  EXPECT_EQ(data["page_size"], 20);
  ASSERT_EQ(data["items"].size(), 2u);
  EXPECT_EQ(data["items"][0]["id"], osaka->SID());
  EXPECT_EQ(data["items"][0]["group_ids"], json::array({asia}));
  EXPECT_EQ(data["items"][1]["id"], tokyo->SID());
  EXPECT_EQ(data["items"][1]["name"], "tokyo");
  EXPECT_EQ(data["items"][1]["status"], "inactive");
  // Each node shows all its live groups, not just the one in the path, and by their public ids.
  EXPECT_EQ(data["items"][1]["group_ids"], json::array({asia, fast})) << "the deleted group is not shown";

  // Two nodes at one a page make 2 pages; the older node, tokyo, falls on the second.
  r = As(admin_, "GET", "/admin/resource-groups/" + asia + "/nodes?page=2&page_size=1");
  EXPECT_EQ(Body(r)["data"]["items"][0]["id"], tokyo->SID());
  EXPECT_EQ(Body(r)["data"]["total_pages"], 2);
}

// Checks the repository query that finds a node's subscribers, while the group is switched and
// deleted through the API. The subscriptions are built from domain objects, so the plan's numeric
// id is needed.
TEST_F(ResourceGroupsAPITest, AGroupGivesItsPlansCurrentSubscribersTheNode) {
  using namespace std::chrono_literals;
  namespace sub = domain::subscription;
  const std::string group = NewGroup("Asia", NewPlan("basic"));
  const auto plan_id = static_cast<std::uint64_t>(Count("SELECT id FROM plans WHERE slug = 'basic'"));
  const dn::NodePtr member = NewNode("tokyo");
  const dn::NodePtr outsider = NewNode("osaka");
  ASSERT_EQ(Nodes("POST", group, {member->SID()}).status, 200);

  infrastructure::repository::SubscriptionRepositoryImpl subs(store_->DB(), log_);
  const shared::Context ctx = shared::Context::Background();
  const shared::Instant now = shared::biztime::NowUTC();
  // Both subscriptions start 30 days ago and are activated before the save, so they are stored
  // with the same status. Only the end time tells them apart, so the query cannot rely on the
  // status alone.
  auto stored = [&](shared::Instant end) {
    auto s = sub::NewSubscriptionWithSubject("user", 1, plan_id, now - 24h * 30, end, false);
    s->Activate();
    subs.Create(ctx, *s);
    return s;
  };
  const auto current = stored(now + 24h * 30);
  stored(now - 1h);  // over: its credential must leave the node

  // Queries the database on each call, so it sees what the requests in between have changed.
  auto reached = [&](const dn::NodePtr& node) {
    std::vector<std::string> sids;
    for (const auto& s : subs.GetActiveSubscriptionsByNodeID(ctx, node->ID())) sids.push_back(s->SID());
    return sids;
  };
  EXPECT_EQ(reached(member), std::vector<std::string>{current->SID()});
  EXPECT_TRUE(reached(outsider).empty());
  // A node id that does not exist gives an empty list, not an error.
  EXPECT_TRUE(subs.GetActiveSubscriptionsByNodeID(ctx, 999999).empty());

  ASSERT_EQ(As(admin_, "POST", "/admin/resource-groups/" + group + "/deactivate").status, 200);
  EXPECT_TRUE(reached(member).empty()) << "an inactive group grants nothing";
  ASSERT_EQ(As(admin_, "POST", "/admin/resource-groups/" + group + "/activate").status, 200);
  EXPECT_EQ(reached(member).size(), 1u);
  // Deletion comes last because the earlier steps need the group to be switched off and on again.
  ASSERT_EQ(As(admin_, "DELETE", "/admin/resource-groups/" + group).status, 204);
  EXPECT_TRUE(reached(member).empty()) << "a deleted group grants nothing, though the node keeps its id";
}

// A group store whose reads hand out the group and then let another
// request save it, as a concurrent administrator would.
class RacingGroups : public infrastructure::repository::ResourceGroupRepositoryImpl {
 public:
  // Base classes are initialised before members, so the base receives its copy of the pointer
  // before it is moved into db_.
  RacingGroups(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log)
      : ResourceGroupRepositoryImpl(db, log), db_(std::move(db)) {}
  // The group is read before the row is changed, so the caller holds version n while the table
  // already has n + 1, and a save that expects version n is then refused. The update has no
  // condition and hits every group, which is enough for a test with one. Every call raises the
  // version again, so each request meets a fresh conflict.
  domain::resource::ResourceGroupPtr GetBySID(const shared::Context& ctx, std::string_view sid) override {
    auto group = ResourceGroupRepositoryImpl::GetBySID(ctx, sid);
    shared::db::Conn conn = db_->Acquire(ctx);
    *conn << "UPDATE resource_groups SET version = version + 1, name = 'Theirs'";
    return group;
  }

 private:
  std::shared_ptr<shared::db::Database> db_;
};

// The group is created through the fixture's ordinary server, and only the requests under test go
// to the racing one. Both servers work on the same database.
TEST_F(ResourceGroupsAPITest, AConcurrentSaveAnswers409AndKeepsTheirChange) {
  const std::string plan_sid = NewPlan("basic");
  const std::string sid = NewGroup("Asia", plan_sid);

  namespace app = application::resource;
  auto groups = std::make_shared<RacingGroups>(store_->DB(), log_);
  auto plans = std::make_shared<infrastructure::repository::PlanRepositoryImpl>(store_->DB(), log_);
  // Only the two use cases behind the routes registered below are set, so no other route may be
  // added to this engine without filling in its use case.
  interfaces::http::handlers::ResourceGroupHandler::UseCases uc;
  uc.Update = std::make_shared<app::UpdateResourceGroupUseCase>(groups, plans, log_);
  uc.UpdateStatus = std::make_shared<app::UpdateResourceGroupStatusUseCase>(groups, plans, log_);
  auto handler = std::make_shared<interfaces::http::handlers::ResourceGroupHandler>(uc, log_);
  auto engine = std::make_shared<interfaces::http::Engine>();
  // The lambdas hold the handler by shared pointer, which keeps it alive as long as the engine. No
  // login check is put before these routes, so the requests below carry no token.
  engine->PATCH("/admin/resource-groups/:id", [handler](interfaces::http::Context& c) { handler->Update(c); });
  engine->POST("/admin/resource-groups/:id/activate",
               [handler](interfaces::http::Context& c) { handler->Activate(c); });
  TestServer racing(engine);

  // The use case reads "Asia", the row becomes "Theirs" with a higher version, and the save of
  // "Mine" then finds a version it did not read.
  const auto patch = SendRequest(racing.Port(), "PATCH", "/admin/resource-groups/" + sid, json{{"name", "Mine"}}.dump(),
                                 {{"Content-Type", "application/json"}});
  EXPECT_EQ(patch.status, 409) << patch.body;
  EXPECT_EQ(Body(patch), RefusalBody("error", "version conflict: resource group was modified"));
  // Even a save that would change nothing is refused against a newer row.
  const auto activate = SendRequest(racing.Port(), "POST", "/admin/resource-groups/" + sid + "/activate");
  // The group is active already, so without the race this would be a plain 200.
  EXPECT_EQ(activate.status, 409) << activate.body;

  // Read through the ordinary server, whose store does not touch the row. "Theirs" shows that
  // neither refused save overwrote the other change.
  const json stored = Body(As(admin_, "GET", "/admin/resource-groups/" + sid))["data"];
  EXPECT_EQ(stored["name"], "Theirs");
}

}  // namespace
}  // namespace tavok::testing
