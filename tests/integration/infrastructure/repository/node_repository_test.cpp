// The node store and its protocol configuration stores against the real
// MariaDB, on the schema the shipped migrations create.
#include "internal/infrastructure/repository/node_repository.hpp"

#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/infrastructure/repository/node_config_repositories.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/node_fixtures.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::infrastructure::repository {
namespace {

using namespace std::chrono_literals;
using shared::Context;
namespace dn = ::tavok::domain::node;
namespace node_vo = ::tavok::domain::node::valueobjects;
namespace errors = ::tavok::shared::errors;

// The sub-second part runs past milliseconds on purpose. Timestamps come back from the store cut
// to 10:00:00.123, so the tests compare with the floor of this value. With a whole number of
// milliseconds they could not tell a cut from an exact copy.
const shared::Instant kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 10h + 123456789ns;

// What a call threw: the AppError's status and message, or the plain text.
struct StoreOutcome {
  // OutcomeOf also uses -1, for a call that threw nothing, so a check for 0 proves that an
  // exception came and that it was not an AppError.
  int status = 0;  // 0: no AppError
  std::string message;
  std::string details;
};

// Turns a throwing call into a value the tests can compare. An AppError gives its own status,
// message and details, another exception gives 0 and its text, and a normal return gives -1 with
// "no error". A call that wrongly succeeds therefore fails a check for 409, 404 or 0 alike.
StoreOutcome OutcomeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    // Must be taken inside the handler, because the current exception is gone once the handler
    // ends. Both helpers below work on this pointer.
    const auto error = std::current_exception();
    if (auto app = errors::GetAppError(error)) return {app->Code(), app->Message(), app->Details()};
    return {0, errors::Message(error), ""};
  }
  return {-1, "no error", ""};
}

// Shared starting point for nodes. Tests rely on its defaults where they set nothing themselves:
// agent port 8388, the "aes-256-gcm" method for Shadowsocks and the "ws" transport for Trojan. It
// returns by value, so a test may edit its copy freely.
dn::NewNodeParams Params(std::string name, node_vo::Protocol protocol = node_vo::Protocol::Shadowsocks()) {
  return testing::NodeParams(std::move(name), protocol);
}

// SetUp builds the database and the store anew for every test. The tests count on that: they reuse
// names such as "a" and "alpha", and they expect exact totals from List.
class NodeRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    db_ = std::make_unique<testing::MigratedDatabase>("nodes");
    repo_ = NewNodeRepository(db_->DB(), testing::QuietLogger());
  }

  // Builds a node with a fresh public id and stores it. Create writes the new database id back
  // into the object, which is why callers can use ID() on the result. What comes back is the
  // object that was saved, not a reloaded one.
  dn::NodePtr Created(dn::NewNodeParams params) {
    dn::NodePtr node = dn::NewNode(params, [] { return shared::id::NewNodeID(); });
    repo_->Create(ctx_, *node);
    return node;
  }

  // A session of the test's own, for writing rows the store would refuse.
  std::unique_ptr<soci::session> Raw() const {
    // Opens a connection separate from the ones the store uses. No transaction is begun on it, so
    // each statement commits by itself and the store sees the row at once.
    return std::make_unique<soci::session>(soci::mysql, testing::SociConnectString(db_->Config()));
  }

  Context ctx_ = Context::Background();
  // Declared before repo_ because members are destroyed in reverse order: the store, which works
  // on this database, goes first.
  std::unique_ptr<testing::MigratedDatabase> db_;
  std::shared_ptr<dn::NodeRepository> repo_;
};

