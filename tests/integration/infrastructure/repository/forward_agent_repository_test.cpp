// The forward agent store against the real MariaDB, on the schema the
// shipped migrations create.
#include "internal/infrastructure/repository/forward_agent_repository.hpp"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/infrastructure/token/agent_token_service.hpp"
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

using domain::forward::AgentListFilter;
using domain::forward::ForwardAgent;
using shared::Context;
namespace forward_vo = domain::forward::vo;
namespace fx = testing::forward_fixtures;

// A whole-second start for the manual clock, so a time derived from it can be compared for
// equality after it has been read back.
const shared::Instant kAgentsStart = std::chrono::sys_days{std::chrono::year{2025} / 2 / 3} + std::chrono::hours{4};

// Gives every test its own freshly migrated database, as the framework builds a new fixture object
// per test. Members are destroyed in reverse order, so the repository goes before the database it
// was built on, and the log capture outlives both.
class ForwardAgentRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<testing::MigratedDatabase>("fwdagents");
    repo_ = NewForwardAgentRepository(store_->DB(), logs_.Logger());
  }

  // Creates an agent through the domain constructor and the repository. Create writes the new row
  // id into its argument, so the returned agent carries both the id and the plain token, which no
  // later read gives back. Passing a sid forces that public id, which is how a collision is
  // staged; an empty one means a fresh id.
  ForwardAgent Stored(const std::string& name, const std::string& sid = "") {
    auto make_sid = [&] { return sid.empty() ? shared::id::NewForwardAgentID() : sid; };
    ForwardAgent agent =
        domain::forward::NewForwardAgent(name, "relay.example", "", "", make_sid, domain::forward::IssueWith(tokens_));
    repo_->Create(ctx_, agent);
    return agent;
  }

  // Runs SQL past the repository, so a row can hold values the domain would refuse. Values bound
  // with soci::use are held by reference and must stay alive until the statement has run, hence
  // the named locals at the call sites.
  template <typename... Elements>
  long long Raw(const std::string& sql, Elements&&... elements) {
    return testing::RawExec(store_->DB(), sql, std::forward<Elements>(elements)...);
  }

  // Reads one column as stored, with SQL NULL shown as the text "NULL", so a null can be told from
  // an empty string that the mapped agent might hide.
  std::string Column(const std::string& column, std::uint64_t id) {
    return testing::ColumnText(store_->DB(), "forward_agents", column, id);
  }

  Context ctx_ = Context::Background();
  testing::LogCapture logs_;
  std::shared_ptr<token::AgentTokenService> tokens_ =
      token::NewAgentTokenService("forward-agent-repository-test-key-0123456789");
  std::unique_ptr<testing::MigratedDatabase> store_;
  std::shared_ptr<ForwardAgentRepositoryImpl> repo_;
};

