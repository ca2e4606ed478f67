// The forward rule store against the real MariaDB, on the schema the shipped
// migrations create.
#include "internal/infrastructure/repository/forward_rule_repository.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/forward_fixtures.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/store_rows.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::infrastructure::repository {
namespace {

using domain::forward::ForwardRule;
using RuleListFilter = domain::forward::ListFilter;
using domain::forward::NewForwardRuleParams;
using shared::Context;
namespace forward_vo = domain::forward::vo;
namespace fx = testing::forward_fixtures;

// Gives every test a database of its own, built by the shipped migrations, with the repository on
// top and its log captured. Tests put rules in through Stored, which goes through the domain
// constructor and Create, then read them back through the repository. Raw and Column go round the
// repository, to plant values it would not write and to see rows or nulls it does not show. New
// rules start disabled, so a test of enabled rules has to enable and save them first. Members are
// destroyed in reverse order, the repository before its database.
class ForwardRuleRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<testing::MigratedDatabase>("fwdrules");
    repo_ = NewForwardRuleRepository(store_->DB(), logs_.Logger());
  }

  // A stored "direct" rule on the agent and port, changed by `change` first.
  ForwardRule Stored(std::uint64_t agent, std::uint16_t port,
                     const std::function<void(NewForwardRuleParams&)>& change = {}) {
    NewForwardRuleParams p = fx::DirectParams();
    p.AgentID = agent;
    p.ListenPort = port;
    // The default name carries the port, so port 10001 gives "rule-10001", and the list tests can
    // tell rules apart by name.
    p.Name = "rule-" + std::to_string(port);
    // The change runs after the defaults and can override any of them, the name included. Calling
    // an empty std::function would throw, hence the check.
    if (change) change(p);
    ForwardRule rule = domain::forward::NewForwardRule(p, shared::id::NewForwardRuleID);
    // Create writes the new row id into the rule, so the returned copy can be used for later calls
    // by id.
    repo_->Create(ctx_, rule);
    return rule;
  }

  // Runs SQL directly, for values the repository would never write. Bound values are held by
  // reference and must outlive the call.
  template <typename... Elements>
  long long Raw(const std::string& sql, Elements&&... elements) {
    return testing::RawExec(store_->DB(), sql, std::forward<Elements>(elements)...);
  }

  // Reads the raw column by row id whatever the rule's state, so it also works on a deleted rule
  // that the repository no longer returns. SQL NULL comes back as "NULL".
  std::string Column(const std::string& column, std::uint64_t id) {
    return testing::ColumnText(store_->DB(), "forward_rules", column, id);
  }

  // For lists whose order the test does not mean to fix: sorting the names turns the check into
  // one of content only.
  static std::vector<std::string> SortedNames(std::vector<ForwardRule> rules) {
    auto out = fx::NamesOf(rules);
    std::sort(out.begin(), out.end());
    return out;
  }

  Context ctx_ = Context::Background();
  testing::LogCapture logs_;
  std::unique_ptr<testing::MigratedDatabase> store_;
  std::shared_ptr<ForwardRuleRepositoryImpl> repo_;
};