// The first node is a Trojan node with as many columns as possible set away from their defaults,
// so that a column lost or swapped on the way shows up. The loop after it covers the configuration
// tables of the other protocols.
TEST_F(NodeRepositoryTest, EveryColumnAndEveryProtocolRoundTrips) {
  // Never passed to anything: it takes effect by existing, so it has to be constructed before the
  // node whose creation and update times are checked.
  testing::ManualClock clock(kStart);
  node_vo::RouteConfig route = node_vo::NewRouteConfig("node_exit00000001");
  // Two rules with different kinds of condition, so the stored route has to keep lists, a flag and
  // the order of the rules.
  route.SetRules({node_vo::NewRouteRule("block").WithDomainSuffix({"ads.example"}).WithPort({443}),
                  node_vo::NewRouteRule("direct").WithIPIsPrivate(true)});
  dn::NewNodeParams p = Params("JP <1> & 東京", node_vo::Protocol::Trojan());
  p.ServerAddress = node_vo::NewServerAddress("2001:db8::1");
  p.SubscriptionPort = 8443;
  // The third value is dropped by the store: the read below expects the same metadata with an
  // empty string in its place.
  p.Metadata = node_vo::NewNodeMetadata("Tokyo", {"fast", "jp"}, "not stored");
  p.SortOrder = -3;
  p.RouteConfig = route;
  dn::NodePtr node = dn::NewNode(p, [] { return shared::id::NewNodeID(); });
  // Owner, groups and the mute flag are set on the finished node, before Create, so that the
  // insert has to carry them.
  node->SetUserID(41);
  node->SetGroupIDs({3, 7});
  node->SetMuteNotification(true);
  repo_->Create(ctx_, *node);
  // An assertion that stops the test, since every lookup below needs the id that Create filled in.
  ASSERT_GT(node->ID(), 0u);

  // The three lookups, by database id, public id and token hash, have to rebuild the same node in
  // full, so one set of checks runs over all of them.
  for (const dn::NodePtr& got : {repo_->GetByID(ctx_, node->ID()), repo_->GetBySID(ctx_, node->SID()),
                                 repo_->GetByToken(ctx_, node->TokenHash())}) {
    EXPECT_EQ(got->ID(), node->ID());
    EXPECT_EQ(got->SID(), node->SID());
    EXPECT_EQ(got->Name(), "JP <1> & 東京");
    EXPECT_EQ(got->ServerAddress(), "2001:db8::1");
    EXPECT_EQ(got->AgentPort(), 8388);
    EXPECT_EQ(got->SubscriptionPort(), std::optional<std::uint16_t>(8443));
    EXPECT_EQ(got->Protocol(), node_vo::Protocol::Trojan());
    EXPECT_TRUE(got->TrojanConfig()->Equals(*p.TrojanConfig));
    EXPECT_TRUE(got->Status().IsInactive());
    EXPECT_TRUE(got->Metadata().Equals(node_vo::NewNodeMetadata("Tokyo", {"fast", "jp"}, "")));
    EXPECT_EQ(got->GroupIDs(), (std::vector<std::uint64_t>{3, 7}));
    EXPECT_EQ(got->UserID(), std::optional<std::uint64_t>(41));
    EXPECT_EQ(got->TokenHash(), node->TokenHash());
    EXPECT_EQ(got->GetAPIToken(), node->GetAPIToken());
    EXPECT_EQ(got->SortOrder(), -3);
    EXPECT_TRUE(got->MuteNotification());
    EXPECT_TRUE(node_vo::RouteConfigEquals(got->RouteConfig(), route));
    EXPECT_EQ(got->Version(), node->Version());
    // A node just read has equal current and original versions. The original one is what a later
    // Update is checked against.
    EXPECT_EQ(got->OriginalVersion(), node->Version());
    EXPECT_EQ(got->CreatedAt(), std::chrono::floor<std::chrono::milliseconds>(kStart));
    EXPECT_EQ(got->UpdatedAt(), std::chrono::floor<std::chrono::milliseconds>(kStart));
    EXPECT_FALSE(got->LastSeenAt().has_value());
  }

  // Each protocol's configuration row round-trips; the secrets no table
  // holds read back as placeholders.
  for (const node_vo::Protocol& protocol :
       {node_vo::Protocol::Shadowsocks(), node_vo::Protocol::VLESS(), node_vo::Protocol::VMess(),
        node_vo::Protocol::Hysteria2(), node_vo::Protocol::TUIC()}) {
    // The protocol is part of the name because names are unique: five nodes with one name would
    // fail with 409 at the second insert.
    dn::NewNodeParams params = Params("n-" + protocol.String(), protocol);
    // Given to every protocol, though only the Shadowsocks branch compares it after the read. The
    // others have to be created without complaint all the same.
    params.PluginConfig = node_vo::NewPluginConfig("obfs-local", node_vo::PluginOpts{{"obfs", "http"}});
    const dn::NodePtr created = Created(params);
    const dn::NodePtr got = repo_->GetByID(ctx_, created->ID());
    EXPECT_EQ(got->Protocol(), protocol);
    if (protocol.IsShadowsocks()) {
      EXPECT_EQ(got->EncryptionConfig().Method(), "aes-256-gcm");
      EXPECT_TRUE(node_vo::PluginConfigEquals(got->PluginConfig(), params.PluginConfig));
    }
    if (protocol.IsVLESS()) {
      EXPECT_TRUE(got->VLESSConfig()->Equals(*params.VLESSConfig));
    }
    if (protocol.IsVMess()) {
      EXPECT_TRUE(got->VMessConfig()->Equals(*params.VMessConfig));
    }
    if (protocol.IsHysteria2()) {
      EXPECT_TRUE(got->Hysteria2Config()->Equals(*params.Hysteria2Config));
    }
    if (protocol.IsTUIC()) {
      EXPECT_TRUE(got->TUICConfig()->Equals(*params.TUICConfig));
    }
  }
}

// Two copies are read at one version and edited separately. The first save moves the stored
// version, so the second copy's original version no longer matches the row and its save is refused
// instead of overwriting the first.
TEST_F(NodeRepositoryTest, UpdateIsVersionChecked) {
  const dn::NodePtr node = Created(Params("a"));
  const dn::NodePtr first = repo_->GetByID(ctx_, node->ID());
  // Has to be read before the first save; read later, it would carry the new version and its
  // update would succeed.
  const dn::NodePtr second = repo_->GetByID(ctx_, node->ID());

  first->UpdateName("a2");
  repo_->Update(ctx_, *first);
  EXPECT_EQ(repo_->GetByID(ctx_, node->ID())->Name(), "a2");
  // After a save, the version in the row and the one in the saved object agree.
  EXPECT_EQ(repo_->GetByID(ctx_, node->ID())->Version(), first->Version());

  // Touches another field than the first edit did. The conflict still arises, because the check
  // covers the whole row and not single columns.
  second->UpdateSortOrder(5);
  const StoreOutcome stale = OutcomeOf([&] { repo_->Update(ctx_, *second); });
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.message, "node was modified by another request, please retry");
  // The same object saved twice: it still carries the version it was read
  // with.
  EXPECT_EQ(OutcomeOf([&] { repo_->Update(ctx_, *first); }).status, 409);

  repo_->Delete(ctx_, node->ID());
  // Copies the pointer only, so this is still the object whose version is out of date. The row is
  // gone as well, and the missing row decides the answer: 404, not 409.
  const dn::NodePtr fresh = first;
  const StoreOutcome gone = OutcomeOf([&] { repo_->Update(ctx_, *fresh); });
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.message, "node not found");
  // The details carry the numeric id, which the message leaves out.
  EXPECT_EQ(gone.details, "id=" + std::to_string(node->ID()));
}

// An update of status and address must not disturb the owner or what the agent reported. Both are
// put in place by other routes first, the agent facts by UpdateLastSeenAt and the owner by plain
// SQL.
TEST_F(NodeRepositoryTest, UpdateKeepsOwnerAndAgentFacts) {
  testing::ManualClock clock(kStart);
  const dn::NodePtr node = Created(Params("a"));
  // The last seen time comes from the manual clock, so it is expected below as kStart cut to
  // milliseconds.
  repo_->UpdateLastSeenAt(ctx_, node->ID(), "5.6.7.8", "2001:db8::9", "1.4.0", "linux", "arm64");
  {
    // The inner block closes this session before the store is used again.
    auto raw = Raw();
    soci::session& s = *raw;
    s << "UPDATE nodes SET user_id = 77 WHERE id = " << node->ID();
  }
  const dn::NodePtr loaded = repo_->GetByID(ctx_, node->ID());
  loaded->Activate();
  loaded->UpdateServerAddress(node_vo::NewServerAddress("example.com"));
  repo_->Update(ctx_, *loaded);

  const dn::NodePtr got = repo_->GetByID(ctx_, node->ID());
  EXPECT_TRUE(got->Status().IsActive());
  EXPECT_EQ(got->ServerAddress(), "example.com");
  EXPECT_EQ(got->UserID(), std::optional<std::uint64_t>(77));
  EXPECT_EQ(got->PublicIPv4(), "5.6.7.8");
  EXPECT_EQ(got->PublicIPv6(), "2001:db8::9");
  EXPECT_EQ(got->AgentVersion(), "1.4.0");
  EXPECT_EQ(got->AgentPlatform(), "linux");
  EXPECT_EQ(got->AgentArch(), "arm64");
  EXPECT_EQ(got->LastSeenAt(), std::chrono::floor<std::chrono::milliseconds>(kStart));
}