TEST_F(ForwardAgentRepositoryTest, StoresAndReadsBack) {
  ForwardAgent agent = Stored("relay-1");
  EXPECT_NE(agent.ID(), 0u);
  for (const char* column : {"allowed_port_range", "blocked_protocols", "group_id", "last_seen_at"}) {
    EXPECT_EQ(Column(column, agent.ID()), "NULL") << column;
  }
  auto read = repo_->GetByID(ctx_, agent.ID());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->AllowedPortRange());
  EXPECT_TRUE(read->BlockedProtocols().Empty());
  EXPECT_FALSE(read->HasToken()) << "the plain token is never stored";
  // Checking a token needs only what the row holds, so it works on an agent that has no plain
  // token itself.
  EXPECT_TRUE(read->VerifyAPIToken(agent.GetAPIToken()));

  agent.SetAllowedPortRange(forward_vo::ParsePortRange("443, 10000-20000"));
  agent.SetBlockedProtocols(forward_vo::NewBlockedProtocols({"ssh", "http"}));
  agent.SetGroupID(4);
  agent.UpdateTunnelAddress("tunnel.example");
  agent.SetMuteNotification(true);
  agent.UpdateSortOrder(-2);
  repo_->Update(ctx_, agent);
  read = repo_->GetBySID(ctx_, agent.SID());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->AllowedPortRange(), agent.AllowedPortRange());
  // The protocols went in as ssh, http and come back sorted by name, so the order given is not
  // kept.
  EXPECT_EQ(read->BlockedProtocols().ToStringSlice(), (std::vector<std::string>{"http", "ssh"}));
  EXPECT_EQ(read->GroupID(), 4u);
  EXPECT_EQ(read->TunnelAddress(), "tunnel.example");
  EXPECT_TRUE(read->MuteNotification());
  EXPECT_EQ(read->SortOrder(), -2);
  // Holds only if the store writes the agent's own update time instead of the database's and the
  // column keeps its full precision.
  EXPECT_EQ(read->UpdatedAt(), agent.UpdatedAt());
  EXPECT_EQ(repo_->GetByTokenHash(ctx_, agent.TokenHash())->ID(), agent.ID());

  // Public ids compare byte for byte.
  std::string other_case = agent.SID();
  // An id ending in 'a' gets 'A' and one with any other ending gets 'a', so the last byte is sure
  // to differ.
  other_case.back() = other_case.back() == 'a' ? 'A' : 'a';
  EXPECT_FALSE(repo_->GetBySID(ctx_, other_case));
  // The name is new and the public id is taken, so the conflict comes from the id.
  EXPECT_EQ(testing::AnswerOf([&] { Stored("twin", agent.SID()); }), "409 forward agent already exists");
}

// An agent is looked up by the hash of its token, so saving a new hash is all it takes to revoke
// the old token; no list of revoked tokens is involved.
TEST_F(ForwardAgentRepositoryTest, RegeneratingTheTokenRevokesTheOldOne) {
  ForwardAgent agent = Stored("relay-1");
  // Token and hash are copied first because SetAPIToken replaces both on the agent.
  const std::string old_token = agent.GetAPIToken();
  const std::string old_hash = agent.TokenHash();

  agent.SetAPIToken(tokens_->Issue(agent.SID()));
  repo_->Update(ctx_, agent);

  EXPECT_FALSE(repo_->GetByTokenHash(ctx_, old_hash)) << "the old credential finds no agent";
  // The hash is computed from the plain token, the way a presented credential has to be looked up,
  // and not taken from the agent.
  const auto read = repo_->GetByTokenHash(ctx_, tokens_->HashToken(agent.GetAPIToken()));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->VerifyAPIToken(old_token));
  // Showing the token again derives it from the stored nonce.
  EXPECT_EQ(tokens_->Generate(read->SID(), read->TokenNonce()).PlainToken, agent.GetAPIToken());
  // The public id is unchanged, so it is the new nonce that makes the old token's signature fail.
  EXPECT_EQ(testing::ErrorText([&] { tokens_->Verify(old_token, read->TokenNonce()); }), "invalid token signature");
}

