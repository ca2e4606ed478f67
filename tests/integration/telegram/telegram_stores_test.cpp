/*
 * Checks the storage behind the Telegram features against a real database and a real Redis. The
 * repository tests cover user and administrator bindings, the queries that pick who is due a
 * notice, and the mute flags of nodes and forward agents; each gets a migrated database in
 * `SetUp`. The Redis tests cover one-time bind codes, their rate limit and the locks that stop
 * repeated alerts. They share one Redis, so each works under a user id derived from the clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/domain/forward/forward_agent.hpp"
#include "internal/domain/telegram/errors.hpp"
#include "internal/infrastructure/adapters/telegram_adapters.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/telegram_stores.hpp"
#include "internal/infrastructure/repository/forward_agent_repository.hpp"
#include "internal/infrastructure/repository/node_repository.hpp"
#include "internal/infrastructure/repository/telegram_binding_repository.hpp"
#include "internal/infrastructure/token/agent_token_service.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/store_rows.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok {
namespace {

namespace tg = domain::telegram;
using infrastructure::cache::AlertDeduplicator;
using infrastructure::cache::TelegramVerifyStore;
using shared::utils::ParseRFC3339;

const shared::Context kCtx = shared::Context::Background();

// Both repositories work on one database made for the test. Several tests expect exact row counts,
// so rows left by another test would break them.
class TelegramRepositories : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that nothing below tries to connect before the services have been checked
    // for.
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<testing::MigratedDatabase>("telegram");
    users_ = std::make_shared<infrastructure::repository::TelegramBindingRepositoryImpl>(store_->DB(),
                                                                                         testing::QuietLogger());
    admins_ = std::make_shared<infrastructure::repository::AdminTelegramBindingRepositoryImpl>(store_->DB(),
                                                                                               testing::QuietLogger());
  }
  // Declared before the repositories so that it is destroyed after them, as they were built from
  // its database handle.
  std::unique_ptr<testing::MigratedDatabase> store_;
  std::shared_ptr<tg::TelegramBindingRepository> users_;
  std::shared_ptr<tg::AdminTelegramBindingRepository> admins_;
};

TEST_F(TelegramRepositories, RoundTripAndOneBindingPerUserAndAccount) {
  // The account id is negative and too large for 32 bits, so the round trip fails if the column or
  // a conversion is narrower than a signed 64-bit integer.
  auto b = tg::TelegramBinding::New(7, -100200300400, "");
  users_->Create(kCtx, b);
  // `Create` writes the generated id back into the object it is given; the later calls rely on
  // that.
  ASSERT_NE(b.ID(), 0u);
  const auto read = users_->GetByTelegramUserID(kCtx, -100200300400);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->SID(), b.SID());
  EXPECT_EQ(read->UserID(), 7u);
  EXPECT_EQ(read->TelegramUsername(), "");
  EXPECT_EQ(read->ExpiringDays(), 3);
  EXPECT_FALSE(read->LastExpiringNotifyAt());
  EXPECT_EQ(users_->GetByUserID(kCtx, 7)->ID(), b.ID());
  // Looking up a user without a binding gives an empty result and does not throw, unlike `Delete`
  // and `Update` below.
  EXPECT_FALSE(users_->GetByUserID(kCtx, 8));

  // Each duplicate collides on one side only: first user 7 with a free account, then the free user
  // 8 with the account already taken. This shows that the two uniqueness rules raise different
  // errors.
  auto same_user = tg::TelegramBinding::New(7, 5, "x");
  EXPECT_TRUE(shared::errors::FindError<tg::AlreadyBoundError>(
      shared::errors::Capture([&] { users_->Create(kCtx, same_user); })));
  auto same_account = tg::TelegramBinding::New(8, -100200300400, "x");
  EXPECT_TRUE(shared::errors::FindError<tg::TelegramAlreadyUsedError>(
      shared::errors::Capture([&] { users_->Create(kCtx, same_account); })));

  users_->Delete(kCtx, b.ID());
  EXPECT_THROW(users_->Delete(kCtx, b.ID()), tg::BindingNotFoundError);
  // Updating a deleted binding must be reported and not pass as a write that touched no row.
  EXPECT_THROW(users_->Update(kCtx, b), tg::BindingNotFoundError);
}

// A binding is due when its switch is on and its last notice is missing or strictly earlier than
// the cut. The second half checks that preference writes and notice records do not overwrite each
// other.
TEST_F(TelegramRepositories, DueQueriesUseAStrictCutAndRecordsWriteOnlyTheirTime) {
  const auto cut = ParseRFC3339("2025-03-05T00:00:00+08:00");
  auto never = tg::TelegramBinding::New(1, 10, "");
  auto at_cut = tg::TelegramBinding::New(2, 20, "");
  auto before = tg::TelegramBinding::New(3, 30, "");
  auto off = tg::TelegramBinding::New(4, 40, "");
  // Turns both notices off and keeps the default numbers, so only the switches can keep this
  // binding out of the results.
  off.UpdatePreferences(false, false, 3, 80);
  // Goes through pointers so that the ids written by `Create` reach the named variables, which the
  // next lines use.
  for (auto* b : {&never, &at_cut, &before, &off}) users_->Create(kCtx, *b);
  users_->RecordExpiringNotification(kCtx, at_cut.ID(), cut);
  // One microsecond before the cut must still be due. A column that rounded to whole seconds would
  // lift this value to the cut and drop the binding.
  users_->RecordExpiringNotification(kCtx, before.ID(), cut - std::chrono::microseconds(1));

  std::vector<std::uint64_t> due;
  for (const auto& b : users_->FindBindingsForExpiringNotification(kCtx, cut)) due.push_back(b.UserID());
  // User 1 was never notified and user 3 was notified just before the cut. User 2 sits exactly on
  // it and user 4 has the notice switched off.
  EXPECT_EQ(due, (std::vector<std::uint64_t>{1, 3}));
  // Only expiring notices were recorded, so user 2 is still due for traffic: the two kinds keep
  // separate times.
  EXPECT_EQ(users_->FindBindingsForTrafficNotification(kCtx, cut).size(), 3u);

  // A preference saved after the job read the binding stands: the record
  // touches its own column only.
  auto stale = *users_->GetByUserID(kCtx, 1);
  auto fresh = stale;
  fresh.UpdatePreferences(true, false, 9, 90);
  users_->Update(kCtx, fresh);
  users_->RecordTrafficNotification(kCtx, stale.ID(), cut);
  const auto now = *users_->GetByUserID(kCtx, 1);
  EXPECT_EQ(now.ExpiringDays(), 9);
  EXPECT_FALSE(now.NotifyTraffic());
  EXPECT_EQ(now.LastTrafficNotifyAt(), cut);
  // And the other way round: a preference write made from a binding read
  // before the record keeps the record.
  users_->Update(kCtx, stale);
  EXPECT_EQ(users_->GetByUserID(kCtx, 1)->LastTrafficNotifyAt(), cut);
  // User 4 is listed although both switches are off, because this query asks only whether a
  // binding exists.
  EXPECT_EQ(users_->GetUserIDsWithBinding(kCtx), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(TelegramRepositories, AdministratorRecipientsFollowTheirSwitches) {
  auto a = tg::AdminTelegramBinding::New(1, 10, "a");
  auto b = tg::AdminTelegramBinding::New(2, 20, "b");
  // Only three settings are given. The results below show that agent alerts stay on for this
  // administrator when they are not mentioned.
  b.UpdatePreferences({.NotifyNodeOffline = false, .NotifyWeeklySummary = false, .OfflineThresholdMinutes = 30});
  admins_->Create(kCtx, a);
  admins_->Create(kCtx, b);
  // Uses another account, 99, so the clash is on the administrator's user id alone.
  EXPECT_TRUE(shared::errors::FindError<tg::AdminAlreadyBoundError>(shared::errors::Capture([&] {
    auto again = tg::AdminTelegramBinding::New(1, 99, "");
    admins_->Create(kCtx, again);
  })));
  EXPECT_EQ(admins_->GetByUserID(kCtx, 2)->OfflineThresholdMinutes(), 30);

  const auto users_of = [](const std::vector<tg::AdminTelegramBinding>& list) {
    std::vector<std::uint64_t> out;
    for (const auto& x : list) out.push_back(x.UserID());
    return out;
  };
  EXPECT_EQ(users_of(admins_->FindRecipients(kCtx, tg::AdminAlertKind::NodeOffline)), std::vector<std::uint64_t>{1});
  // Administrator 2 turned off only the offline setting, yet is left out here too: one switch
  // governs both node alerts. Agent alerts do not follow it, so the next check finds both
  // administrators.
  EXPECT_EQ(users_of(admins_->FindRecipients(kCtx, tg::AdminAlertKind::NodeOnline)), std::vector<std::uint64_t>{1});
  EXPECT_EQ(users_of(admins_->FindRecipients(kCtx, tg::AdminAlertKind::AgentOnline)),
            (std::vector<std::uint64_t>{1, 2}));
  // The start of a week in +08:00. A summary recorded an hour earlier belongs to the week before
  // and leaves the binding due; one recorded exactly at this instant does not. Administrator 2 has
  // the summary off and never appears.
  const auto monday = ParseRFC3339("2025-03-03T00:00:00+08:00");
  admins_->RecordWeeklySummary(kCtx, a.ID(), monday - std::chrono::hours(1));
  EXPECT_EQ(users_of(admins_->FindBindingsForWeeklySummary(kCtx, monday)), std::vector<std::uint64_t>{1});
  admins_->RecordWeeklySummary(kCtx, a.ID(), monday);
  EXPECT_TRUE(admins_->FindBindingsForWeeklySummary(kCtx, monday).empty());
  EXPECT_EQ(admins_->GetAll(kCtx).size(), 2u);
}

// The alerts' view of nodes and forward agents, and their mute flags, over
// the real stores.
TEST_F(TelegramRepositories, FleetStoreListsEveryNodeAndAgentAndMutesThem) {
  std::uint64_t quiet = 0;
  {
    // The inner scope gives the connection back before the statements and repositories below
    // acquire their own.
    shared::db::Conn conn = store_->DB()->Acquire(kCtx);
    quiet = testing::SeedNode(*conn, "node_quiet", "token-a", {});
    // Seeded as inactive and never seen, to show that the listing leaves out neither kind of node.
    testing::SeedNode(*conn, "node_new", "token-b", {}, "inactive");
  }
  // The column is written without a zone and must be read back as UTC, so 01:00:00 here is
  // expected as 01:00Z.
  testing::RawExec(store_->DB(),
                   "UPDATE nodes SET last_seen_at = '2025-03-05 01:00:00' WHERE id = " + std::to_string(quiet));
  auto agents = infrastructure::repository::NewForwardAgentRepository(store_->DB(), testing::QuietLogger());
  auto tokens = infrastructure::token::NewAgentTokenService("telegram-fleet-test-key-0123456789abcdef");
  auto agent = domain::forward::NewForwardAgent(
      "relay", "relay.example", "", "", [] { return shared::id::NewForwardAgentID(); },
      domain::forward::IssueWith(tokens));
  agents->Create(kCtx, agent);

  // Shares the `agents` repository that stored the agent above, so mutes are written to and read
  // from the same rows.
  infrastructure::adapters::TelegramFleetStore fleet(
      infrastructure::repository::NewNodeRepository(store_->DB(), testing::QuietLogger()), agents);
  const auto nodes = fleet.ListNodes(kCtx);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].SID, "node_quiet");
  EXPECT_EQ(nodes[0].LastSeenAt, ParseRFC3339("2025-03-05T01:00:00Z"));
  EXPECT_FALSE(nodes[1].LastSeenAt);

  EXPECT_EQ(fleet.SetNodeMute(kCtx, "node_quiet", true), "node_quiet");
  EXPECT_TRUE(fleet.ListNodes(kCtx)[0].MuteNotification);
  // An unknown id is an error that names the id, not a change that silently does nothing.
  EXPECT_EQ(testing::ErrorText([&] { fleet.SetNodeMute(kCtx, "node_gone", true); }), "node not found: node_gone");

  ASSERT_EQ(fleet.ListAgents(kCtx).size(), 1u);
  // The agent is addressed by its SID, but the call returns its name.
  EXPECT_EQ(fleet.SetAgentMute(kCtx, agent.SID(), true), "relay");
  EXPECT_TRUE(fleet.ListAgents(kCtx)[0].MuteNotification);
  EXPECT_EQ(fleet.SetAgentMute(kCtx, agent.SID(), false), "relay");
  EXPECT_FALSE(fleet.ListAgents(kCtx)[0].MuteNotification);
  EXPECT_EQ(testing::ErrorText([&] { fleet.SetAgentMute(kCtx, "fa_gone", true); }), "agent not found: fa_gone");
}

// Uses the common test Redis, where keys of earlier runs may still exist; the tests keep apart
// through `user_`.
class TelegramRedisStores : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    redis_ = infrastructure::cache::RedisClient::New(testing::TestRedisConfig());
    // A user id of its own per run, so that the rate-limit counter starts
    // empty.
    user_ = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000000) + 1;
  }
  std::shared_ptr<infrastructure::cache::RedisClient> redis_;
  std::uint64_t user_ = 0;
};

// The order matters: the failing attempts come first, and the code must still work after them,
// which shows that a failed attempt does not use it up.
TEST_F(TelegramRedisStores, CodesAreLowercaseHexUsedOnceAndKeptApart) {
  auto users = TelegramVerifyStore::ForUsers(redis_);
  auto admins = TelegramVerifyStore::ForAdmins(redis_);
  const std::string code = users->Generate(kCtx, user_);
  const std::string second = users->Generate(kCtx, user_);
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{12}"))) << code;
  EXPECT_TRUE(std::regex_match(admins->Generate(kCtx, user_), std::regex("[0-9a-f]{16}")));
  // The code itself is part of the key, and the key lives for 600 seconds, so an unused code
  // lapses after ten minutes.
  EXPECT_EQ(redis_->Do(kCtx, {"TTL", "telegram:verify:" + code}).AsInteger(), 600);

  EXPECT_THROW(admins->Verify(kCtx, code), tg::VerifyCodeInvalidError) << "a user's code bound an administrator";
  std::string upper = code;
  // The cast to `unsigned char` is needed because `toupper` is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A code made only of digits has no different upper-case form, and trying it would use up the
  // real code.
  if (upper != code) {
    EXPECT_THROW(users->Verify(kCtx, upper), tg::VerifyCodeInvalidError);
  }
  EXPECT_THROW(users->Verify(kCtx, ""), tg::VerifyCodeInvalidError);
  // A successful check returns the owner's id and consumes the code, so the same call right after
  // it throws.
  EXPECT_EQ(users->Verify(kCtx, code), user_);
  EXPECT_THROW(users->Verify(kCtx, code), tg::VerifyCodeInvalidError);
  EXPECT_EQ(users->Verify(kCtx, second), user_) << "an earlier code stays good beside a newer one";

  // Plants a value that `Generate` would not write, to reach the branch where a stored user id
  // cannot be read. The check with `rfind` at position 0 compares only the start of the message
  // and leaves the rest open.
  redis_->Set(kCtx, "telegram:verify:bogus", "not-a-number", std::chrono::seconds(60));
  EXPECT_EQ(testing::ErrorText([&] { users->Verify(kCtx, "bogus"); }).rfind("invalid user ID in verify code: ", 0), 0u);
}

TEST_F(TelegramRedisStores, BindCodesAreRateLimitedPerUser) {
  // Built directly to set a limit of 3, so the fourth code is the first one refused.
  TelegramVerifyStore store(redis_, "telegram:verify:", 6, 3);
  for (int i = 0; i < 3; ++i) store.Generate(kCtx, user_);
  EXPECT_THROW(store.Generate(kCtx, user_), tg::TooManyVerifyCodesError);
  EXPECT_NO_THROW(store.Generate(kCtx, user_ + 1)) << "one user's codes limited another";
  // Redis answers -1 for a key without expiry and -2 for a missing key, so a positive value proves
  // that the counter exists and will lapse; otherwise the user would stay locked out.
  const long long ttl = redis_->Do(kCtx, {"TTL", "telegram:verify:count:" + std::to_string(user_)}).AsInteger();
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 600);
}

// A lock belongs to one kind of alert and one id. While it is held, taking it again fails, but
// another kind for the same id is free.
TEST_F(TelegramRedisStores, AlertLocksAreTakenOnce) {
  AlertDeduplicator locks(redis_);
  const std::uint64_t id = user_;
  // Asking does not take the lock: the acquire on the next line still succeeds.
  EXPECT_TRUE(locks.ShouldAlert(kCtx, "node_offline", id));
  EXPECT_TRUE(locks.TryAcquireAlertLock(kCtx, "node_offline", id, std::chrono::minutes(30)));
  EXPECT_FALSE(locks.TryAcquireAlertLock(kCtx, "node_offline", id, std::chrono::minutes(30)));
  EXPECT_TRUE(locks.TryAcquireAlertLock(kCtx, "agent_offline", id, std::chrono::minutes(30)));
  EXPECT_EQ(redis_->Get(kCtx, "admin_alert:node_offline:" + std::to_string(id)), "1");
  EXPECT_GT(locks.GetRemainingCooldown(kCtx, "node_offline", id), std::chrono::minutes(29));
  locks.ClearAlert(kCtx, "node_offline", id);
  // With no lock held, the remaining time is zero and not one of the negative values Redis uses
  // for a missing key.
  EXPECT_EQ(locks.GetRemainingCooldown(kCtx, "node_offline", id), std::chrono::seconds(0));
  EXPECT_TRUE(locks.TryAcquireAlertLock(kCtx, "node_offline", id, std::chrono::minutes(30)));
  // The locks would stay in the common Redis for up to 30 minutes, so the test removes both before
  // it ends.
  locks.ClearAlert(kCtx, "node_offline", id);
  locks.ClearAlert(kCtx, "agent_offline", id);
}

}  // namespace
}  // namespace tavok