// A unique key that is hit has to give a 409 with a message naming what clashed. Each attempt
// below shares one value with a stored node, so that only one message can be right.
TEST_F(NodeRepositoryTest, Duplicates) {
  const dn::NodePtr a = Created(Params("alpha"));
  Created(Params("beta"));
  struct Case {
    std::string name;
    // Applied to a new node already named "alpha". The first case leaves it alone, the second
    // changes only the case of the letters.
    std::function<void(dn::Node&)> edit;
    std::string message;
  };
  // "ALPHA" clashes with the stored "alpha", so uniqueness of names does not depend on case.
  const std::vector<Case> cases{
      {"name", [](dn::Node&) {}, "node with this name already exists"},
      {"name in another case", [](dn::Node& n) { n.UpdateName("ALPHA"); }, "node with this name already exists"},
  };
  for (const Case& c : cases) {
    dn::NodePtr copy = dn::NewNode(Params("alpha"), [] { return shared::id::NewNodeID(); });
    c.edit(*copy);
    const StoreOutcome o = OutcomeOf([&] { repo_->Create(ctx_, *copy); });
    EXPECT_EQ(o.status, 409) << c.name;
    EXPECT_EQ(o.message, c.message) << c.name;
  }
  // Same token hash, or same public id, under a new name.
  dn::NodeRecord same_token;
  // Assigns only the part of the record inherited from the creation parameters; the fields a
  // stored node has beyond those are set one by one below. A record is needed because NewNode
  // takes no token hash from its caller.
  static_cast<dn::NewNodeParams&>(same_token) = Params("gamma");
  same_token.ID = 999;
  same_token.SID = shared::id::NewNodeID();
  same_token.Status = node_vo::NodeStatus::Inactive();
  same_token.TokenHash = a->TokenHash();
  same_token.Version = 1;
  dn::NodePtr token_clash = dn::ReconstructNode(same_token);
  EXPECT_EQ(OutcomeOf([&] { repo_->Create(ctx_, *token_clash); }).message, "node with this token already exists");
  // The name "gamma" is still free at this point, because the insert before was refused. The copy
  // can therefore keep it.
  dn::NodeRecord same_sid = same_token;
  same_sid.SID = a->SID();
  // The token hash is replaced as well. If it stayed equal to the one of the first node, two keys
  // would clash and the message would depend on which one is reported.
  same_sid.TokenHash = std::string(64, 'e');
  dn::NodePtr sid_clash = dn::ReconstructNode(same_sid);
  EXPECT_EQ(OutcomeOf([&] { repo_->Create(ctx_, *sid_clash); }).message, "node already exists");

  // The same translation has to work for Update: the version is current here, so only the name can
  // stand in the way.
  const dn::NodePtr rename = repo_->GetByID(ctx_, a->ID());
  rename->UpdateName("beta");
  const StoreOutcome o = OutcomeOf([&] { repo_->Update(ctx_, *rename); });
  EXPECT_EQ(o.status, 409);
  EXPECT_EQ(o.message, "node with this name already exists");
}

// Counts rows that are not marked as deleted; a set deleted_at means the row is kept but no longer
// in force. The table name is joined into the text because a table name cannot be bound as a
// parameter.
long long LiveConfigRows(soci::session& s, const std::string& table, std::uint64_t node_id) {
  long long n = 0;
  // The comma attaches the target to the temporary statement, which runs at the end of the full
  // expression. n is filled by the time it is returned.
  s << "SELECT COUNT(*) FROM " + table + " WHERE deleted_at IS NULL AND node_id = " + std::to_string(node_id),
      soci::into(n);
  return n;
}

// Counts marked rows too. Compared with LiveConfigRows it tells a row that was marked from one
// that was removed: after a node is deleted, the live count is 0 and this one is 1.
long long AllConfigRows(soci::session& s, const std::string& table, std::uint64_t node_id) {
  long long n = 0;
  s << "SELECT COUNT(*) FROM " + table + " WHERE node_id = " + std::to_string(node_id), soci::into(n);
  return n;
}