TEST_F(ForwardRuleRepositoryTest, StoresAndReadsBackEveryField) {
  // The start has digits down to the nanosecond, so the rule's times do not fall on whole seconds
  // when they are stored.
  testing::ManualClock clock(fx::kStart + std::chrono::nanoseconds(123456789));
  ForwardRule chain = Stored(1, 10001, [](auto& p) {
    p.RuleType = forward_vo::ForwardRuleType::Chain();
    // The agents are deliberately not in numeric order: their order is the path of the chain, and
    // a store that sorted them would fail the comparison below.
    p.ChainAgentIDs = {7, 12, 3};
    p.ChainPortConfig = {{12, 20002}, {3, 20003}};
    p.TunnelHops = 1;
    p.TunnelType = forward_vo::TunnelType::TLS();
    p.UserID = 42;
    p.SubscriptionID = 9;
    // The target is given by node id, so the address and port of the starting parameters are
    // cleared.
    p.TargetAddress = "";
    p.TargetPort = 0;
    p.TargetNodeID = 77;
    p.BindIP = "10.1.1.1";
    p.IPVersion = forward_vo::IPVersion::IPv6();
    p.Protocol = forward_vo::ForwardProtocol::Both();
    p.Remark = "r";
    p.TrafficMultiplier = 1.5;
    p.SortOrder = 4;
  });
  // Groups are set after creation, so the comparisons below cover what Update writes as well as
  // what Create wrote.
  chain.SetGroupIDs({5, 6});
  repo_->Update(ctx_, chain);
  EXPECT_NE(chain.ID(), 0u);
  // The whole rule is compared, and an empty result is unequal to any rule, so no separate check
  // that the row was found is needed.
  EXPECT_EQ(repo_->GetByID(ctx_, chain.ID()), chain);
  EXPECT_EQ(repo_->GetBySID(ctx_, chain.SID()), chain);
  // Both sides are parsed so that key order and spacing in the stored text don't matter. JSON keys
  // are strings, so agent 12 is stored as "12".
  EXPECT_EQ(nlohmann::json::parse(Column("chain_port_config", chain.ID())),
            nlohmann::json::parse(R"({"12":20002,"3":20003})"));

  // Empty lists, maps and exit agent are NULL; an empty tunnel type is "ws".
  const ForwardRule plain = Stored(1, 10002);
  for (const char* column : {"chain_agent_ids", "chain_port_config", "group_ids", "exit_agent_id", "traffic_multiplier",
                             "user_id", "tunnel_hops"}) {
    EXPECT_EQ(Column(column, plain.ID()), "NULL") << column;
  }
  EXPECT_EQ(Column("tunnel_type", plain.ID()), "ws");
  const auto read = repo_->GetByID(ctx_, plain.ID());
  // ASSERT ends the test here if the row is missing, before the result is dereferenced.
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->ChainAgentIDs().empty());
  EXPECT_EQ(read->ExitAgentID(), 0u);
  // A null multiplier reads back as no value at all, which is not the same as a stored 0; the next
  // test stores that as "0.0000".
  EXPECT_FALSE(read->GetTrafficMultiplier());
}

TEST_F(ForwardRuleRepositoryTest, StoresEveryAcceptedMultiplierToFourPlaces) {
  struct Case {
    double given;
    std::string stored;
  };
  // 1000000 is the largest a rule accepts; DECIMAL(10,4) could not hold it.
  // Extra places round half up from the decimal form the client sent.
  const std::vector<Case> cases{
      {1000000, "1000000.0000"},
      {999999.99995, "1000000.0000"},
      {0.33335, "0.3334"},
      {0.33334, "0.3333"},
      {0.00005, "0.0001"},
      {0.00004, "0.0000"},
      {0, "0.0000"},
  };
  // Agent 1 can't have two live rules on one port, so each case takes the next one, starting at
  // 11001.
  std::uint16_t port = 11000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const ForwardRule r = Stored(1, ++port, [&](auto& p) { p.TrafficMultiplier = c.given; });
    EXPECT_EQ(Column("traffic_multiplier", r.ID()), c.stored);
    // The expected number comes from the stored text and not from the input, because rounding may
    // have changed it: 0.33335 is stored, and so read, as 0.3334.
    EXPECT_DOUBLE_EQ(*repo_->GetByID(ctx_, r.ID())->GetTrafficMultiplier(), std::stod(c.stored));
  }
}

