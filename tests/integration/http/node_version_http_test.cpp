// The node version and update routes through real sockets, against the
// real hub and release lookup, with GitHub stood in for on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/agents/agent_reach.hpp"
#include "internal/infrastructure/services/github_release_service.hpp"
#include "internal/infrastructure/services/http_client.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/handlers/node_version_handler.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/one_process_presence.hpp"
#include "tests/support/raw_http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavok::interfaces::http {
namespace {

using namespace std::chrono_literals;
using handlers::NodeVersionFacts;

// Drives the version, single-update and batch-update routes through a loopback server with the
// real hub, release lookup and handler, while the nodes come from an in-memory list and the
// releases from a fake GitHub. SetUp builds that chain from the bottom up; a test then adds nodes
// with Node, sends requests with Call and reads what was sent to an agent with Queued. The fixture
// and the handler share one node list, so a node added after the server started is seen by the
// next request. The agents' connections have no socket behind them, so commands stay in the send
// queue until a test takes them.
class FakeNodes : public handlers::NodeVersionSource {
 public:
  // Linear search by public id. A miss throws rather than returning an empty record: the version
  // route answers it with 404 and the batch route with an entry under "failed".
  NodeVersionFacts GetBySID(const shared::Context&, const std::string& sid) override {
    for (const auto& n : nodes) {
      if (n.SID == sid) return n;
    }
    throw shared::errors::NewNotFoundError("node not found");
  }
  // Copies at most `limit` nodes from the front but reports the full count beside them. With 1500
  // nodes and a limit of 1000 the pair is 1000 entries and 1500, which lets the caller tell that
  // the list was cut.
  std::pair<std::vector<NodeVersionFacts>, std::int64_t> ListFirst(const shared::Context&, int limit) override {
    std::vector<NodeVersionFacts> out(nodes.begin(), nodes.begin() + std::min<std::size_t>(nodes.size(), limit));
    return {out, static_cast<std::int64_t>(nodes.size())};
  }
  // Has no lock, so a test must change it between requests and not while one is in flight.
  std::vector<NodeVersionFacts> nodes;
};

// Registration with the hub needs a connection object; both calls do nothing because these tests
// look at the send queue and not at a socket.
class NoopConnection : public application::agenthub::AgentConnection {
 public:
  void CloseNetwork() override {}
  void GoAway() override {}
};

// Sixty-four hex characters, the length of a SHA-256 digest in hex. The same text goes into the
// checksums file and is expected back in the update command.
const std::string kSum(64, 'e');

class NodeVersionTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Three assets are published, but the checksums below name just the amd64 one. So arm64 can be
    // downloaded but has no checksum, and mips has no download at all; two refusal cases rest on
    // this gap.
    github_.Release("v1.4.2", {"videdu-linux-amd64", "videdu-linux-arm64", "checksums.txt"});
    github_.Checksums(kSum + "  videdu-linux-amd64\n");
    releases_ = std::make_shared<infrastructure::services::GitHubReleaseService>(
        infrastructure::services::GitHubRepoConfig{"tavok-inc", "videdu", "videdu"},
        std::make_shared<infrastructure::services::HttpClient>(), github_.BaseURL(), testing::QuietLogger());
    // A hub that hands nothing on: only the version routes are under test.
    auto receivers = application::agenthub::AgentHubReceiversRelay::New("agent hub receivers");
    // Bound before the hub starts, so the relay already has its receivers when the hub begins to
    // work.
    receivers->Bind(std::make_shared<application::agenthub::AgentHubReceivers>());
    hub_ = std::make_shared<application::agenthub::AgentHub>(
        testing::QuietLogger(), application::agenthub::AgentHubConfig{60000}, receivers,
        std::make_shared<testing::OneProcessPresence>(),
        shared::utils::TaskLane::OnOwnPool("hub-callback", 1, testing::QuietLogger()),
        testing::UnlimitedRecords(testing::QuietLogger()));
    hub_->Start();
    // One process: the reach is its hub alone.
    auto reach = std::make_shared<application::agents::AgentReach>(
        hub_, "one", nullptr, nullptr, application::agents::AgentNoticeReceiverRelay::New("agent notice receiver"),
        testing::QuietLogger(), shared::utils::TaskLane::OnOwnPool("agent-push", 1, testing::QuietLogger()));
    auto h = std::make_shared<handlers::NodeVersionHandler>(nodes_, releases_, reach, testing::QuietLogger());
    engine_ = std::make_shared<Engine>();
    // Each route's lambda copies the shared pointer, which keeps the handler alive after `h` goes
    // out of scope at the end of SetUp.
    engine_->POST("/nodes/batch-update", [h](Context& c) { h->BatchTriggerUpdate(c); });
    engine_->GET("/nodes/:id/version", [h](Context& c) { h->GetNodeVersion(c); });
    engine_->POST("/nodes/:id/update", [h](Context& c) { h->TriggerUpdate(c); });
    server_ = std::make_unique<testing::TestServer>(engine_);
  }

  // Adds a node whose public id is made from its number, node_n1 for 1. An online node is also
  // registered with the hub, and its connection is returned so that the test can fill or read its
  // queue; an offline one is in the list alone and gives null.
  std::shared_ptr<application::agenthub::NodeHubConn> Node(std::uint64_t id, std::string version,
                                                           std::string platform = "linux", std::string arch = "amd64",
                                                           bool online = true) {
    nodes_->nodes.push_back(
        NodeVersionFacts{id, "node_n" + std::to_string(id), std::move(version), std::move(platform), std::move(arch)});
    if (!online) return nullptr;
    return hub_->RegisterNodeAgent(id, std::make_shared<NoopConnection>());
  }

  testing::HttpResponse Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testing::SendRequest(
        server_->Port(), method, target, body,
        body.empty() ? std::vector<std::pair<std::string, std::string>>{}
                     : std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}});
  }

  // Nothing else empties the queue here, so the result holds what was sent to the agent since it
  // was registered.
  static std::vector<std::string> Queued(application::agenthub::NodeHubConn& conn) {
    std::vector<std::string> out;
    conn.Send.Drain(out);
    return out;
  }

  testing::FakeGitHub github_;
  std::shared_ptr<FakeNodes> nodes_ = std::make_shared<FakeNodes>();
  std::shared_ptr<infrastructure::services::GitHubReleaseService> releases_;
  std::shared_ptr<application::agenthub::AgentHub> hub_;
  std::shared_ptr<Engine> engine_;
  // Declared last and so destroyed first, while the engine, the hub and the node list that its
  // routes use still exist.
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(NodeVersionTest, VersionShowsTheAgentAgainstTheLatestRelease) {
  Node(1, "");
  auto r = Call("GET", "/nodes/node_n1/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"success":true,"data":{"node_id":"node_n1","current_version":"","latest_version":"1.4.2",)"
      R"("has_update":true,"platform":"linux","arch":"amd64","download_url":"https://dl.example/videdu-linux-amd64",)"
      R"("published_at":"2025-03-01T08:30:00Z"}})");

  // The cached release has to be dropped after the status change, or the second answer would still
  // show 1.4.2. With no release to compare against, even 1.0.0 has no update, and the download and
  // publication fields are left out instead of being null.
  github_.Status(502);
  releases_->InvalidateCache();
  Node(2, "1.0.0", "", "");
  r = Call("GET", "/nodes/node_n2/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true,"data":{"node_id":"node_n2","current_version":"1.0.0","latest_version":"",)"
                    R"("has_update":false,"platform":"","arch":""}})");

  // An id without the node_ prefix is refused for its form; a well-formed one reaches the lookup
  // and is not found there.
  EXPECT_EQ(Call("GET", "/nodes/sub_x/version").status, 400);
  EXPECT_EQ(Call("GET", "/nodes/node_missing/version").status, 404);
}