// Follows the configuration rows through create, change, removal, return and delete. The store's
// reads cannot show a row that is marked or belongs to another protocol, so the tables are counted
// directly.
TEST_F(NodeRepositoryTest, ConfigurationRowsFollowTheNode) {
  // Each node gets the row of its protocol.
  const dn::NodePtr trojan = Created(Params("t", node_vo::Protocol::Trojan()));
  // One session serves the whole test. Without an open transaction each count takes a new snapshot
  // and sees what the store committed last.
  auto raw = Raw();
  soci::session& s = *raw;
  EXPECT_EQ(LiveConfigRows(s, "node_trojan_configs", trojan->ID()), 1);
  const dn::NodePtr ss = Created(Params("s"));
  EXPECT_EQ(LiveConfigRows(s, "node_shadowsocks_configs", ss->ID()), 1);

  // A stray row of another protocol is removed by an update; an absent
  // configuration removes the node's own row.
  s << "INSERT INTO node_shadowsocks_configs (node_id, encryption_method, created_at, updated_at) VALUES (" +
           std::to_string(trojan->ID()) + ", 'aes-128-gcm', NOW(3), NOW(3))";
  dn::NodePtr loaded = repo_->GetByID(ctx_, trojan->ID());
  // Any update would do to clear the stray row. This one also changes the transport, so the test
  // shows that the node's own row survives the clearing with its new values.
  loaded->UpdateTrojanConfig(node_vo::NewTrojanConfig("placeholder", "grpc", "svc", "", false, ""));
  repo_->Update(ctx_, *loaded);
  EXPECT_EQ(LiveConfigRows(s, "node_shadowsocks_configs", trojan->ID()), 0);
  EXPECT_EQ(repo_->GetByID(ctx_, trojan->ID())->TrojanConfig()->TransportProtocol(), "grpc");
  // Read again before every edit: the object saved above still holds the version it was read with,
  // and a second save of it would be refused with 409.
  loaded = repo_->GetByID(ctx_, trojan->ID());
  loaded->UpdateTrojanConfig(std::nullopt);
  repo_->Update(ctx_, *loaded);
  EXPECT_EQ(LiveConfigRows(s, "node_trojan_configs", trojan->ID()), 0);
  // The node itself still loads; a missing configuration reads as an empty optional, not as an
  // error.
  EXPECT_FALSE(repo_->GetByID(ctx_, trojan->ID())->TrojanConfig().has_value());
  // Set again: the soft-deleted row comes back.
  loaded = repo_->GetByID(ctx_, trojan->ID());
  loaded->UpdateTrojanConfig(node_vo::NewTrojanConfig("placeholder", "tcp", "", "", false, ""));
  repo_->Update(ctx_, *loaded);
  EXPECT_EQ(repo_->GetByID(ctx_, trojan->ID())->TrojanConfig()->TransportProtocol(), "tcp");

  // Delete: the node row goes for good, configuration rows stay marked.
  repo_->Delete(ctx_, ss->ID());
  EXPECT_EQ(OutcomeOf([&] { (void)repo_->GetByID(ctx_, ss->ID()); }).status, 404);
  EXPECT_EQ(LiveConfigRows(s, "node_shadowsocks_configs", ss->ID()), 0);
  EXPECT_EQ(AllConfigRows(s, "node_shadowsocks_configs", ss->ID()), 1);
  const StoreOutcome again = OutcomeOf([&] { repo_->Delete(ctx_, ss->ID()); });
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.message, "node not found");
  // A missing node rolls back the configuration removals.
  s << "INSERT INTO node_vless_configs (node_id, transport_type, security, created_at, updated_at) VALUES (424242, "
       "'tcp', 'none', NOW(3), NOW(3))";
  EXPECT_EQ(OutcomeOf([&] { repo_->Delete(ctx_, 424242); }).status, 404);
  // No node 424242 exists, yet its planted row stays live. That holds only if marking the
  // configuration rows and deleting the node share one transaction; otherwise the count would be 0
  // here.
  EXPECT_EQ(LiveConfigRows(s, "node_vless_configs", 424242), 1);
}

// Keeps the order of the page, so comparing the result checks both which nodes came back and how
// they were sorted.
std::vector<std::string> Names(const dn::NodePage& page) {
  std::vector<std::string> out;
  for (const auto& n : page.Nodes) out.push_back(n->Name());
  return out;
}

// Four nodes are enough for every filter, because each differs from the others in sort order,
// owner, groups, tags or status. Each case checks the names in order and the total.
TEST_F(NodeRepositoryTest, ListFiltersAndOrder) {
  testing::ManualClock clock(kStart);
  struct Seed {
    std::string name;
    std::int64_t sort;
    std::optional<std::uint64_t> user;
    std::vector<std::uint64_t> groups;
    std::vector<std::string> tags;
    bool active;
  };
  // "axb" and "a_b" are picked for the wildcard case: in a LIKE pattern "_" stands for any one
  // character, so a search for "a_b" finds both. "a_b" and "zed" share sort order 1 and leave
  // their order to the creation time.
  for (const Seed& s : std::vector<Seed>{{"axb", 2, std::nullopt, {1, 2}, {"hk"}, true},
                                         {"a_b", 1, 7, {2, 3}, {"hk", "fast"}, false},
                                         {"zed", 1, 7, {}, {}, true},
                                         {"mid", 3, 8, {5}, {"jp"}, false}}) {
    // Gives each node its own creation time. Without the step, the order of nodes with equal sort
    // order would be left open.
    clock.Advance(1s);
    dn::NewNodeParams p = Params(s.name);
    p.SortOrder = s.sort;
    p.Metadata = node_vo::NewNodeMetadata("", s.tags, "");
    dn::NodePtr n = dn::NewNode(p, [] { return shared::id::NewNodeID(); });
    n->SetUserID(s.user);
    n->SetGroupIDs(s.groups);
    // New nodes start inactive, so only the active ones need a call.
    if (s.active) n->Activate();
    repo_->Create(ctx_, *n);
  }
  // Builds a filter from the defaults by applying one edit, so that a case names only the fields
  // it changes.
  const auto filter = [](auto edit) {
    dn::NodeFilter f;
    edit(f);
    return f;
  };
  struct Case {
    std::string name;
    dn::NodeFilter filter;
    std::vector<std::string> want;
    // The number of nodes that match the filter, not the number on the page.
    std::int64_t total;
  };
  // Traced for the default order: sort order 1 holds "zed" from second 3 and "a_b" from second 2,
  // the newer first, then come "axb" with 2 and "mid" with 3.
  const std::vector<Case> cases{
      // sort_order ASC, then newest first.
      {"default order", {}, {"zed", "a_b", "axb", "mid"}, 4},
      {"name wildcard", filter([](auto& f) { f.Name = "a_b"; }), {"a_b", "axb"}, 2},
      {"status", filter([](auto& f) { f.Status = "active"; }), {"zed", "axb"}, 2},
      {"tag", filter([](auto& f) { f.Tag = "hk"; }), {"a_b", "axb"}, 2},
      {"groups overlap, each node once",
       filter([](auto& f) {
         // "a_b" is in groups 2 and 3 and matches twice, yet it must be listed and counted once.
         // "axb" matches through 2 and "mid" through 5, which makes three.
         f.GroupIDs = {2, 3, 5};
       }),
       {"a_b", "axb", "mid"},
       3},
      {"owner", filter([](auto& f) { f.UserID = 7; }), {"zed", "a_b"}, 2},
      {"admin only wins over owner",
       filter([](auto& f) {
         f.UserID = 7;
         // Selects nodes without an owner. "axb" is the only one, and the owner 7 set beside it
         // has no effect.
         f.AdminOnly = true;
       }),
       {"axb"},
       1},
      // Names sort as the column compares them (utf8mb4_unicode_520_ci):
      // "_" before the letters.
      {"sort field in upper case",
       filter([](auto& f) { f.BaseFilter.SortBy = "NAME"; }),
       {"a_b", "axb", "mid", "zed"},
       4},
      {"'Desc' is ascending",
       filter([](auto& f) {
         f.BaseFilter.SortBy = "name";
         // Only the exact text "desc" reverses the order. The direction depends on case, unlike
         // the field name in the case before.
         f.BaseFilter.SortOrder = "Desc";
       }),
       {"a_b", "axb", "mid", "zed"},
       4},
      {"desc",
       filter([](auto& f) {
         f.BaseFilter.SortBy = "name";
         f.BaseFilter.SortOrder = "desc";
       }),
       {"zed", "mid", "axb", "a_b"},
       4},
      {"unknown sort field", filter([](auto& f) { f.BaseFilter.SortBy = "traffic"; }), {"zed", "a_b", "axb", "mid"}, 4},
      {"page 2 of 3",
       filter([](auto& f) {
         // Pages count from 1. With three per page, the first holds "zed", "a_b" and "axb", which
         // leaves "mid" for the second.
         f.BaseFilter.Page = 2;
         f.BaseFilter.PageSize = 3;
       }),
       {"mid"},
       4},
      // The total comes with the page's rows; a page without rows still has it.
      {"a page past the last row",
       filter([](auto& f) {
         // The page would start after row 6 of 4, so no row can bring the total along and the
         // store has to find it another way.
         f.BaseFilter.Page = 3;
         f.BaseFilter.PageSize = 3;
       }),
       {},
       4},
      {"a page past the last filtered row",
       filter([](auto& f) {
         // Two nodes match and fill page 1. The total must be 2, the filtered count, and not the 4
         // nodes in the table.
         f.Name = "a_b";
         f.BaseFilter.Page = 2;
         f.BaseFilter.PageSize = 2;
       }),
       {},
       2},
      {"nothing matches", filter([](auto& f) { f.Name = "none such"; }), {}, 0},
  };
  for (const Case& c : cases) {
    const dn::NodePage page = repo_->List(ctx_, c.filter);
    EXPECT_EQ(Names(page), c.want) << c.name;
    EXPECT_EQ(page.Total, c.total) << c.name;
  }

  // The user's list ignores the admin filters and sorts newest first.
  dn::NodeFilter tagged;
  // Only "mid" carries this tag, and it belongs to user 8. If the tag counted, the list of user 7
  // would be empty.
  tagged.Tag = "jp";
  EXPECT_EQ(Names(repo_->ListByUserID(ctx_, 7, tagged)), (std::vector<std::string>{"zed", "a_b"}));
  EXPECT_EQ(repo_->CountByUserID(ctx_, 7), 2);
}

