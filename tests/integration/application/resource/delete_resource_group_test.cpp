// The group delete against the real MariaDB: the group and the forward
// rules' references to it go in one transaction.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/application/resource/usecases/resource_group_use_cases.hpp"
#include "internal/infrastructure/repository/forward_rule_repository.hpp"
#include "internal/infrastructure/repository/resource_group_repository.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/id/id.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/forward_fixtures.hpp"
#include "tests/support/store_rows.hpp"
#include "tests/support/user_store_fixture.hpp"

namespace tavok::application::resource {
namespace {

using shared::Context;
using ::tavok::testing::Outcome;
namespace dr = ::tavok::domain::resource;
namespace fx = ::tavok::testing::forward_fixtures;

// The real group store, with a hook that runs just before its delete.
class HookedGroups : public infrastructure::repository::ResourceGroupRepositoryImpl {
 public:
  using ResourceGroupRepositoryImpl::ResourceGroupRepositoryImpl;
  // The hook runs first, so whatever it changes in the database is already there when the real
  // delete looks for its row. With no hook set this is the plain delete.
  void Delete(const Context& ctx, std::uint64_t id) override {
    if (before_delete) before_delete();
    ResourceGroupRepositoryImpl::Delete(ctx, id);
  }
  std::function<void()> before_delete;
};

class DeleteResourceGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    db_ = std::make_unique<testing::MigratedDatabase>("groupdel");
    // The same HookedGroups object creates the group, serves the use case and answers the checks,
    // so a hook set by a test is met by the delete under test.
    groups_ = std::make_shared<HookedGroups>(db_->DB(), testing::QuietLogger());
    rules_ = infrastructure::repository::NewForwardRuleRepository(db_->DB(), testing::QuietLogger());
    group_ = dr::NewResourceGroup("Asia", 1, "");
    groups_->Create(ctx_, *group_);

    domain::forward::ForwardRule rule =
        domain::forward::NewForwardRule(fx::DirectParams(), shared::id::NewForwardRuleID);
    // The rule refers to the group under test and to 77, an id no group here is created for. A
    // clean-up that dropped every reference, and not just the deleted group's, would lose the 77
    // as well.
    rule.SetGroupIDs({group_->ID(), 77});
    rules_->Create(ctx_, rule);
    rule_id_ = rule.ID();
  }

  // Builds a new use case over the same stores on each call and returns how it ended as text, "ok"
  // or the error, so a test can delete twice and compare both answers.
  std::string Delete() {
    DeleteResourceGroupUseCase uc(groups_, rules_, shared::db::NewTransactionManager(db_->DB()),
                                  testing::QuietLogger());
    return Outcome([&] { uc.ExecuteBySID(ctx_, group_->SID()); });
  }

  // Reads the rule back from the database, so it shows what the transaction left behind. The rule
  // must exist, as the result is dereferenced unchecked.
  std::vector<std::uint64_t> RuleGroups() { return rules_->GetByID(ctx_, rule_id_)->GroupIDs(); }

  Context ctx_ = Context::Background();
  std::unique_ptr<testing::MigratedDatabase> db_;
  std::shared_ptr<HookedGroups> groups_;
  std::shared_ptr<infrastructure::repository::ForwardRuleRepositoryImpl> rules_;
  dr::ResourceGroupPtr group_;
  std::uint64_t rule_id_ = 0;
};

TEST_F(DeleteResourceGroupTest, GroupAndReferencesGoTogether) {
  EXPECT_EQ(Delete(), "ok");
  EXPECT_EQ(RuleGroups(), std::vector<std::uint64_t>{77});
  EXPECT_EQ(groups_->GetBySID(ctx_, group_->SID()), nullptr);
  // The group is looked up by SID again and is gone, so a repeated delete is answered as not
  // found.
  EXPECT_EQ(Delete(), "404 resource group not found");
}

TEST_F(DeleteResourceGroupTest, AFailedDeleteKeepsTheReferences) {
  // Another request deletes the group between this one's read and its
  // delete: the reference this one dropped comes back.
  groups_->before_delete = [&] {
    groups_->before_delete = nullptr;
    // The other request has a background context of its own, not the one handed to the outer
    // delete. The outer delete then finds no row and fails with not_found.
    groups_->Delete(Context::Background(), group_->ID());
  };
  EXPECT_EQ(Delete(),
            "plain failed to delete resource group: not_found: resource group (" + std::to_string(group_->ID()) + ")");
  EXPECT_EQ(RuleGroups(), (std::vector<std::uint64_t>{group_->ID(), 77}));
}

TEST_F(DeleteResourceGroupTest, AFailedCleanUpKeepsTheGroup) {
  // With its table renamed, the clean-up of the references fails with a real database error.
  testing::RawExec(db_->DB(), "RENAME TABLE forward_rules TO forward_rules_away");
  const std::string outcome = Delete();
  EXPECT_TRUE(outcome.starts_with("plain failed to clean up forward rule group references: ")) << outcome;
  ASSERT_NE(groups_->GetBySID(ctx_, group_->SID()), nullptr);
  // The table has to be back under its name before RuleGroups can read the rule.
  testing::RawExec(db_->DB(), "RENAME TABLE forward_rules_away TO forward_rules");
  EXPECT_EQ(RuleGroups().size(), 2U);
}

}  // namespace
}  // namespace tavok::application::resource