// The update route's checks, each case failing at a later one than the
// case before; none of them sends anything.
TEST_F(NodeVersionTest, UpdateChecksRunInOrderAndNothingIsSentOnRefusal) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<application::agenthub::NodeHubConn>(NodeVersionTest&)> setup;
    int status;
    const char* message;
  };
  // The first row shows the order at work: its node is offline and has no platform either, and the
  // answer speaks of being offline alone. The "v1.4.2" row shows that a leading v does not make a
  // version differ from 1.4.2.
  const Case cases[] = {
      {"offline, platform unknown too", [](NodeVersionTest& t) { return t.Node(1, "1.0.0", "", "", false); }, 409,
       "Node agent is offline, cannot send update command"},
      {"platform unknown", [](NodeVersionTest& t) { return t.Node(1, "1.0.0", "", ""); }, 400,
       "Node agent platform or architecture is unknown"},
      {"release lookup fails",
       [](NodeVersionTest& t) {
         t.github_.Status(500);
         return t.Node(1, "1.0.0");
       },
       503, "Failed to get latest release information"},
      {"already latest", [](NodeVersionTest& t) { return t.Node(1, "v1.4.2"); }, 409,
       "Node agent is already at the latest version"},
      {"no executable for the platform", [](NodeVersionTest& t) { return t.Node(1, "1.0.0", "linux", "mips"); }, 503,
       "No download available for node's platform and architecture"},
      {"no checksum for the executable", [](NodeVersionTest& t) { return t.Node(1, "1.0.0", "linux", "arm64"); }, 503,
       "No checksum available for node's platform and architecture"},
      {"queue full",
       [](NodeVersionTest& t) {
         auto conn = t.Node(1, "1.0.0");
         // Takes up all the room in the queue, so the update command would be frame 257 and is
         // refused.
         for (int i = 0; i < 256; ++i) conn->TrySend("filler");
         return conn;
       },
       503, "Node agent command queue is full, please try again later"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server and one hub, so each starts by undoing the last one. Without
    // dropping the cached release, the failing lookup would not be made at all.
    nodes_->nodes.clear();
    github_.Status(200);
    releases_->InvalidateCache();
    auto conn = c.setup(*this);
    const auto r = Call("POST", "/nodes/node_n1/update");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"], c.message);
    // The offline case has no queue. In the others nothing but filler may be found, and
    // unregistering frees node 1 for the next case.
    if (conn) {
      for (const auto& frame : Queued(*conn)) EXPECT_EQ(frame, "filler");
      hub_->UnregisterNodeAgent(1, conn);
    }
  }
}

