// Forward rule use cases over the real stores on a scratch database: what
// agents hear, and what stands, when a change meets a rule deleted
// meanwhile or a commit that fails.

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/application/forward/rule_targets.hpp"
#include "internal/application/forward/usecases/batch_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/create_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/forward_agent_query_use_cases.hpp"
#include "internal/application/forward/usecases/rule_state_use_cases.hpp"
#include "internal/application/forward/usecases/update_forward_rule_use_case.hpp"
#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/infrastructure/repository/forward_agent_repository.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/infrastructure/repository/node_repository.hpp"
#include "internal/infrastructure/repository/plan_repository.hpp"
#include "internal/infrastructure/token/agent_token_service.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/id/id.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/recorded_config_sync.hpp"
#include "tests/support/store_rows.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::testing {
namespace {

namespace forward_app = application::forward;
namespace repo = infrastructure::repository;
using Push = RecordedConfigSync::Push;
using shared::Context;

// A transaction whose commit fails: once the work is done, its connection
// is killed from another one, as a lost server would.
class FailingCommit : public shared::db::TransactionManager {
 public:
  // The base class is initialised before `db_`, so it takes its copy of the pointer before the
  // move empties the parameter.
  explicit FailingCommit(std::shared_ptr<shared::db::Database> db) : TransactionManager(db), db_(std::move(db)) {}

  // The kill sits inside the callback given to the base class, after `fn` and before the base
  // commits. The writes therefore succeed and the commit meets a dead connection. If `fn` throws,
  // the kill is skipped and the base sees the original error.
  void RunInTransaction(const Context& ctx, const std::function<void(const Context&)>& fn) const override {
    TransactionManager::RunInTransaction(ctx, [&](const Context& tx) {
      fn(tx);
      // Holds the server's number for the transaction's own connection, which KILL needs.
      long long id = 0;
      {
        // Joining `tx` matters: a session of its own would report another connection's number, and
        // the kill would miss the transaction. The inner braces let go of the handle before that
        // connection dies.
        shared::db::Conn conn = shared::db::SessionFor(tx, db_, shared::db::Tx::Join);
        *conn << "SELECT CONNECTION_ID()", soci::into(id);
      }
      // With a connection number of 42 this sends "KILL 42". It goes through `db_` without `tx`,
      // so it runs outside the transaction it ends.
      RawExec(db_, "KILL " + std::to_string(id));
    });
  }

 private:
  std::shared_ptr<shared::db::Database> db_;
};

// Resource groups of one node plan; looking one up deletes the rule named
// `doomed` first, as a concurrent delete would between an update's read
// and its save.
class DeletingGroups : public forward_app::ResourceGroupLookup {
 public:
  DeletingGroups(std::shared_ptr<shared::db::Database> db, std::uint64_t plan_id)
      : db_(std::move(db)), plan_(plan_id) {}
  // Answers for whatever sid it is given, with a group on `plan_`, so a test can name a group
  // without storing one. The delete is a soft one: it sets `deleted_at` and leaves the row in
  // place.
  std::optional<forward_app::GroupRef> GetBySID(const Context&, std::string_view sid) override {
    if (!doomed.empty()) RawExec(db_, "UPDATE forward_rules SET deleted_at = NOW() WHERE sid = '" + doomed + "'");
    return forward_app::GroupRef{7, std::string(sid), "g", plan_, true};
  }
  // This lookup and the next one find nothing and delete nothing; the deletion is tied to
  // `GetBySID` alone.
  std::vector<forward_app::GroupRef> GetByPlanID(const Context&, std::uint64_t) override { return {}; }
  std::map<std::uint64_t, std::string> GetSIDsByIDs(const Context&, const std::vector<std::uint64_t>&) override {
    return {};
  }
  // Empty until a test sets it, which keeps lookups harmless while rules are being created and
  // enabled. It is not cleared after use.
  std::string doomed;