// Creates more nodes than the largest page holds, so that the cap shows: a filter left alone gives
// 10 rows, a request for 500 gives 100, and the total still says 105.
TEST_F(NodeRepositoryTest, PageSizeIsCapped) {
  for (int i = 0; i < 105; ++i) {
    dn::NodePtr n = dn::NewNode(Params("n" + std::to_string(i)), [] { return shared::id::NewNodeID(); });
    repo_->Create(ctx_, *n);
  }
  dn::NodeFilter f;
  EXPECT_EQ(repo_->List(ctx_, f).Nodes.size(), 10u);
  f.BaseFilter.PageSize = 500;
  const auto page = repo_->List(ctx_, f);
  EXPECT_EQ(page.Nodes.size(), 100u);
  EXPECT_EQ(page.Total, 105);
}

// Lists and batch reads take a node's configuration again only when its
// version moved: a change made through another store (another process)
// shows at once, by the version it wrote.
TEST_F(NodeRepositoryTest, ListsShowConfigurationChangesMadeElsewhere) {
  const dn::NodePtr trojan = Created(Params("t", node_vo::Protocol::Trojan()));
  const dn::NodePtr vless = Created(Params("v", node_vo::Protocol::VLESS()));
  // A second store on the same database stands in for another process. It shares no object with
  // repo_, so repo_ can learn of its writes only from the rows.
  const auto other = NewNodeRepository(db_->DB(), testing::QuietLogger());
  // "(none)" means that the node was listed without a configuration, "(missing)" that it was not
  // listed at all. The last return is wrapped in std::string because all returns of the lambda
  // must have one type.
  const auto trojan_of = [&](const std::vector<dn::NodePtr>& nodes) {
    for (const auto& n : nodes) {
      if (n->ID() == trojan->ID()) return n->TrojanConfig() ? n->TrojanConfig()->TransportProtocol() : "(none)";
    }
    return std::string("(missing)");
  };
  const auto listed = [&] { return trojan_of(repo_->List(ctx_, dn::NodeFilter{}).Nodes); };
  const auto by_ids = [&] { return trojan_of(repo_->GetByIDs(ctx_, {trojan->ID(), vless->ID()})); };
  // These first reads matter for the steps that follow: they let repo_ take in the "ws"
  // configuration, so a later read that reused it would show the wrong transport.
  EXPECT_EQ(listed(), "ws");
  EXPECT_EQ(by_ids(), "ws");

  struct Step {
    const char* what;
    std::optional<node_vo::TrojanConfig> config;
    const char* expected;
  };
  // The steps build on each other. Removal comes between two configurations, so both the loss of a
  // row and its return have to be noticed.
  const Step steps[] = {
      {"changed", node_vo::NewTrojanConfig("placeholder", "grpc", "svc", "", false, ""), "grpc"},
      {"removed", std::nullopt, "(none)"},
      {"set again", node_vo::NewTrojanConfig("placeholder", "tcp", "", "", false, ""), "tcp"},
  };
  for (const Step& step : steps) {
    // Loaded through the other store each time, which gives the current version that its Update
    // needs.
    dn::NodePtr loaded = other->GetByID(ctx_, trojan->ID());
    loaded->UpdateTrojanConfig(step.config);
    other->Update(ctx_, *loaded);
    EXPECT_EQ(listed(), step.expected) << step.what;
    // Checked after List on purpose: both ways of reading must show the change, whichever runs
    // first.
    EXPECT_EQ(by_ids(), step.expected) << step.what;
  }
  // The other node, never changed, keeps its configuration throughout.
  for (const auto& n : repo_->List(ctx_, dn::NodeFilter{}).Nodes) {
    if (n->ID() == vless->ID()) {
      EXPECT_TRUE(n->VLESSConfig().has_value());
    }
  }
}