// Uniqueness is per agent and port and ignores deleted rules, although their rows stay in the
// table. The test walks one port through create, delete and reuse, then reaches the same conflict
// through Update.
TEST_F(ForwardRuleRepositoryTest, ListenPortIsUniqueAmongLiveRulesOnly) {
  const ForwardRule first = Stored(1, 10001);
  EXPECT_EQ(testing::AnswerOf([&] { Stored(1, 10001); }), "409 listen port is already in use");
  EXPECT_NO_THROW(Stored(2, 10001)) << "another agent";

  // A deleted rule's port can be taken again; two live rules still cannot
  // share it.
  repo_->Delete(ctx_, first.ID());
  const ForwardRule reuse = Stored(1, 10001);
  EXPECT_EQ(testing::AnswerOf([&] { Stored(1, 10001); }), "409 listen port is already in use");
  // Two deleted rows now share agent 1 and port 10001. The key must let deleted rows repeat among
  // themselves, not merely differ from the live one, or this second delete would fail.
  repo_->Delete(ctx_, reuse.ID());
  EXPECT_NO_THROW(Stored(1, 10001)) << "twice deleted, still free";

  // Moving a rule onto a taken port.
  ForwardRule mover = Stored(1, 10003);
  // Only the copy in memory moves; the row stays on 10003 until the save, which is where the
  // conflict shows.
  mover.UpdateListenPort(10001);
  EXPECT_EQ(testing::AnswerOf([&] { repo_->Update(ctx_, mover); }), "409 listen port is already in use");

  // A public id collision is told apart by the key.
  NewForwardRuleParams p = fx::DirectParams();
  // A port no other rule here uses, so the listen port can't cause the conflict and only the
  // public id is left.
  p.ListenPort = 10009;
  ForwardRule twin = domain::forward::NewForwardRule(p, [&] { return mover.SID(); });
  EXPECT_EQ(testing::AnswerOf([&] { repo_->Create(ctx_, twin); }), "409 forward rule already exists");
}

TEST_F(ForwardRuleRepositoryTest, DeletedRulesAreInvisible) {
  // The owner is set so that CountByUserID would give 1 if it still counted deleted rules.
  const ForwardRule r = Stored(1, 10001, [](auto& p) { p.UserID = 5; });
  repo_->Delete(ctx_, r.ID());
  EXPECT_FALSE(repo_->GetByID(ctx_, r.ID()));
  EXPECT_FALSE(repo_->GetBySID(ctx_, r.SID()));
  // Deleting keeps the row and also turns its status to disabled. Only a raw read can show this,
  // as the repository's own reads no longer find the rule.
  EXPECT_EQ(Column("status", r.ID()), "disabled");
  EXPECT_EQ(repo_->CountByUserID(ctx_, 5), 0);
  EXPECT_TRUE(repo_->GetByIDs(ctx_, {r.ID()}).empty());
  // The last argument names a rule to leave out of the search; 0 leaves out none.
  EXPECT_FALSE(repo_->IsPortInUseByAgent(ctx_, 1, 10001, 0));
  EXPECT_EQ(testing::Outcome([&] { repo_->Delete(ctx_, r.ID()); }),
            "404 forward rule (" + std::to_string(r.ID()) + ")");
  EXPECT_EQ(testing::Outcome([&] { repo_->Update(ctx_, r); }), "404 forward rule (" + std::to_string(r.ID()) + ")")
      << "a save of a deleted rule writes nothing";
  EXPECT_EQ(testing::Outcome([&] { repo_->UpdateTraffic(ctx_, r.ID(), 1, 1); }),
            "404 forward rule (" + std::to_string(r.ID()) + ")");
}