 private:
  std::shared_ptr<shared::db::Database> db_;
  std::uint64_t plan_;
};

// The rules whose counted traffic was let go of.
class CleanedTraffic final : public forward_app::ForwardTrafficCache {
 public:
  void CleanupRuleCache(const Context&, std::uint64_t rule_id) override { cleaned.push_back(rule_id); }
  std::vector<std::uint64_t> cleaned;
};

// A user with no subscription: the administrator's changes these tests
// make never ask.
class NoSubscriptions final : public forward_app::UserSubscriptionPlans {
 public:
  std::vector<std::uint64_t> ActivePlanIDs(const Context&, std::uint64_t) override { return {}; }
};

class ForwardRuleUseCasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<MigratedDatabase>("fwduc");
    const auto& db = store_->DB();
    rules_ = std::make_shared<repo::ForwardRuleRepositoryImpl>(db, logs_.Logger());
    agents_ = std::make_shared<repo::ForwardAgentRepositoryImpl>(db, logs_.Logger());
    nodes_ = repo::NewNodeRepository(db, logs_.Logger());
    plans_ = std::make_shared<repo::PlanRepositoryImpl>(db, logs_.Logger());
    RawExec(db, "INSERT INTO plans (sid, name, slug, plan_type) VALUES ('plan_node', 'Node', 'node', 'node')");
    // The query has no WHERE clause, so it counts on the plan just inserted being the row it
    // reads.
    const auto plan_id = static_cast<std::uint64_t>(RawExec(db, "SELECT id FROM plans"));
    groups_ = std::make_shared<DeletingGroups>(db, plan_id);
    // This use case is not given `sync_`, so creating a rule records no push there and the tests
    // can count pushes from zero.
    create_ = std::make_shared<forward_app::CreateForwardRuleUseCase>(
        rules_, agents_, nodes_, groups_, plans_, logs_.Logger(), std::make_shared<shared::db::TransactionManager>(db));
    // Shares `groups_` with the update use case, so a lookup through either one can set off the
    // deletion.
    auto access = std::make_shared<forward_app::UserAgentAccess>(std::make_shared<NoSubscriptions>(), plans_, groups_,
                                                                 logs_.Logger());
    update_ = std::make_shared<forward_app::UpdateForwardRuleUseCase>(rules_, agents_, nodes_, groups_, plans_, access,
                                                                      sync_, in_place_, logs_.Logger());
    // Enable, disable, update and delete share one `sync_` and one task runner, so their pushes
    // land in a single list in the order they were made.
    enable_ = std::make_shared<forward_app::EnableForwardRuleUseCase>(
        rules_, std::make_shared<forward_app::RuleTargets>(nodes_), sync_, in_place_, logs_.Logger());
    disable_ = std::make_shared<forward_app::DisableForwardRuleUseCase>(rules_, sync_, in_place_, logs_.Logger());
    delete_ =
        std::make_shared<forward_app::DeleteForwardRuleUseCase>(rules_, traffic_, sync_, in_place_, logs_.Logger());