// The JSON columns read as the text the row holds now, whatever wrote it:
// another process rewriting them leaves the version where it was, and a
// text read before (or a broken one) must never stand in for the new one.
TEST_F(NodeRepositoryTest, ReadsShowJSONColumnsRewrittenElsewhere) {
  const dn::NodePtr changed = Created(Params("changed"));
  // A neighbour in the same list that is never rewritten. It shows that a fresh text for one node
  // does not spill over to another.
  const dn::NodePtr kept = Created(Params("kept"));
  auto raw = Raw();
  // Puts the three JSON columns into one line, such as "tags x y; groups 1 2; route 0 rules,
  // block", so that a step can state its whole expectation as text.
  const auto describe = [](const dn::NodePtr& n) {
    std::string out = "tags";
    // Held in a variable so that the metadata outlives the loop, in case Tags() refers into it.
    const auto metadata = n->Metadata();
    for (const std::string& t : metadata.Tags()) out += " " + t;
    out += "; groups";
    for (const std::uint64_t g : n->GroupIDs()) out += " " + std::to_string(g);
    out += "; route " + (n->RouteConfig() ? std::to_string(n->RouteConfig()->Rules().size()) + " rules, " +
                                                n->RouteConfig()->FinalAction().String()
                                          : std::string("none"));
    return out;
  };
  // A failed read is returned as its message, which lets the table below expect failures and
  // values in the same way. One bad row fails the whole list, so asking for the other node gives
  // the failure too.
  const auto listed = [&](std::uint64_t id) {
    try {
      for (const auto& n : repo_->List(ctx_, dn::NodeFilter{}).Nodes) {
        if (n->ID() == id) return describe(n);
      }
      return std::string("(missing)");
    } catch (...) {
      return errors::Message(std::current_exception());
    }
  };
  const auto single = [&](std::uint64_t id) {
    try {
      return describe(repo_->GetByID(ctx_, id));
    } catch (...) {
      return errors::Message(std::current_exception());
    }
  };
  // Taken before the first rewrite. It serves as the reference for the untouched node and also
  // makes the store read the original texts once.
  const std::string kept_before = listed(kept->ID());

  struct Step {
    std::string set;
    std::string want;
  };
  const std::string rule = R"({"rules":[{"domain":["a.example"],"outbound":"block"}],"final_action":"proxy"})";
  // Each step changes only the columns it names and inherits the rest. After the first texts are
  // back, tags = '["x"]' leaves groups 1 2 and the route as they were. The JSON text null reads as
  // empty, just like SQL NULL. Each broken step repairs the column broken before it, so the
  // message can only come from the new one.
  const Step steps[] = {
      {R"(tags = '["x","y"]', group_ids = '[1,2]', route_config = '{"final_action":"block"}')",
       "tags x y; groups 1 2; route 0 rules, block"},
      {"tags = '[\"bench\"]', group_ids = NULL, route_config = NULL", "tags bench; groups; route none"},
      // The texts of the first step again, then each column on its own.
      {R"(tags = '["x","y"]', group_ids = '[1,2]', route_config = '{"final_action":"block"}')",
       "tags x y; groups 1 2; route 0 rules, block"},
      {"tags = '[\"x\"]'", "tags x; groups 1 2; route 0 rules, block"},
      {"group_ids = '[3]'", "tags x; groups 3; route 0 rules, block"},
      {"route_config = '" + rule + "'", "tags x; groups 3; route 1 rules, proxy"},
      {"tags = 'null', group_ids = 'null', route_config = 'null'", "tags; groups; route none"},
      // A text of the wrong form in place of one read before fails the read.
      {"tags = '[1]'", "failed to unmarshal tags"},
      {"tags = '[\"x\"]', group_ids = '[-1]'", "failed to unmarshal group_ids"},
      {"group_ids = '[3]', route_config = '[]'", "failed to unmarshal route_config"},
      {"route_config = '" + rule + "'", "tags x; groups 3; route 1 rules, proxy"},
  };
  for (const Step& step : steps) {
    *raw << "UPDATE nodes SET " + step.set + " WHERE id = " + std::to_string(changed->ID());
    const std::string by_list = listed(changed->ID());
    const std::string by_id = single(changed->ID());
    // Searches for the text instead of comparing it whole, because a failure message may name its
    // cause after the expected words.
    EXPECT_NE(by_list.find(step.want), std::string::npos) << step.set << ": listed " << by_list;
    EXPECT_NE(by_id.find(step.want), std::string::npos) << step.set << ": by id " << by_id;
    // When the list fails there is no entry for the other node to compare, so the check is left
    // out for those steps.
    if (by_list.find("failed") == std::string::npos) {
      EXPECT_EQ(listed(kept->ID()), kept_before) << step.set;
    }
  }
}