TEST_F(ForwardRuleRepositoryTest, TrafficCountersChangeOnlyByTheirOwnStatements) {
  ForwardRule stale = Stored(1, 10001);
  repo_->UpdateTraffic(ctx_, stale.ID(), 100, 0);
  // The amounts are added to the row and do not replace it: uploads go 100 + 100 = 200 and
  // downloads 0 + 7 = 7.
  repo_->UpdateTraffic(ctx_, stale.ID(), 100, 7);
  // A save from a copy read before the increments writes no counters.
  stale.UpdateName("renamed");
  // The counters in `stale` are still zero, so an Update that wrote them would wipe out the 200
  // and 7 just recorded.
  repo_->Update(ctx_, stale);
  auto read = repo_->GetByID(ctx_, stale.ID());
  EXPECT_EQ(read->GetRawUploadBytes(), 200);
  EXPECT_EQ(read->GetRawDownloadBytes(), 7);
  EXPECT_EQ(read->Name(), "renamed");

  const shared::Instant reset_at = fx::kStart + std::chrono::hours(1);
  // The caller supplies the reset time, and it becomes the rule's update time as well.
  repo_->ResetTraffic(ctx_, stale.ID(), reset_at);
  read = repo_->GetByID(ctx_, stale.ID());
  EXPECT_EQ(read->GetRawTotalBytes(), 0);
  EXPECT_EQ(read->UpdatedAt(), reset_at);
  // MariaDB by default counts changed rows, not matched ones, so saving identical values can
  // report zero. Zero alone must not be taken to mean that the rule is missing.
  EXPECT_NO_THROW(repo_->Update(ctx_, *read)) << "a save that changes nothing still finds the rule";
  EXPECT_EQ(testing::Outcome([&] { repo_->UpdateTraffic(ctx_, 999999, 1, 1); }), "404 forward rule (999999)");
}

TEST_F(ForwardRuleRepositoryTest, PortInUseCoversEntryAndHopPorts) {
  // A chain in which each hop agent listens on a port of its own: this one rule holds 1:10001,
  // 7:20001 and 8:20002.
  const ForwardRule chain = Stored(1, 10001, [](auto& p) {
    p.RuleType = forward_vo::ForwardRuleType::DirectChain();
    p.ChainAgentIDs = {7, 8};
    p.ChainPortConfig = {{7, 20001}, {8, 20002}};
  });
  struct Case {
    std::uint64_t agent;
    std::uint16_t port;
    std::uint64_t exclude;
    bool in_use;
  };
  // Agent and port must match as a pair. 8:20001 and 7:20002 each combine an agent and a port that
  // occur in the chain, but not together, so both are free. Excluding the rule itself lets it be
  // saved again without clashing with its own ports.
  const std::vector<Case> cases{
      {7, 20001, 0, true},                                 // hop port of a disabled rule
      {7, 20001, chain.ID(), false},                       // ... held only by the excluded rule
      {8, 20001, 0, false},                                // another agent's hop port
      {7, 20002, 0, false},          {1, 10001, 0, true},  // entry port
      {2, 10001, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repo_->IsPortInUseByAgent(ctx_, c.agent, c.port, c.exclude), c.in_use)
        << c.agent << ":" << c.port << " excluding " << c.exclude;
  }
  EXPECT_TRUE(repo_->ExistsByAgentIDAndListenPort(ctx_, 1, 10001));
  // The simpler lookups see the entry port only: 20001 is in use as a hop port on agent 7, yet it
  // is not found here.
  EXPECT_FALSE(repo_->ExistsByListenPort(ctx_, 20001));
  EXPECT_EQ(repo_->GetByListenPort(ctx_, 10001)->ID(), chain.ID());
}