    auto agent = domain::forward::NewForwardAgent("edge", "relay.example", "", "", shared::id::NewForwardAgentID,
                                                  domain::forward::IssueWith(tokens_));
    // Stored before it is copied to `agent_`: the batch test compares `agent_->ID()` with the
    // agent ids in the pushes, and an earlier copy would miss an id set while storing.
    agents_->Create(ctx_, agent);
    agent_ = agent;
  }

  // The transaction manager is the one part a test chooses. A failing batch and a sound one
  // otherwise run on the same use cases and stores, so a difference in outcome comes from the
  // commit.
  forward_app::BatchForwardRuleUseCase Batch(std::shared_ptr<shared::db::TransactionManager> tx) {
    return forward_app::BatchForwardRuleUseCase(rules_, create_, delete_, enable_, disable_, update_, std::move(tx),
                                                logs_.Logger());
  }

  // Stores a rule on the fixture's agent and returns its sid. The rule starts disabled, which is
  // why enabling it counts as a change. Callers give each rule its own port.
  std::string NewRule(const std::string& name, std::uint16_t port) {
    forward_app::CreateForwardRuleCommand cmd;
    cmd.AgentShortID = agent_->SID();
    cmd.RuleType = "direct";
    cmd.Name = name;
    cmd.ListenPort = port;
    cmd.TargetAddress = "10.0.0.1";
    cmd.TargetPort = 80;
    cmd.Protocol = "tcp";
    return create_->Execute(ctx_, cmd).ID;
  }

  // Reads the rule from the store again on each call, so it shows what was committed and not what
  // a use case holds in memory. The result is dereferenced unchecked, so the rule must still
  // exist.
  std::string Status(const std::string& sid) { return rules_->GetBySID(ctx_, sid)->Status().String(); }

  Context ctx_ = Context::Background();
  LogCapture logs_;
  // Members are destroyed in reverse order, so the repositories and use cases declared below
  // release their hold on the database before this does.
  std::unique_ptr<MigratedDatabase> store_;
  std::shared_ptr<repo::ForwardRuleRepositoryImpl> rules_;
  std::shared_ptr<repo::ForwardAgentRepositoryImpl> agents_;
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  std::shared_ptr<repo::PlanRepositoryImpl> plans_;
  std::shared_ptr<DeletingGroups> groups_;
  // Built with the fixture, ahead of `SetUp`, which hands it to the use cases. The tests read the
  // same object afterwards.
  std::shared_ptr<RecordedConfigSync> sync_ = std::make_shared<RecordedConfigSync>();
  std::shared_ptr<CleanedTraffic> traffic_ = std::make_shared<CleanedTraffic>();
  // Runs the task on the caller's thread before returning. Pushes are thus recorded by the time
  // `Execute` returns, and the tests can check them without waiting.
  forward_app::TaskRunner in_place_ = [](std::function<void()> task) { task(); };
  std::shared_ptr<forward_app::CreateForwardRuleUseCase> create_;
  std::shared_ptr<forward_app::UpdateForwardRuleUseCase> update_;
  std::shared_ptr<forward_app::EnableForwardRuleUseCase> enable_;
  std::shared_ptr<forward_app::DisableForwardRuleUseCase> disable_;
  std::shared_ptr<forward_app::DeleteForwardRuleUseCase> delete_;
  std::shared_ptr<infrastructure::token::AgentTokenService> tokens_ =
      infrastructure::token::NewAgentTokenService("forward-rule-use-cases-test-key-0123456789");
  // Empty until `SetUp` has stored the agent.
  std::optional<domain::forward::ForwardAgent> agent_;
};

// A rule use case lacks none of the ports it calls: one left out stops the
// composition, naming it, rather than failing the first owner's change
// that needs it.
TEST_F(ForwardRuleUseCasesTest, ARuleUseCaseWithoutOneOfItsPortsIsNotBuilt) {
  const auto tx = std::make_shared<shared::db::TransactionManager>(store_->DB());
  const auto subscriptions = std::make_shared<NoSubscriptions>();
  const auto access = std::make_shared<forward_app::UserAgentAccess>(subscriptions, plans_, groups_, logs_.Logger());
  // `refusal` is the expected message, and `build` makes the object with one port left null.
  struct Case {
    std::string refusal;
    std::function<void()> build;
  };
  // Each row passes null for a single port and real objects for the rest, so the refusal can be
  // blamed on that port alone. The lambdas run later, in the loop below.
  const std::vector<Case> cases = {
      {"CreateForwardRuleUseCase: no transaction manager",
       [&] {
         std::make_shared<forward_app::CreateForwardRuleUseCase>(rules_, agents_, nodes_, groups_, plans_,
                                                                 logs_.Logger(), nullptr);
       }},
      {"UpdateForwardRuleUseCase: no agent access",
       [&] {
         std::make_shared<forward_app::UpdateForwardRuleUseCase>(rules_, agents_, nodes_, groups_, plans_, nullptr,
                                                                 sync_, in_place_, logs_.Logger());
       }},
      {"UpdateForwardRuleUseCase: no config sync notifier",
       [&] {
         std::make_shared<forward_app::UpdateForwardRuleUseCase>(rules_, agents_, nodes_, groups_, plans_, access,
                                                                 nullptr, in_place_, logs_.Logger());
       }},
      {"UserAgentAccess: no subscription plans",
       [&] { std::make_shared<forward_app::UserAgentAccess>(nullptr, plans_, groups_, logs_.Logger()); }},
      {"UserAgentAccess: no resource group lookup",
       [&] { std::make_shared<forward_app::UserAgentAccess>(subscriptions, plans_, nullptr, logs_.Logger()); }},
      {"ListUserForwardAgentsUseCase: no subscription plans",
       [&] {
         std::make_shared<forward_app::ListUserForwardAgentsUseCase>(agents_, nullptr, plans_, groups_, logs_.Logger());
       }},
      {"ListUserForwardAgentsUseCase: no resource group lookup",
       [&] {
         std::make_shared<forward_app::ListUserForwardAgentsUseCase>(agents_, subscriptions, plans_, nullptr,
                                                                     logs_.Logger());
       }},
  };
  for (const Case& c : cases) testing::ExpectRefusedWith(c.refusal, c.build);
}