// Two nodes that differ in owner, address and port are enough to tell the plain checks from the
// ones limited to a user or excluding a node.
TEST_F(NodeRepositoryTest, LookupsAndChecks) {
  const dn::NodePtr a = Created(Params("alpha"));
  dn::NewNodeParams owned = Params("beta");
  owned.ServerAddress = node_vo::NewServerAddress("example.com");
  owned.AgentPort = 443;
  dn::NodePtr b = dn::NewNode(owned, [] { return shared::id::NewNodeID(); });
  b->SetUserID(9);
  repo_->Create(ctx_, *b);

  // An unknown id is left out of the result without an error, here and in the lookup by numeric
  // ids below. Callers who need to know must compare the sizes.
  EXPECT_EQ(repo_->GetBySIDs(ctx_, {a->SID(), "node_missing00000"}).size(), 1u);
  EXPECT_TRUE(repo_->GetBySIDs(ctx_, {}).empty());
  EXPECT_EQ(repo_->GetByIDs(ctx_, {a->ID(), b->ID(), 999999}).size(), 2u);
  // Returns the ids that do not exist, in the order given and with repeats kept: "node_x" was
  // asked for twice and comes back twice.
  EXPECT_EQ(repo_->ValidateNodeSIDsExist(ctx_, {"node_x", a->SID(), "node_x"}),
            (std::vector<std::string>{"node_x", "node_x"}));
  // Returns the ids that do not belong to the user. The first node exists but has no owner, so it
  // is reported; the second belongs to user 9 and is not.
  EXPECT_EQ(repo_->ValidateNodeSIDsForUser(ctx_, {a->SID(), b->SID()}, 9), std::vector<std::string>{a->SID()});
  EXPECT_EQ(repo_->GetAllMetadata(ctx_).size(), 2u);
  const auto meta = repo_->GetMetadataBySIDs(ctx_, {b->SID()});
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].ID, b->ID());
  EXPECT_EQ(meta[0].Name, "beta");

  struct Check {
    std::string name;
    // Stored as a function so that the query runs in the loop, where a failure is reported with
    // the name of its case.
    std::function<bool()> call;
    bool want;
  };
  // An exclusion hides only the node it names: leaving out the second node removes its own match
  // on address and port, while leaving out the first one, in the last case, keeps it. This is what
  // lets a node be saved under its own name and address.
  const std::vector<Check> checks{
      {"name", [&] { return repo_->ExistsByName(ctx_, "alpha"); }, true},
      {"name excluding itself", [&] { return repo_->ExistsByNameExcluding(ctx_, "alpha", a->ID()); }, false},
      {"name for its owner", [&] { return repo_->ExistsByNameForUser(ctx_, "beta", 9); }, true},
      {"name for another user", [&] { return repo_->ExistsByNameForUser(ctx_, "beta", 10); }, false},
      {"name for user excluding", [&] { return repo_->ExistsByNameForUserExcluding(ctx_, "beta", 9, b->ID()); }, false},
      {"address", [&] { return repo_->ExistsByAddress(ctx_, "example.com", 443); }, true},
      {"address, other port", [&] { return repo_->ExistsByAddress(ctx_, "example.com", 444); }, false},
      {"address excluding", [&] { return repo_->ExistsByAddressExcluding(ctx_, "example.com", 443, b->ID()); }, false},
      {"address for user", [&] { return repo_->ExistsByAddressForUser(ctx_, "1.2.3.4", 8388, 9); }, false},
      {"address for user excluding",
       [&] { return repo_->ExistsByAddressForUserExcluding(ctx_, "example.com", 443, 9, a->ID()); }, true},
  };
  for (const Check& c : checks) EXPECT_EQ(c.call(), c.want) << c.name;
}

// A report is written only when the last one is at least about two minutes old. The clock moves
// from the first write at 0 s to 119 s, where the report is dropped, and to 121 s, where it is
// taken.
TEST_F(NodeRepositoryTest, AgentReports) {
  testing::ManualClock clock(kStart);
  const dn::NodePtr node = Created(Params("a"));
  repo_->UpdateLastSeenAt(ctx_, node->ID(), "5.6.7.8", "", "1.0", "linux", "amd64");
  clock.Advance(119s);
  // Within 120 s nothing is written, the new address included.
  repo_->UpdateLastSeenAt(ctx_, node->ID(), "9.9.9.9", "", "", "", "");
  EXPECT_EQ(repo_->GetLastSeenAt(ctx_, node->ID()), std::chrono::floor<std::chrono::milliseconds>(kStart));
  EXPECT_EQ(repo_->GetPublicIPs(ctx_, node->ID()).IPv4, "5.6.7.8");
  // Brings the distance to the first report to 121 s. The report dropped at 119 s did not restart
  // the wait, or this one would be dropped too.
  clock.Advance(2s);
  repo_->UpdateLastSeenAt(ctx_, node->ID(), "9.9.9.9", "", "", "", "");
  EXPECT_EQ(repo_->GetPublicIPs(ctx_, node->ID()).IPv4, "9.9.9.9");
  // The later reports left the agent version empty. An empty field means nothing new, so the "1.0"
  // from the first report stays.
  EXPECT_EQ(repo_->GetByID(ctx_, node->ID())->AgentVersion(), "1.0");
  // Reports never move the version.
  EXPECT_EQ(repo_->GetByID(ctx_, node->ID())->Version(), node->Version());
  // A report for an unknown node is ignored: an exception here would fail the test. The direct
  // calls below answer 404 for the same id.
  repo_->UpdateLastSeenAt(ctx_, 999999, "1.1.1.1", "", "", "", "");

  // The empty IPv4 address leaves the stored one in place, as the second check shows.
  repo_->UpdatePublicIP(ctx_, node->ID(), "", "2001:db8::5");
  EXPECT_EQ(repo_->GetPublicIPs(ctx_, node->ID()).IPv6, "2001:db8::5");
  EXPECT_EQ(repo_->GetPublicIPs(ctx_, node->ID()).IPv4, "9.9.9.9");
  // With both addresses empty there is nothing to write, so even an unknown node raises no error.
  // As soon as one address is given, the same id is a 404.
  repo_->UpdatePublicIP(ctx_, 999999, "", "");
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { repo_->UpdatePublicIP(ctx_, 999999, "1.1.1.1", ""); },
           [&] { (void)repo_->GetPublicIPs(ctx_, 999999); },
           [&] { (void)repo_->GetLastSeenAt(ctx_, 999999); },
           [&] { repo_->IncrementTraffic(ctx_, 999999, 5); },
       }) {
    EXPECT_EQ(OutcomeOf(call).status, 404);
  }
  repo_->IncrementTraffic(ctx_, node->ID(), 100);
  // Adding zero to an existing node is accepted and changes nothing; the column below holds the
  // 100 from the call before.
  repo_->IncrementTraffic(ctx_, node->ID(), 0);
  auto raw = Raw();
  soci::session& s = *raw;
  unsigned long long used = 0;
  s << "SELECT traffic_used FROM nodes WHERE id = " << node->ID(), soci::into(used);
  EXPECT_EQ(used, 100u);
}