// Rules are created in the port order 10003, 10001, 10002, 10004, so a list sorted by port can't
// be right merely because of insertion order.
TEST_F(ForwardRuleRepositoryTest, PagedListsFilterAndOrder) {
  Stored(1, 10003, [](auto& p) { p.Name = "sys 100%"; });
  Stored(1, 10001, [](auto& p) {
    p.Name = "sys b";
    p.Protocol = forward_vo::ForwardProtocol::UDP();
  });
  Stored(2, 10002, [](auto& p) {
    p.Name = "user a";
    p.UserID = 5;
  });
  Stored(1, 10004, [](auto& p) {
    p.Name = "zero owner";
    // An owner id of 0 counts as no owner: this rule is listed with the system rules below.
    p.UserID = 0;
  });

  auto list = [&](const std::function<void(RuleListFilter&)>& change) {
    RuleListFilter f;
    f.Page = 1;
    f.PageSize = 10;
    change(f);
    return repo_->List(ctx_, f);
  };
  EXPECT_EQ(SortedNames(list([](auto&) {}).Rules), (std::vector<std::string>{"sys 100%", "sys b", "zero owner"}))
      << "system rules only by default";
  EXPECT_EQ(list([](auto& f) { f.IncludeUserRules = true; }).Total, 4);
  // Naming a user is enough to reach that user's rules; IncludeUserRules is not needed as well.
  EXPECT_EQ(fx::NamesOf(list([](auto& f) { f.UserID = 5; }).Rules), (std::vector<std::string>{"user a"}));
  EXPECT_EQ(fx::NamesOf(list([](auto& f) { f.Name = "100%"; }).Rules), (std::vector<std::string>{"sys 100%"}))
      << "% is matched as typed";
  EXPECT_EQ(fx::NamesOf(list([](auto& f) { f.Protocol = "udp"; }).Rules), (std::vector<std::string>{"sys b"}));
  EXPECT_EQ(fx::NamesOf(list([](auto& f) {
                          f.IncludeUserRules = true;
                          // Agent 2 has only a user's rule, so without IncludeUserRules this list
                          // would be empty.
                          f.AgentID = 2;
                        }).Rules),
            (std::vector<std::string>{"user a"}));
  // The column name is accepted in upper case. By port the system rules run 10001, 10003, 10004;
  // the user's rule on 10002 is left out by default.
  EXPECT_EQ(fx::NamesOf(list([](auto& f) {
                          f.OrderBy = "LISTEN_PORT";
                          f.Order = "asc";
                        }).Rules),
            (std::vector<std::string>{"sys b", "sys 100%", "zero owner"}));
  EXPECT_EQ(fx::NamesOf(list([](auto& f) {
                          f.OrderBy = "listen_port";
                          f.Order = "sideways";
                        }).Rules),
            (std::vector<std::string>{"zero owner", "sys 100%", "sys b"}))
      << "unknown direction is DESC";

  // By port, page 1 takes 10001 to 10003 and page 2 is left with 10004, "zero owner". Total is
  // still 4, counted before paging.
  const auto page = list([](auto& f) {
    f.IncludeUserRules = true;
    f.OrderBy = "listen_port";
    f.Order = "asc";
    f.Page = 2;
    f.PageSize = 3;
  });
  EXPECT_EQ(page.Total, 4);
  EXPECT_EQ(fx::NamesOf(page.Rules), (std::vector<std::string>{"zero owner"}));

  RuleListFilter f;
  f.Page = 1;
  f.PageSize = 10;
  f.Protocol = "udp";  // read by ListByUserID too
  // User 5 has one rule and it is not UDP, so nothing matches.
  EXPECT_EQ(repo_->ListByUserID(ctx_, 5, f).Total, 0);
  f.Protocol.clear();
  f.UserID = 99;  // not read by ListByUserID
  // The user passed as an argument wins over the 99 in the filter; a caller can't widen or
  // redirect the list through the filter.
  EXPECT_EQ(fx::NamesOf(repo_->ListByUserID(ctx_, 5, f).Rules), (std::vector<std::string>{"user a"}));
}