TEST_F(ForwardAgentRepositoryTest, StoredProtocolsAreNormalisedAndBadRowsSkippedOnlyByGetByIDs) {
  const ForwardAgent a = Stored("a");
  const ForwardAgent b = Stored("b");
  const ForwardAgent bad = Stored("bad");
  const unsigned long long a_id = a.ID(), bad_id = bad.ID();
  // The unknown "smtp" and the second "ssh" are dropped on reading and the rest is sorted, which
  // leaves http, ssh. A stray protocol therefore does not make the row unreadable, unlike the bad
  // status below.
  Raw("UPDATE forward_agents SET blocked_protocols = '[\"ssh\", \"smtp\", \"http\", \"ssh\"]' WHERE id = :id",
      soci::use(a_id, "id"));
  EXPECT_EQ(repo_->GetByID(ctx_, a.ID())->BlockedProtocols().ToStringSlice(),
            (std::vector<std::string>{"http", "ssh"}));

  Raw("UPDATE forward_agents SET status = 'paused' WHERE id = :id", soci::use(bad_id, "id"));
  // Three ids are asked for and two agents come back: the unreadable row is left out without an
  // error, so a caller can't tell it from an id that does not exist.
  const auto found = repo_->GetByIDs(ctx_, {a.ID(), b.ID(), bad.ID()});
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found.count(bad.ID()), 0u);
  EXPECT_EQ(testing::ErrorText([&] { repo_->GetByID(ctx_, bad.ID()); }),
            "failed to map forward agent: invalid agent status: paused");
  // One bad row fails the whole page. rfind with position 0 is a "starts with" test, which leaves
  // the wording after the prefix open.
  EXPECT_EQ(testing::ErrorText([&] {
              AgentListFilter all;
              all.Page = 1;
              all.PageSize = 10;
              repo_->List(ctx_, all);
            }).rfind("failed to map forward agents: ", 0),
            0u);
  // The id and name reads do not map whole agents.
  EXPECT_EQ(repo_->GetSIDsByIDs(ctx_, {bad.ID(), 999999}),
            (std::map<std::uint64_t, std::string>{{bad.ID(), bad.SID()}}));
  EXPECT_EQ(repo_->GetMetadataBySIDs(ctx_, {bad.SID()}).size(), 1u);
  // Only the first two agents count, since "paused" is not the enabled status.
  EXPECT_EQ(repo_->GetAllEnabledMetadata(ctx_).size(), 2u);

  // This is valid JSON of the wrong shape, a number where a list belongs, so the failure comes
  // from parsing the ranges.
  Raw("UPDATE forward_agents SET allowed_port_range = '{\"ranges\": 5}' WHERE id = :id", soci::use(a_id, "id"));
  EXPECT_EQ(testing::ErrorText([&] {
              repo_->GetByID(ctx_, a.ID());
            }).rfind("failed to map forward agent: failed to parse allowed_port_range: ", 0),
            0u);
}

