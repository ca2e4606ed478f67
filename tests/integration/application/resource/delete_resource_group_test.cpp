// The group delete against the real MariaDB: the group and the member
// references it drops go in one transaction.
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/application/resource/usecases/resource_group_use_cases.hpp"
#include "internal/infrastructure/repository/resource_group_repository.hpp"
#include "internal/shared/db/transaction.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::application::resource {
namespace {

using shared::Context;
using ::tavok::testing::Outcome;
namespace dr = ::tavok::domain::resource;

// Members that keep a list of groups, as forward rules will: one table of
// the test's own, changed on the session of the caller's transaction.
class TableCleaner : public GroupReferenceCleaner {
 public:
  TableCleaner(std::shared_ptr<shared::db::Database> db, std::function<void()> then)
      : db_(std::move(db)), then_(std::move(then)) {}

  std::int64_t RemoveGroupIDFromAllRules(const Context& ctx, std::uint64_t group_id) override {
    shared::db::Conn conn = shared::db::SessionFor(ctx, db_, shared::db::Tx::Join);
    const std::string key = std::to_string(group_id);
    *conn << "UPDATE member_stub SET group_ids = NULL WHERE JSON_CONTAINS(group_ids, :id)", soci::use(key, "id");
    then_();
    return 1;
  }

 private:
  std::shared_ptr<shared::db::Database> db_;
  std::function<void()> then_;
};

class DeleteResourceGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    db_ = std::make_unique<testing::MigratedDatabase>("groupdel");
    groups_ = std::make_shared<infrastructure::repository::ResourceGroupRepositoryImpl>(db_->DB(),
                                                                                       testing::QuietLogger());
    group_ = dr::NewResourceGroup("Asia", 1, "");
    groups_->Create(ctx_, *group_);
    Exec("CREATE TABLE member_stub (id INT PRIMARY KEY, group_ids JSON NULL)");
    Exec("INSERT INTO member_stub VALUES (1, '[" + std::to_string(group_->ID()) + "]')");
  }

  void Exec(const std::string& sql) {
    shared::db::Conn conn = db_->DB()->Acquire(ctx_);
    *conn << sql;
  }

  long long Count(const std::string& sql) {
    shared::db::Conn conn = db_->DB()->Acquire(ctx_);
    long long n = 0;
    *conn << sql, soci::into(n);
    return n;
  }

  // Deletes the group with a cleaner that runs `then` after its write.
  std::string Delete(std::function<void()> then) {
    DeleteResourceGroupUseCase uc(groups_, std::make_shared<TableCleaner>(db_->DB(), std::move(then)),
                                  shared::db::NewTransactionManager(db_->DB()), testing::QuietLogger());
    return Outcome([&] { uc.ExecuteBySID(ctx_, group_->SID()); });
  }

  bool Stripped() { return Count("SELECT COUNT(*) FROM member_stub WHERE group_ids IS NULL") == 1; }

  Context ctx_ = Context::Background();
  std::unique_ptr<testing::MigratedDatabase> db_;
  std::shared_ptr<infrastructure::repository::ResourceGroupRepositoryImpl> groups_;
  dr::ResourceGroupPtr group_;
};

TEST_F(DeleteResourceGroupTest, GroupAndReferencesGoTogether) {
  EXPECT_EQ(Delete([] {}), "ok");
  EXPECT_TRUE(Stripped());
  EXPECT_EQ(groups_->GetBySID(ctx_, group_->SID()), nullptr);
  EXPECT_EQ(Delete([] {}), "404 resource group not found");
}

TEST_F(DeleteResourceGroupTest, AFailedDeleteKeepsTheReferences) {
  // Another request deletes the group between this one's read and its
  // delete: the references this one dropped come back.
  const std::string outcome = Delete([&] { groups_->Delete(Context::Background(), group_->ID()); });
  EXPECT_EQ(outcome, "404 resource group (" + std::to_string(group_->ID()) + ")");
  EXPECT_FALSE(Stripped());
}

TEST_F(DeleteResourceGroupTest, AFailedCleanUpKeepsTheGroup) {
  const std::string outcome = Delete([] { throw std::runtime_error("lost connection"); });
  EXPECT_EQ(outcome, "plain failed to clean up forward rule group references: lost connection");
  EXPECT_FALSE(Stripped());
  ASSERT_NE(groups_->GetBySID(ctx_, group_->SID()), nullptr);
}

}  // namespace
}  // namespace tavok::application::resource