TEST_F(ForwardRuleRepositoryTest, GroupMembership) {
  const ForwardRule a = Stored(1, 10001);
  const ForwardRule b = Stored(1, 10002);
  const ForwardRule gone = Stored(1, 10003);
  repo_->Delete(ctx_, gone.ID());

  // The result tells whether the row changed, so a repeat gives false and the id is not stored
  // twice. Adding to a deleted rule is an error, while removing from a missing one below is merely
  // false.
  EXPECT_TRUE(repo_->AddGroupIDAtomically(ctx_, a.ID(), 9));
  EXPECT_FALSE(repo_->AddGroupIDAtomically(ctx_, a.ID(), 9)) << "already there";
  EXPECT_TRUE(repo_->AddGroupIDAtomically(ctx_, a.ID(), 10));
  EXPECT_TRUE(repo_->AddGroupIDAtomically(ctx_, b.ID(), 10));
  EXPECT_EQ(testing::ErrorText([&] { repo_->AddGroupIDAtomically(ctx_, gone.ID(), 9); }),
            "rule not found or already deleted");
  // Ids are stored as numbers, so the row still reads.
  EXPECT_EQ(nlohmann::json::parse(Column("group_ids", a.ID())), nlohmann::json::parse("[9,10]"));
  EXPECT_EQ(repo_->GetByID(ctx_, a.ID())->GroupIDs(), (std::vector<std::uint64_t>{9, 10}));

  // Zeros for the paging arguments turn paging off and return every member; Total is the full
  // count either way.
  const auto all = repo_->ListByGroupID(ctx_, 10, 0, 0);
  EXPECT_EQ(all.Total, 2);
  EXPECT_EQ(all.Rules.size(), 2u);
  const auto paged = repo_->ListByGroupID(ctx_, 10, 2, 1);
  EXPECT_EQ(paged.Total, 2);
  EXPECT_EQ(paged.Rules.size(), 1u);

  RuleListFilter f;
  f.Page = 1;
  f.PageSize = 10;
  // A rule matches if it is in any of the groups. Group 42 has no members, and b is in group 10
  // only, so a alone is found.
  f.GroupIDs = {9, 42};
  EXPECT_EQ(fx::NamesOf(repo_->List(ctx_, f).Rules), (std::vector<std::string>{"rule-10001"}));

  EXPECT_TRUE(repo_->RemoveGroupIDAtomically(ctx_, a.ID(), 9));
  EXPECT_FALSE(repo_->RemoveGroupIDAtomically(ctx_, a.ID(), 9));
  EXPECT_FALSE(repo_->RemoveGroupIDAtomically(ctx_, 999999, 9));
  // By now a holds only group 10, as b does, and the result is the number of rules changed, 2.
  EXPECT_EQ(repo_->RemoveGroupIDFromAllRules(ctx_, 10), 2);
  EXPECT_EQ(Column("group_ids", a.ID()), "NULL") << "no group left";
  EXPECT_TRUE(repo_->GetByID(ctx_, b.ID())->GroupIDs().empty());
}