TEST_F(ForwardRuleUseCasesTest, ABatchWhoseCommitFailsReportsEveryItemAndTellsNoAgent) {
  const std::string a = NewRule("a", 30001);
  const std::string b = NewRule("b", 30002);
  // Each rule is enabled inside the transaction without trouble; the failure comes at the commit
  // that covers both.
  const auto result = Batch(std::make_shared<FailingCommit>(store_->DB()))
                          .BatchToggleStatus(ctx_, {.RuleSIDs = {a, b}, .Enable = true, .UserID = std::nullopt});
  // An item that went well inside the transaction must not stay listed as a success, because the
  // rollback undid it. Both move to `Failed`, in the order they were requested.
  EXPECT_TRUE(result.Succeeded.empty());
  ASSERT_EQ(result.Failed.size(), 2u);
  EXPECT_EQ(result.Failed[0].ID, a);
  EXPECT_EQ(result.Failed[1].ID, b);
  // The stored status is still the one the rule was created with, so the rollback reached the rows
  // as well as the report.
  EXPECT_EQ(Status(a), "disabled");
  EXPECT_EQ(Status(b), "disabled");
  EXPECT_TRUE(sync_->Pushes().empty()) << "agents hear only of committed changes";

  // The same batch on a sound transaction is committed and announced.
  const auto done = Batch(shared::db::NewTransactionManager(store_->DB()))
                        .BatchToggleStatus(ctx_, {.RuleSIDs = {a, b}, .Enable = true, .UserID = std::nullopt});
  EXPECT_EQ(done.Succeeded, (std::vector<std::string>{a, b}));
  EXPECT_EQ(Status(a), "enabled");
  // The failed batch recorded nothing, so the whole list belongs to this one: one "added" per
  // enabled rule, in the order requested.
  EXPECT_EQ(sync_->Pushes(), (std::vector<Push>{{agent_->ID(), a, "added"}, {agent_->ID(), b, "added"}}));
}

TEST_F(ForwardRuleUseCasesTest, UpdatingARuleDeletedMeanwhileIsNotFoundAndTellsNoAgent) {
  const std::string sid = NewRule("r", 30010);
  // Gives a baseline of one push, for a rule that is switched on when the update arrives.
  enable_->Execute(ctx_, sid);
  ASSERT_EQ(sync_->Pushes().size(), 1u);

  // Set after the rule is created and enabled, so the deletion waits for the update's own group
  // lookup.
  groups_->doomed = sid;
  forward_app::UpdateForwardRuleCommand cmd;
  cmd.ShortID = sid;
  cmd.Name = "renamed";
  // Naming a group is what makes the update call `GetBySID`, and so deletes the rule halfway
  // through. The name "rg_one" needs no stored group.
  cmd.GroupSIDs = std::vector<std::string>{"rg_one"};
  // The rule was still there when the update read it, so the 404 has to come from the save finding
  // no live row.
  EXPECT_EQ(Outcome([&] { update_->Execute(ctx_, cmd); }), "404 forward rule (" + sid + ")");
  // The one push is still the one from enabling.
  EXPECT_EQ(sync_->Pushes().size(), 1u) << "nothing announced for a rule that is gone";
}

}  // namespace
}  // namespace tavok::testing