TEST_F(NodeVersionTest, UpdateSendsTheCommandWithItsChecksum) {
  auto conn = Node(3, "dev");
  const auto r = Call("POST", "/nodes/node_n3/update");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["message"], "Update command sent");
  EXPECT_EQ(body["data"]["target_version"], "1.4.2");
  EXPECT_EQ(body["data"]["message"], "Update command sent successfully");
  const auto frames = Queued(*conn);
  ASSERT_EQ(frames.size(), 1u);
  // Keeps the keys in the order they were sent, so the payload can be compared as text below; the
  // plain json type would sort them.
  const auto msg = nlohmann::ordered_json::parse(frames[0]);
  EXPECT_EQ(msg["type"], "command");
  EXPECT_EQ(msg["data"]["command_id"], body["data"]["command_id"]);
  EXPECT_EQ(msg["data"]["action"], "update");
  EXPECT_EQ(msg["data"]["payload"].dump(),
            R"({"version":"1.4.2","download_url":"https://dl.example/videdu-linux-amd64","checksum":")" + kSum + "\"}");
}

TEST_F(NodeVersionTest, BatchUpdateSortsEveryNodeIntoOneList) {
  auto ready = Node(1, "1.0.0");
  Node(2, "1.0.0", "linux", "amd64", /*online=*/false);
  Node(3, "1.4.2");
  Node(4, "1.0.0", "linux", "arm64");  // no checksum for it
  const auto r = Call("POST", "/nodes/batch-update",
                      R"({"node_ids":["node_n1","node_n2","node_n1","node_n3","node_n4","node_nope"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto data = nlohmann::ordered_json::parse(r.body)["data"];
  EXPECT_EQ(data["total"], 5);
  ASSERT_EQ(data["succeeded"].size(), 1u);
  EXPECT_EQ(data["succeeded"][0]["node_id"], "node_n1");
  // The unknown id was sent last but is listed before node_n4: failed lookups come ahead of nodes
  // that fail later.
  EXPECT_EQ(data["failed"].dump(), R"([{"node_id":"node_nope","reason":"failed to retrieve node"},)"
                                   R"({"node_id":"node_n4","reason":"no checksum available for platform/arch"}])");
  EXPECT_EQ(
      data["skipped"].dump(),
      R"([{"node_id":"node_n2","reason":"node agent is offline"},{"node_id":"node_n3","reason":"already up to date"}])");
  EXPECT_FALSE(data.contains("truncated"));
  EXPECT_EQ(Queued(*ready).size(), 1u);  // the repeated id was processed once

  struct Case {
    const char* body;
    const char* message;
  };
  // An empty list with update_all false counts as giving neither; a text where a boolean belongs
  // already fails as a body.
  for (const Case& c :
       {Case{R"({"node_ids":[],"update_all":false})", "Either node_ids or update_all must be specified"},
        Case{R"({"node_ids":["node_n1"],"update_all":true})", "Cannot specify both node_ids and update_all"},
        Case{R"({"update_all":"yes"})", "Invalid request body"}}) {
    const auto refused = Call("POST", "/nodes/batch-update", c.body);
    EXPECT_EQ(refused.status, 400) << c.body;
    EXPECT_EQ(nlohmann::json::parse(refused.body)["error"]["message"], c.message) << c.body;
  }
}

// An id that names no node is the client's text: each is named cut to 64
// characters, so a megabyte of ids is never answered whole.
TEST_F(NodeVersionTest, BatchUpdateNamesEachUnknownIdCut) {
  // Each id has 5 + 9,990 + 4 = 9,999 characters, close to a megabyte for the hundred. They differ
  // only in the last digits, past the cut, so a hundred distinct ids come back as a hundred equal
  // names.
  nlohmann::json ids = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) ids.push_back("node_" + std::string(9'990, 'Z') + std::to_string(1000 + i));
  const auto r = Call("POST", "/nodes/batch-update", nlohmann::json{{"node_ids", ids}}.dump());
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 512);
  const auto failed = nlohmann::json::parse(r.body)["data"]["failed"];
  ASSERT_EQ(failed.size(), 100u);
  for (const auto& entry : failed) {
    // The 64 kept characters are the 5 of "node_" and 59 of the Z's; the ellipsis comes on top of
    // them.
    EXPECT_EQ(entry["node_id"], "node_" + std::string(59, 'Z') + "\u2026");
    EXPECT_EQ(entry["reason"], "failed to retrieve node");
  }
  EXPECT_LT(r.body.size(), 1024 + 100 * 120);
}

TEST_F(NodeVersionTest, UpdateAllTakesTheFirstThousandNodes) {
  for (std::uint64_t id = 1; id <= 1500; ++id) Node(id, "1.0.0", "linux", "amd64", /*online=*/false);
  // An empty node_ids beside update_all counts as not given, so this is not refused as naming
  // both.
  const auto r = Call("POST", "/nodes/batch-update", R"({"update_all":true,"node_ids":[]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto data = nlohmann::json::parse(r.body)["data"];
  EXPECT_EQ(data["total"], 1000);
  EXPECT_EQ(data["truncated"], true);
  EXPECT_EQ(data["skipped"].size(), 1000u);
}

}  // namespace
}  // namespace tavok::interfaces::http