// One set of rules serves all the unpaged lists. They differ in type, owner, target node,
// subscription and status, so that each list has something to leave out as well as something to
// find.
TEST_F(ForwardRuleRepositoryTest, PlainLists) {
  const ForwardRule chain = Stored(1, 10001, [](auto& p) {
    p.RuleType = forward_vo::ForwardRuleType::Chain();
    p.ChainAgentIDs = {12, 3};
  });
  const ForwardRule entry = Stored(1, 10002, [](auto& p) {
    p.RuleType = forward_vo::ForwardRuleType::Entry();
    p.ExitAgentID = 12;
  });
  const ForwardRule sys_node = Stored(2, 10003, [](auto& p) {
    p.TargetAddress = "";
    p.TargetNodeID = 50;
    p.SortOrder = 2;
  });
  const ForwardRule user_node = Stored(2, 10004, [](auto& p) {
    p.TargetAddress = "";
    p.TargetNodeID = 50;
    p.UserID = 7;
    p.SubscriptionID = 3;
  });
  Stored(2, 10005, [](auto& p) {
    p.SubscriptionID = 3;
    p.SortOrder = 1;
  });
  // Stays disabled: seen only by the lists of any status.
  Stored(1, 10006, [](auto& p) {
    p.RuleType = forward_vo::ForwardRuleType::Chain();
    p.ChainAgentIDs = {12};
    p.TargetAddress = "";
    p.TargetNodeID = 50;
  });
  // Enables the first four rules and leaves 10005 and 10006 disabled. The copies saved here are
  // temporary; the outer variables stay as created and are used below only for their ids.
  for (const ForwardRule& r : {chain, entry, sys_node, user_node}) {
    ForwardRule enabled = r;
    enabled.Enable();
    repo_->Update(ctx_, enabled);
  }
  // This has to come after the loop: Update writes the group ids too, so saving a copy without
  // groups afterwards would clear this one.
  EXPECT_TRUE(repo_->AddGroupIDAtomically(ctx_, sys_node.ID(), 8));

  EXPECT_EQ(fx::NamesOf(repo_->ListEnabledByChainAgentID(ctx_, 12)), (std::vector<std::string>{"rule-10001"}));
  // Ids are compared as whole numbers, so 1 is not found inside the 12 of the chain list either.
  EXPECT_TRUE(repo_->ListEnabledByChainAgentID(ctx_, 1).empty()) << "the entry agent is not in the chain list";
  EXPECT_EQ(SortedNames(repo_->ListByChainAgentID(ctx_, 12)), (std::vector<std::string>{"rule-10001", "rule-10006"}));
  // Takes in rules of any status and owner: the system rule, the user's rule and the disabled
  // chain all target node 50.
  EXPECT_EQ(SortedNames(repo_->ListByTargetNodeID(ctx_, 50)),
            (std::vector<std::string>{"rule-10003", "rule-10004", "rule-10006"}));
  EXPECT_EQ(fx::NamesOf(repo_->ListEnabledByExitAgentID(ctx_, 12)), (std::vector<std::string>{"rule-10002"}));
  EXPECT_EQ(SortedNames(repo_->ListEnabledByAgentID(ctx_, 2)), (std::vector<std::string>{"rule-10003", "rule-10004"}));
  // One more than the enabled list above, since the disabled rule-10005 is counted too.
  EXPECT_EQ(repo_->ListByAgentID(ctx_, 2).size(), 3u);
  EXPECT_EQ(repo_->ListEnabled(ctx_).size(), 4u);
  EXPECT_EQ(SortedNames(repo_->ListEnabledByTargetNodeID(ctx_, 50)),
            (std::vector<std::string>{"rule-10003", "rule-10004"}));
  // Of the three rules on node 50, 10004 has an owner and 10006 is disabled, which leaves 10003.
  // An empty group list means no group filter, and node 51 simply adds nothing.
  EXPECT_EQ(fx::NamesOf(repo_->ListSystemRulesByTargetNodes(ctx_, {50, 51}, {})),
            (std::vector<std::string>{"rule-10003"}));
  EXPECT_EQ(fx::NamesOf(repo_->ListSystemRulesByTargetNodes(ctx_, {50}, {8, 9})),
            (std::vector<std::string>{"rule-10003"}));
  EXPECT_TRUE(repo_->ListSystemRulesByTargetNodes(ctx_, {50}, {9}).empty());
  // An empty list of nodes selects nothing, unlike the empty group list, which does not restrict
  // the result.
  EXPECT_TRUE(repo_->ListSystemRulesByTargetNodes(ctx_, {}, {}).empty());
  EXPECT_EQ(fx::NamesOf(repo_->ListUserRulesForDelivery(ctx_, 7)), (std::vector<std::string>{"rule-10004"}));
  // The subscription lists ignore status and owner: rule-10005 is disabled and has no user, yet it
  // is listed and counted.
  EXPECT_EQ(fx::NamesOf(repo_->ListBySubscriptionID(ctx_, 3)), (std::vector<std::string>{"rule-10004", "rule-10005"}))
      << "by sort order";
  EXPECT_EQ(repo_->CountBySubscriptionID(ctx_, 3), 2);

  repo_->UpdateTraffic(ctx_, user_node.ID(), 1000, 24);
  // Uploads and downloads are summed over the user's rules, 1000 + 24 = 1024; a user without rules
  // gets 0, not an error.
  EXPECT_EQ(repo_->GetTotalTrafficByUserID(ctx_, 7), 1024);
  EXPECT_EQ(repo_->GetTotalTrafficByUserID(ctx_, 8), 0);
  EXPECT_EQ(repo_->GetBySIDs(ctx_, {chain.SID(), "fr_missing0000"}).count(chain.SID()), 1u);
  EXPECT_EQ(repo_->GetByIDs(ctx_, {entry.ID(), 999999}).size(), 1u);
}