TEST_F(ForwardAgentRepositoryTest, ListFiltersAndOrders) {
  // The clock is not handed to the repository; while it lives, it supplies the time that new
  // agents are stamped with.
  testing::ManualClock clock(kAgentsStart);
  Stored("alpha");
  // A second between agents gives each its own creation time; with equal times the default order
  // would be undetermined.
  clock.Advance(std::chrono::seconds(1));
  ForwardAgent beta = Stored("beta_1");
  clock.Advance(std::chrono::seconds(1));
  ForwardAgent gamma = Stored("gamma");
  beta.SetGroupID(3);
  repo_->Update(ctx_, beta);
  gamma.Disable();
  repo_->Update(ctx_, gamma);

  // Page 1 of 10 holds all three agents, so each case states only what it changes.
  auto list = [&](const std::function<void(AgentListFilter&)>& change) {
    AgentListFilter f;
    f.Page = 1;
    f.PageSize = 10;
    change(f);
    return repo_->List(ctx_, f);
  };
  EXPECT_EQ(fx::NamesOf(list([](auto&) {}).Agents), (std::vector<std::string>{"gamma", "beta_1", "alpha"}));
  EXPECT_EQ(fx::NamesOf(list([](auto& f) { f.Order = "asc"; }).Agents),
            (std::vector<std::string>{"alpha", "beta_1", "gamma"}));
  EXPECT_EQ(fx::NamesOf(list([](auto& f) {
                          f.OrderBy = "token_hash";
                          f.Order = "ASC";
                        }).Agents),
            (std::vector<std::string>{"alpha", "beta_1", "gamma"}))
      << "a column off the list sorts by creation in the given direction";
  EXPECT_EQ(fx::NamesOf(list([](auto& f) {
                          f.OrderBy = "NAME";
                          f.Order = "desc";
                        }).Agents),
            (std::vector<std::string>{"gamma", "beta_1", "alpha"}));
  // In a LIKE pattern "_" stands for any one character and would match all three names. Finding
  // only beta_1 shows that it is escaped.
  EXPECT_EQ(fx::NamesOf(list([](auto& f) { f.Name = "_"; }).Agents), (std::vector<std::string>{"beta_1"}));
  EXPECT_EQ(fx::NamesOf(list([](auto& f) { f.Status = "disabled"; }).Agents), (std::vector<std::string>{"gamma"}));
  EXPECT_EQ(fx::NamesOf(list([](auto& f) { f.GroupIDs = {3, 4}; }).Agents), (std::vector<std::string>{"beta_1"}));
  // Newest first, page 1 holds gamma and beta_1, and page 2 is left with alpha. Total counts the
  // matches before paging, hence 3.
  const auto page = list([](auto& f) {
    f.Page = 2;
    f.PageSize = 2;
  });
  EXPECT_EQ(page.Total, 3);
  EXPECT_EQ(fx::NamesOf(page.Agents), (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(fx::NamesOf(repo_->ListEnabled(ctx_)).size(), 2u);
  EXPECT_TRUE(repo_->ExistsByName(ctx_, "alpha"));
  EXPECT_FALSE(repo_->ExistsByName(ctx_, "alph"));
}

TEST_F(ForwardAgentRepositoryTest, ReportedFactsHaveTheirOwnStatements) {
  testing::ManualClock clock(kAgentsStart);
  ForwardAgent stale = Stored("relay");
  clock.Advance(std::chrono::minutes(5));
  // This changes the row only; `stale` keeps the empty values it was created with.
  repo_->UpdateAgentInfo(ctx_, stale.ID(), "1.2.3", "", "arm64");
  repo_->UpdateLastSeen(ctx_, stale.ID());

  // An administrator's save from a copy loaded before the report keeps it.
  stale.UpdateRemark("note");
  // Update must leave the reported columns out of its statement, or the empty version in `stale`
  // would replace "1.2.3".
  repo_->Update(ctx_, stale);
  const auto read = repo_->GetByID(ctx_, stale.ID());
  EXPECT_EQ(read->AgentVersion(), "1.2.3");
  EXPECT_EQ(read->Platform(), "");
  EXPECT_EQ(read->Arch(), "arm64");
  EXPECT_EQ(read->LastSeenAt(), kAgentsStart + std::chrono::minutes(5));
  // The clock still stands at the moment of the report, so no time has passed since the agent was
  // seen.
  EXPECT_TRUE(read->IsOnline());
  EXPECT_EQ(read->Remark(), "note");

  // With all three values empty a missing agent goes unnoticed; a single non-empty value, as in
  // the next call, is enough for the 404.
  EXPECT_NO_THROW(repo_->UpdateAgentInfo(ctx_, 999999, "", "", "")) << "nothing to write";
  EXPECT_EQ(testing::Outcome([&] { repo_->UpdateAgentInfo(ctx_, 999999, "1.0", "", ""); }),
            "404 forward agent (999999)");
  EXPECT_EQ(testing::Outcome([&] { repo_->UpdateLastSeen(ctx_, 999999); }), "404 forward agent (999999)");

  repo_->Delete(ctx_, stale.ID());
  EXPECT_FALSE(repo_->GetByID(ctx_, stale.ID()));
  EXPECT_EQ(testing::Outcome([&] { repo_->Delete(ctx_, stale.ID()); }),
            "404 forward agent (" + std::to_string(stale.ID()) + ")");
}

// Create is given the transaction's context and still writes outside it, so a caller can't undo a
// new agent by rolling back. The forward rule store behaves the opposite way.
TEST_F(ForwardAgentRepositoryTest, StandsOutsideTheCallersTransaction) {
  auto tx = shared::db::NewTransactionManager(store_->DB());
  std::uint64_t id = 0;
  EXPECT_THROW(tx->RunInTransaction(ctx_,
                                    [&](const Context& in) {
                                      ForwardAgent a = domain::forward::NewForwardAgent(
                                          "kept", "", "", "", shared::id::NewForwardAgentID,
                                          domain::forward::IssueWith(tokens_));
                                      repo_->Create(in, a);
                                      // The id is copied out before the throw, since the agent
                                      // itself is gone once the callback unwinds.
                                      id = a.ID();
                                      throw shared::errors::Error("roll back");
                                    }),
               shared::errors::Error);
  EXPECT_TRUE(repo_->GetByID(ctx_, id)) << "the agent was written on its own session";
}

}  // namespace
}  // namespace tavok::infrastructure::repository