// A row that cannot be turned into a node must raise an error, both alone and in a list. It must
// not be skipped or taken for a missing node.
TEST_F(NodeRepositoryTest, BadRowsFailTheRead) {
  const dn::NodePtr a = Created(Params("alpha"));
  const dn::NodePtr b = Created(Params("beta"));
  auto raw = Raw();
  soci::session& s = *raw;
  struct Case {
    std::string name;
    std::string sql;
    std::string single;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown protocol", "UPDATE nodes SET protocol = 'wireguard'",
            "failed to map node: invalid protocol: wireguard"},
           {"no public id", "UPDATE nodes SET sid = ''",
            "failed to map node: failed to reconstruct node entity: node SID is required"},
       }) {
    // Only the second node is damaged. The first stays readable, so a list that merely skipped the
    // bad row would be noticed.
    s << c.sql + " WHERE id = " + std::to_string(b->ID());
    const StoreOutcome single = OutcomeOf([&] { (void)repo_->GetByID(ctx_, b->ID()); });
    // The failure is a plain error without a status. It is neither 404 nor the -1 that a
    // successful read would give.
    EXPECT_EQ(single.status, 0) << c.name;
    EXPECT_EQ(single.message, c.single) << c.name;
    const StoreOutcome list = OutcomeOf([&] { (void)repo_->List(ctx_, {}); });
    // The list names the id of the row it failed on. Only the start is compared, because the cause
    // follows it.
    EXPECT_TRUE(list.message.starts_with("failed to map nodes: failed to map model ID " + std::to_string(b->ID())))
        << c.name << ": " << list.message;
    // Puts both columns back, whichever was damaged, so that the next case has a single defect and
    // its own message.
    s << "UPDATE nodes SET protocol = 'shadowsocks', sid = '" + b->SID() + "' WHERE id = " + std::to_string(b->ID());
  }
  // A store failure answers as a failure, never as a missing node.
  auto [cancelled, cancel] = ctx_.WithCancel();
  // Cancelled before the calls, so each one meets a context that is already over, although the
  // node exists.
  cancel();
  for (const auto& call : std::vector<std::function<void()>>{[&] { (void)repo_->GetByID(cancelled, a->ID()); },
                                                             [&] { repo_->Update(cancelled, *a); },
                                                             [&] { repo_->Delete(cancelled, a->ID()); }}) {
    const StoreOutcome o = OutcomeOf(call);
    EXPECT_EQ(o.status, 0) << o.message;
  }
}

// The stores for single protocols are used here without any node: ids such as 501 have no row in
// the nodes table, and the configuration tables accept them.
TEST_F(NodeRepositoryTest, ConfigStores) {
  const auto log = testing::QuietLogger();
  auto trojan = NewTrojanConfigRepository(db_->DB(), log);
  auto vless = NewVLESSConfigRepository(db_->DB(), log);
  auto ss = NewShadowsocksConfigRepository(db_->DB(), log);
  // A missing configuration is an empty optional, not an exception.
  EXPECT_FALSE(trojan->GetByNodeID(ctx_, 501).has_value());
  EXPECT_TRUE(trojan->GetByNodeIDs(ctx_, {}).empty());

  trojan->Create(ctx_, 501, node_vo::NewTrojanConfig("a-real-secret", "ws", "h", "/p", true, ""));
  // The password given to Create is not kept by the table, so a caller gets the placeholder and
  // has to obtain the real secret elsewhere.
  EXPECT_EQ(trojan->GetByNodeID(ctx_, 501)->Password(), "placeholder");
  auto raw = Raw();
  soci::session& s = *raw;
  unsigned long long id_before = 0;
  std::string created_before;
  // The time is read as text so that it can be compared exactly with the value after the update.
  s << "SELECT id, CAST(created_at AS CHAR) FROM node_trojan_configs WHERE node_id = 501", soci::into(id_before),
      soci::into(created_before);
  trojan->Update(ctx_, 501, node_vo::NewTrojanConfig("placeholder", "grpc", "svc", "", false, "sni"));
  unsigned long long id_after = 0;
  std::string created_after;
  s << "SELECT id, CAST(created_at AS CHAR) FROM node_trojan_configs WHERE node_id = 501", soci::into(id_after),
      soci::into(created_after);
  // The same id and creation time show that Update rewrites the existing row and does not replace
  // it with a new one.
  EXPECT_EQ(id_after, id_before);
  EXPECT_EQ(created_after, created_before);
  EXPECT_EQ(trojan->GetByNodeID(ctx_, 501)->SNI(), "sni");
  trojan->DeleteByNodeID(ctx_, 501);
  EXPECT_FALSE(trojan->GetByNodeID(ctx_, 501).has_value());
  // A second delete finds no live row and must still return without an error, unlike deleting a
  // node twice, which gives 404.
  trojan->DeleteByNodeID(ctx_, 501);

  // Three nodes, one row the constructor refuses: the others load.
  vless->Create(ctx_, 601, node_vo::NewVLESSConfig("tcp", "", "none", "", "", false, "", "", "", "", "", ""));
  vless->Create(ctx_, 602, node_vo::NewVLESSConfig("grpc", "", "tls", "", "", false, "", "", "svc", "", "", ""));
  s << "INSERT INTO node_vless_configs (node_id, transport_type, security, created_at, updated_at) VALUES (603, 'ws', "
       "'none', NOW(3), NOW(3))";
  const auto loaded = vless->GetByNodeIDs(ctx_, {601, 602, 603});
  // The row for 603 has the ws transport but no host, which the configuration's constructor
  // rejects. A batch read leaves such a row out, while the single read below reports the reason,
  // so a caller of the batch must expect missing entries.
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_FALSE(loaded.contains(603));
  EXPECT_NE(OutcomeOf([&] { (void)vless->GetByNodeID(ctx_, 603); }).message.find("host is required for ws transport"),
            std::string::npos);

  // New rows verify certificates unless told otherwise.
  for (const std::string table : {"node_trojan_configs", "node_vmess_configs", "node_hysteria2_configs",
                                  "node_vless_configs", "node_tuic_configs"}) {
    // Names only the node and the times, so the value read back is the default of the column
    // itself.
    s << "INSERT INTO " + table + " (node_id, created_at, updated_at) VALUES (801, NOW(3), NOW(3))";
    // Starts at a value the column would not give, so the 0 below must have come from the
    // database.
    int insecure = -1;
    s << "SELECT allow_insecure FROM " + table + " WHERE node_id = 801", soci::into(insecure);
    EXPECT_EQ(insecure, 0) << table;
  }

  // The insert default applies to inserts only.
  ss->Create(ctx_, 701, {node_vo::EncryptionConfig(), nullptr});
  EXPECT_EQ(ss->GetByNodeID(ctx_, 701)->Encryption.Method(), "aes-256-gcm");
  // The same empty value goes through Update, which writes it as it is: the method stored by
  // Create is overwritten with an empty one.
  ss->Update(ctx_, 701, {node_vo::EncryptionConfig(), nullptr});
  std::string method;
  // Read from the column itself, so that no default applied on reading can hide what was stored.
  s << "SELECT encryption_method FROM node_shadowsocks_configs WHERE node_id = 701", soci::into(method);
  EXPECT_EQ(method, "");
}

}  // namespace
}  // namespace tavok::infrastructure::repository