// Both rules sit on agent 1, so a list by that agent must read the bad row. Unlike the agent
// store's GetByIDs, ListByAgentID does not skip it but fails as a whole, so a rule can't silently
// go missing from the result.
TEST_F(ForwardRuleRepositoryTest, AnUnreadableRowFailsItsReadsWhole) {
  const ForwardRule good = Stored(1, 10001);
  const ForwardRule bad = Stored(1, 10002);
  struct Case {
    std::string set;
    std::string cause;
  };
  // Each value is one the column accepts and the mapper refuses: 70000 is above the highest port,
  // 65535; "x7" is not a number; icmp is not a known protocol; and "9" in quotes is a string where
  // group ids must be numbers.
  const std::vector<Case> cases{
      {"chain_port_config = '{\"7\": 70000}'", "failed to parse chain_port_config: "},
      {"chain_port_config = '{\"x7\": 1}'", "failed to parse agent ID in chain_port_config: "},
      {"protocol = 'icmp'", "invalid protocol: icmp"},
      {"group_ids = '[5, \"9\"]'", "failed to parse group_ids: "},
  };
  const unsigned long long id = bad.ID();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    // Puts the row back into a readable state first, so each failure is due to its own case and
    // not to one left from the round before.
    Raw("UPDATE forward_rules SET chain_port_config = NULL, group_ids = NULL, protocol = 'tcp' WHERE id = :id",
        soci::use(id, "id"));
    // The case is a whole assignment, column name included, so it is joined into the SQL; only
    // values can be bound.
    Raw("UPDATE forward_rules SET " + c.set + " WHERE id = :id", soci::use(id, "id"));
    EXPECT_EQ(
        testing::ErrorText([&] { repo_->GetByID(ctx_, bad.ID()); }).rfind("failed to map forward rule: " + c.cause, 0),
        0u);
    // The list error names the row id, which lets the bad rule be found among many. Only the start
    // of the message is compared.
    EXPECT_EQ(testing::ErrorText([&] {
                repo_->ListByAgentID(ctx_, 1);
              }).rfind("failed to map forward rules: failed to map model ID " + std::to_string(bad.ID()) + ": ", 0),
              0u);
    EXPECT_TRUE(repo_->GetByID(ctx_, good.ID()));
  }
}

TEST_F(ForwardRuleRepositoryTest, JoinsTheCallersTransaction) {
  auto tx = shared::db::NewTransactionManager(store_->DB());
  std::uint64_t id = 0;
  EXPECT_THROW(tx->RunInTransaction(ctx_,
                                    [&](const Context& in) {
                                      NewForwardRuleParams p = fx::DirectParams();
                                      ForwardRule r = domain::forward::NewForwardRule(p, shared::id::NewForwardRuleID);
                                      repo_->Create(in, r);
                                      id = r.ID();
                                      // Read with the transaction's own context, which sees the
                                      // uncommitted row. A failed ASSERT would only leave the
                                      // callback, and the missing exception would then fail the
                                      // outer check as well.
                                      ASSERT_TRUE(repo_->GetByID(in, id)) << "visible inside";
                                      throw shared::errors::Error("roll back");
                                    }),
               shared::errors::Error);
  // The id was really assigned inside the transaction, so the next read looks for a row that once
  // existed and not for id 0.
  EXPECT_NE(id, 0u);
  EXPECT_FALSE(repo_->GetByID(ctx_, id)) << "rolled back with the caller";

  const ForwardRule a = Stored(1, 10001);
  const ForwardRule b = Stored(1, 10002);
  // The unknown id stands between two real ones to show that it does not stop the run: it is
  // logged once and skipped, and b still gets its 6.
  repo_->UpdateSortOrders(ctx_, {{a.ID(), 5}, {999999, 1}, {b.ID(), 6}});
  EXPECT_EQ(repo_->GetByID(ctx_, a.ID())->SortOrder(), 5);
  EXPECT_EQ(repo_->GetByID(ctx_, b.ID())->SortOrder(), 6);
  EXPECT_EQ(logs_.WithMessage("rule not found when updating sort order").size(), 1u);
}

}  // namespace
}  // namespace tavok::infrastructure::repository
