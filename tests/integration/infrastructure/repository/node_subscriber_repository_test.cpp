// The subscriptions a node serves, read from the real tables.
#include "internal/infrastructure/repository/node_subscriber_repository.hpp"

#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <functional>
#include <memory>

#include "internal/shared/db/database.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "tests/support/agent_seed.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/process.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::infrastructure::repository {
namespace {

// The members go down in reverse order of declaration, so the repository and the raw session are
// gone before the database they were opened on, and the log capture outlives the repository that
// was handed its logger. Keep new members in that order.
class NodeSubscriberRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    store_ = std::make_unique<testing::MigratedDatabase>("nodesubs");
    sql_ = std::make_unique<soci::session>(soci::mysql, testing::SociConnectString(store_->Config()));
    repo_ = std::make_unique<NodeSubscriberRepository>(store_->DB(), logs_.Logger());
  }
  // Keeps only the public ids, in the order the repository returned them, so comparing the vector
  // checks the order as well as the choice of rows.
  std::vector<std::string> Served(std::uint64_t node) {
    std::vector<std::string> out;
    for (const auto& s : repo_->GetActiveSubscriptionsByNodeID(ctx_, node)) out.push_back(s.SID);
    return out;
  }

  testing::LogCapture logs_;
  std::unique_ptr<testing::MigratedDatabase> store_;
  std::unique_ptr<soci::session> sql_;
  std::unique_ptr<NodeSubscriberRepository> repo_;
  shared::Context ctx_ = shared::Context::Background();
};

TEST_F(NodeSubscriberRepositoryTest, ServesTheUsableSubscriptionsOfThePlansOfItsActiveGroupsNewestFirst) {
  auto& s = *sql_;
  const auto active_group = testing::SeedResourceGroup(s, 1);
  const auto inactive_group = testing::SeedResourceGroup(s, 2, "inactive");
  const auto other_group = testing::SeedResourceGroup(s, 3);
  const auto node = testing::SeedNode(s, "node_AAAAAAAAAAAA", "t1", {active_group, inactive_group});
  const auto lonely = testing::SeedNode(s, "node_BBBBBBBBBBBB", "t2", {});
  testing::SeedNode(s, "node_CCCCCCCCCCCC", "t3", {other_group});

  testing::SeedSubscription(s, "sub_old", 1, "active");
  testing::SeedSubscription(s, "sub_trial", 1, "trialing");
  testing::SeedSubscription(s, "sub_suspended", 1, "suspended");
  testing::SeedSubscription(s, "sub_inactive_plan", 2, "active");
  testing::SeedSubscription(s, "sub_other_plan", 3, "active");
  const auto deleted = testing::SeedSubscription(s, "sub_deleted", 1, "active");
  s << "UPDATE subscriptions SET deleted_at = NOW(6) WHERE id = " + std::to_string(deleted);
  // The order expected below rests on created_at. Moving sub_old back to 2020 puts it clearly
  // behind sub_trial instead of relying on how far apart two quick inserts land.
  s << "UPDATE subscriptions SET created_at = '2020-01-01 00:00:00' WHERE sid = 'sub_old'";

  // Of the plan 1 rows the suspended and the deleted one drop out. Plan 2 hangs on the node's
  // inactive group and plan 3 on a group of another node, which leaves two.
  EXPECT_EQ(Served(node), (std::vector<std::string>{"sub_trial", "sub_old"}));
  EXPECT_TRUE(Served(lonely).empty());
  // An unknown node id gives the same empty list as a node without groups; it is not an error.
  EXPECT_TRUE(Served(999).empty());
  const auto first = repo_->GetActiveSubscriptionsByNodeID(ctx_, node).front();
  EXPECT_EQ(first.UUID, "uuid-sub_trial");
  EXPECT_EQ(first.Status, "trialing");
  EXPECT_GT(first.EndDate, shared::Instant{});
}

TEST_F(NodeSubscriberRepositoryTest, ResolvesPublicIDsThatNameASubscription) {
  const auto a = testing::SeedSubscription(*sql_, "sub_a", 1, "suspended");
  // The repeated id gives one entry and the unknown one gives none. The status plays no part here:
  // sub_a is suspended and still resolves.
  EXPECT_EQ(repo_->GetIDsBySIDs(ctx_, {"sub_a", "sub_missing", "sub_a"}),
            (std::map<std::string, std::uint64_t>{{"sub_a", a}}));
}

// A database that cannot be reached is no answer: neither read comes back
// empty (a report's subscriptions would be taken for strangers).
TEST_F(NodeSubscriberRepositoryTest, AStoreThatCannotBeReachedIsNeverAnEmptyAnswer) {
  auto gone = store_->Config();
  gone.Host = "127.0.0.1";
  gone.Port = testing::FreePort();
  gone.ConnectTimeoutSeconds = 1;
  // Open runs outside the capture below, so it has to return without a server; the failure is
  // expected from the reads themselves.
  NodeSubscriberRepository unreachable(shared::db::Database::Open(gone, {}, testing::QuietLogger()), logs_.Logger());
  const struct {
    const char* name;
    std::function<void()> read;
  } reads[] = {
      {"served", [&] { unreachable.GetActiveSubscriptionsByNodeID(ctx_, 1); }},
      {"ids", [&] { unreachable.GetIDsBySIDs(ctx_, {"sub_a"}); }},
  };
  for (const auto& r : reads) {
    const auto failure = shared::errors::Capture(r.read);
    // A read that comes back without throwing leaves nothing captured, and the test stops here
    // before it looks into the failure.
    ASSERT_TRUE(failure) << r.name;
    EXPECT_TRUE(shared::db::IsUnavailable(failure)) << r.name << ": " << shared::errors::Message(failure);
  }
}

}  // namespace
}  // namespace tavok::infrastructure::repository
